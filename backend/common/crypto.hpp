#pragma once
#include <string>
#include <string_view>

// Digests, signatures and random values over OpenSSL.
namespace crypto {

std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
// The SHA-256 of a whole file, read in blocks of 1 MiB; throws when it cannot be read.
std::string sha256_file_hex(const std::string& path);
// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);
// Constant-time comparison of two byte strings.
bool equal_constant_time(std::string_view a, std::string_view b);
// `n` cryptographically random bytes; throws when the generator fails.
std::string random_bytes(std::size_t n);
std::string to_hex(std::string_view bytes);
// URL-safe base64 without padding, and its inverse (nullopt-like: returns false on bad input).
std::string base64url_encode(std::string_view bytes);
bool base64url_decode(std::string_view text, std::string& out);
// A random version-4 UUID in its canonical text form.
std::string uuid4();

}  // namespace crypto
