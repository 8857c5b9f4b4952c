#pragma once
#include <filesystem>
#include <optional>
#include <string>

// Where document bytes live. Keys are the service's own ("<account>/<upload>"), never a device's.
namespace cloud {

class Storage {
public:
    virtual ~Storage() = default;
    // Stores the whole object or nothing.
    virtual void put(const std::string& key, const std::string& bytes) = 0;
    virtual std::optional<std::string> get(const std::string& key) const = 0;
    virtual bool exists(const std::string& key) const = 0;
    virtual void remove(const std::string& key) = 0;
};

class FileStorage : public Storage {
public:
    explicit FileStorage(std::filesystem::path root);
    void put(const std::string& key, const std::string& bytes) override;
    std::optional<std::string> get(const std::string& key) const override;
    bool exists(const std::string& key) const override;
    void remove(const std::string& key) override;

private:
    std::filesystem::path path_of(const std::string& key) const;
    std::filesystem::path root_;
};

}  // namespace cloud
