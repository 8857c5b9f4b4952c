#include "cloud/app_update.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "cloud/cloud_client.hpp"
#include "common/json.hpp"

namespace app_update {

namespace {

constexpr long long DAY_SECONDS = 86400;

std::optional<std::vector<unsigned long long>> parts_of(const std::string& v) {
    if (v.empty() || v.size() > 32) return std::nullopt;
    std::vector<unsigned long long> out;
    std::size_t i = 0;
    while (i <= v.size()) {
        const std::size_t dot = v.find('.', i);
        const std::string part = v.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
        if (part.empty() || part.size() > 9 || part.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        out.push_back(std::stoull(part));
        if (dot == std::string::npos) break;
        i = dot + 1;
    }
    return out;
}

// The service's word only becomes a link when it is plainly one.
bool plain_https(const std::string& url) {
    return url.rfind("https://", 0) == 0 && url.size() > 8 && url.size() <= 2000 &&
           url.find_first_of(" \t\r\n\"'<>\\") == std::string::npos;
}

bool hex64(const std::string& s) { return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos; }

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Outlives every thread that may still be checking when the process ends.
struct Known {
    std::mutex mu;
    std::optional<Release> release;
};
Known& known() {
    static Known* k = new Known;
    return *k;
}

std::optional<Release> release_of(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
    Release r{text("version"), text("download_url"), text("sha256")};
    if (!parts_of(r.version) || !plain_https(r.download_url) || !hex64(r.sha256)) return std::nullopt;
    return r;
}

}  // namespace

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
    auto x = parts_of(a), y = parts_of(b);
    if (!x || !y) return std::nullopt;
    const std::size_t n = std::max(x->size(), y->size());
    x->resize(n, 0);
    y->resize(n, 0);
    if (*x < *y) return -1;
    return *x == *y ? 0 : 1;
}

std::optional<Release> newer_than(const std::string& current) {
    std::lock_guard lock(known().mu);
    const auto& r = known().release;
    if (!r) return std::nullopt;
    auto cmp = compare_versions(r->version, current);
    if (!cmp || *cmp <= 0) return std::nullopt;
    return r;
}

void check(const std::filesystem::path& state_file) {
    try {
        Json state = Json::object();
        {
            std::ifstream in(state_file);
            if (in) state = Json::parse(in, nullptr, false);
            if (!state.is_object()) state = Json::object();
        }
        const long long checked = state.contains("checked_at") && state["checked_at"].is_number_integer() ? state["checked_at"].get<long long>() : 0;
        const long long now = now_seconds();
        if (now - checked >= DAY_SECONDS || checked > now) {
            // Asked once a day whatever the answer, so that a service that is away is not asked again at every start.
            state["checked_at"] = now;
            auto r = cloud_client::request("GET", "/app/latest", [] {
                cloud_client::RequestOptions o;
                o.timeout_seconds = 10;
                return o;
            }());
            if (r.status == 200 && r.data.is_object()) {
                if (auto rel = release_of(r.data)) state["release"] = {{"version", rel->version}, {"download_url", rel->download_url}, {"sha256", rel->sha256}};
                else state.erase("release");
            }
            const auto tmp = state_file.string() + ".tmp";
            {
                std::ofstream out(tmp, std::ios::trunc);
                out << state.dump();
            }
            std::error_code ec;
            std::filesystem::rename(tmp, state_file, ec);
        }
        std::lock_guard lock(known().mu);
        known().release = state.contains("release") ? release_of(state["release"]) : std::nullopt;
    } catch (...) {
        // An update notice is a courtesy: nothing about it may disturb the app.
    }
}

void check_in_background(const std::filesystem::path& state_file) { std::thread([state_file] { check(state_file); }).detach(); }

}  // namespace app_update
