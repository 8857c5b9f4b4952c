#include "cloud_service/storage.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/crypto.hpp"

namespace cloud {

FileStorage::FileStorage(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "objects");
    std::filesystem::create_directories(root_ / "tmp");
}

std::filesystem::path FileStorage::path_of(const std::string& key) const {
    // Keys are made by the service from ids it checked; refuse anything else rather than
    // let a key leave the storage folder.
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-' || c == '/'))
            throw std::invalid_argument("bad storage key");
    if (key.empty() || key.front() == '/' || key.find("//") != std::string::npos) throw std::invalid_argument("bad storage key");
    return root_ / "objects" / key;
}

void FileStorage::put(const std::string& key, const std::string& bytes) {
    const auto target = path_of(key);
    std::filesystem::create_directories(target.parent_path());
    const auto tmp = root_ / "tmp" / crypto::to_hex(crypto::random_bytes(12));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            throw std::runtime_error("storage write failed");
        }
    }
    std::filesystem::rename(tmp, target);
}

std::optional<std::string> FileStorage::get(const std::string& key) const {
    std::ifstream in(path_of(key), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileStorage::exists(const std::string& key) const { return std::filesystem::exists(path_of(key)); }

void FileStorage::remove(const std::string& key) {
    std::error_code ec;
    std::filesystem::remove(path_of(key), ec);
}

}  // namespace cloud
