#include "cloud/auth_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/crypto.hpp"

namespace auth_store {

namespace {

// Request threads of this process take turns, so that two read-modify-writes never lose
// each other's change (a lost device_id would give the device a new identity).
std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

// The file as last read, and which file that was. In record mode every request asks for the
// session (the gate, the page's account, the runtime); reading and parsing the file each time,
// one request at a time under the mutex, is what a stat spares. A replaced file (every save
// renames a new one over it) has another inode, so a change is never missed.
struct Loaded {
    std::string path;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec mtime{};
    Json data;
};
Loaded& loaded() {
    static Loaded l;
    return l;
}

Json load() {
    const std::string path = file_path().string();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Json::object();
    Loaded& l = loaded();
    if (l.path == path && l.inode == st.st_ino && l.size == st.st_size && l.mtime.tv_sec == st.st_mtim.tv_sec &&
        l.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return l.data;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Json::object();
    std::stringstream s;
    s << in.rdbuf();
    Json j = parse_json(s.str());
    if (!j.is_object()) j = Json::object();
    l = {path, st.st_ino, st.st_size, st.st_mtim, j};
    return j;
}

// Written to a private temporary file and renamed over the old one: a crash mid-write leaves
// the previous file whole, and the token is never readable by other users.
void save(const Json& data) {
    const auto path = file_path();
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const std::string tmp = path.string() + ".tmp-" + crypto::to_hex(crypto::random_bytes(6));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write the auth file " + path.string());
    const std::string text = data.dump(2);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("cannot write the auth file " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot replace the auth file " + path.string());
    }
}

template <class F>
auto update(F change) {
    std::lock_guard lock(file_mutex());
    Json data = load();
    auto result = change(data);
    save(data);
    return result;
}

Json read() {
    std::lock_guard lock(file_mutex());
    return load();
}

bool is_v4(const std::string& s, std::string& canonical) {
    if (s.size() != 36) return false;
    canonical = s;
    for (std::size_t i = 0; i < 36; ++i) {
        char& c = canonical[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
            continue;
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return canonical[14] == '4' && (canonical[19] == '8' || canonical[19] == '9' || canonical[19] == 'a' || canonical[19] == 'b');
}

}  // namespace

std::filesystem::path file_path() {
    if (const char* v = std::getenv("AUTH_FILE"); v && *v) return v;
    if (const char* root = std::getenv("QUORVINA_ROOT"); root && *root) return std::filesystem::path(root) / "backend" / ".auth.json";
    return std::filesystem::path("backend") / ".auth.json";
}

std::optional<std::string> token() {
    Json d = read();
    if (d.contains("token") && d["token"].is_string()) return d["token"].get<std::string>();
    return std::nullopt;
}

Json account() {
    Json d = read();
    return d.contains("account") ? d["account"] : Json(nullptr);
}

bool is_logged_in() {
    auto t = token();
    return t && !t->empty();
}

void set_session(const std::string& tok, const Json& acct) {
    update([&](Json& d) {
        d["token"] = tok;
        d["account"] = acct;
        return 0;
    });
}

std::string machine_id() {
    {
        Json d = read();
        if (d.contains("machine_id") && d["machine_id"].is_string() && !d["machine_id"].get<std::string>().empty())
            return d["machine_id"].get<std::string>();
    }
    return update([](Json& d) {
        if (d.contains("machine_id") && d["machine_id"].is_string() && !d["machine_id"].get<std::string>().empty())
            return d["machine_id"].get<std::string>();
        std::string id = crypto::uuid4();
        id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
        d["machine_id"] = id;
        return id;
    });
}

std::string device_id() {
    std::string canonical;
    {
        Json d = read();
        if (d.contains("device_id") && d["device_id"].is_string() && is_v4(d["device_id"].get<std::string>(), canonical))
            return canonical;
    }
    return update([&](Json& d) {
        if (d.contains("device_id") && d["device_id"].is_string() && is_v4(d["device_id"].get<std::string>(), canonical))
            return canonical;
        std::string id = crypto::uuid4();
        d["device_id"] = id;
        return id;
    });
}

std::pair<long long, std::optional<std::string>> sync_state() {
    Json d = read();
    long long v = d.contains("sync_version") && d["sync_version"].is_number_integer() ? d["sync_version"].get<long long>() : 0;
    std::optional<std::string> h;
    if (d.contains("sync_hash") && d["sync_hash"].is_string()) h = d["sync_hash"].get<std::string>();
    return {v, h};
}

void set_sync_state(long long version, const std::optional<std::string>& content_hash) {
    update([&](Json& d) {
        d["sync_version"] = version;
        d["sync_hash"] = content_hash ? Json(*content_hash) : Json(nullptr);
        return 0;
    });
}

Json device_lease() {
    Json d = read();
    return d.contains("device_lease") && d["device_lease"].is_object() ? d["device_lease"] : Json(nullptr);
}

void set_device_lease(const Json& lease) {
    if (!lease.is_object() || !lease.contains("lease_generation") || !lease["lease_generation"].is_number_integer() ||
        lease["lease_generation"].get<long long>() < 1)
        throw std::invalid_argument("invalid device lease");
    Json stored = {{"lease_generation", lease["lease_generation"].get<long long>()},
                   {"expires_at", lease.contains("expires_at") ? lease["expires_at"] : Json(nullptr)}};
    update([&](Json& d) {
        d["device_lease"] = stored;
        return 0;
    });
}

void clear_device_lease() {
    update([](Json& d) {
        d.erase("device_lease");
        return 0;
    });
}

void clear() {
    update([](Json& d) {
        for (const char* k : {"token", "account", "sync_version", "sync_hash", "device_lease"}) d.erase(k);
        return 0;
    });
}

}  // namespace auth_store
