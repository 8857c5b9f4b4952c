#pragma once
#include <filesystem>
#include <string>
#include <string_view>

// Small real images made in memory, and files holding given bytes, for the logo tests.
namespace image_fixtures {

// A w x h image with a colour gradient, encoded in the given format ("png", "jpeg", "webp").
std::string image_bytes(std::string_view format, int w = 32, int h = 24);

// A valid 1 x 1 GIF.
std::string gif_bytes();

// A PNG whose header is intact and whose pixel data is cut off half-way.
std::string broken_png_bytes();

// Writes `bytes` to `path` (creating folders) and returns the path.
std::filesystem::path write_file(const std::filesystem::path& path, std::string_view bytes);

std::string read_file(const std::filesystem::path& path);

}  // namespace image_fixtures
