#include "cloud/access/sign_in_service.hpp"

#include <chrono>
#include <mutex>

#include "cloud/auth_store.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/migration/sync_local.hpp"
#include "cloud/runtime/cloud_runtime_service.hpp"
#include "common/build_info.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace sign_in_service {

const char* const EMPTY_EMAIL = "Enter your email address.";
const char* const UNREACHABLE = "Can't reach the server. Check your internet and try again.";
const char* const CODE_SENT_RECENTLY = "A code was sent recently. Please wait before requesting another.";
const char* const CODE_NOT_SENT = "We couldn't send a sign-in code. Please try again.";
const char* const NO_PENDING_SIGN_IN = "Request a new sign-in code.";
const char* const EMPTY_CODE = "Enter the 6-digit code.";
const char* const CODE_REFUSED = "That code is incorrect or has expired. Please try again.";
const char* const BROWSER_SIGN_IN_FAILED = "Google sign-in failed. Please try again.";

namespace {

Settings& settings_slot() {
    static Settings s;
    return s;
}

std::mutex& desktop_mutex() {
    static std::mutex m;
    return m;
}
std::string& desktop_slot() {
    static std::string nonce;
    return nonce;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every byte but the unreserved ones escaped, the slash included: the whole address travels as
// one query value.
std::string percent_encode_all(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The first `n` characters of UTF-8 text, never cutting one in two.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

bool truthy(const Json& data, const char* name) {
    if (!data.is_object() || !data.contains(name)) return false;
    const Json& v = data[name];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

std::string text_member(const Json& data, const char* name) {
    if (!data.is_object() || !data.contains(name) || !data[name].is_string()) return "";
    return data[name].get<std::string>();
}

}  // namespace

void configure(Settings settings) { settings_slot() = std::move(settings); }
const Settings& settings() { return settings_slot(); }

std::string normalise_email(const std::string& email) { return lower(text::trim(email)); }

std::string masked_email(const std::string& email) {
    const auto at = email.find('@');
    const std::string local = email.substr(0, at);
    std::string out = local.empty() ? "***" : first_chars(local, 2) + "***";
    if (at != std::string::npos && at + 1 < email.size()) out += "@" + email.substr(at + 1);
    return out;
}

namespace {

struct KeptOptions {
    std::mutex lock;
    std::string base_url;
    double at = 0;  // monotonic seconds; 0 = nothing kept
    Options options;
};
KeptOptions& kept_options() {
    static KeptOptions k;
    return k;
}
double monotonic_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Options sign_in_options() {
    KeptOptions& k = kept_options();
    // One caller asks at a time; pages rendered meanwhile take its answer.
    std::lock_guard<std::mutex> g(k.lock);
    const std::string url = cloud_client::base_url();
    const double now = monotonic_seconds();
    if (k.at > 0 && k.base_url == url && now - k.at < (k.options.unreachable ? CONFIG_RETRY_SECONDS : CONFIG_KEEP_SECONDS))
        return k.options;
    const auto r = cloud_client::public_config(CONFIG_TIMEOUT_SECONDS);
    k.options = {truthy(r.data, "google_enabled"), truthy(r.data, "email_otp_enabled"), r.status == 0};
    k.base_url = url;
    k.at = monotonic_seconds();
    return k.options;
}

void forget_sign_in_options() {
    std::lock_guard<std::mutex> g(kept_options().lock);
    kept_options().at = 0;
}

CodeRequest request_code(const std::string& email) {
    const auto r = cloud_client::request_email_otp(email);
    const std::string id = r.status == 200 ? text_member(r.data, "challenge_id") : "";
    if (!id.empty()) return {id, ""};
    if (r.status == 0) return {"", UNREACHABLE};
    if (r.status == 429) return {"", CODE_SENT_RECENTLY};
    return {"", CODE_NOT_SENT};
}

CodeCheck check_code(const std::string& challenge_id, const std::string& email, const std::string& code) {
    const auto r = cloud_client::verify_email_otp(challenge_id, email, code, auth_store::machine_id(), build_info::APP_VERSION);
    const std::string token = r.status == 200 ? text_member(r.data, "token") : "";
    if (!token.empty()) {
        const Json account = r.data.contains("account") ? r.data["account"] : Json();
        return {token, account.is_object() ? account : Json(), ""};
    }
    return {"", Json(), r.status == 0 ? UNREACHABLE : CODE_REFUSED};
}

void complete_sign_in(const std::string& token, const Json& account) {
    auth_store::set_session(token, account);
    cloud_runtime_service::reset_runtime();
    // With only the older whole-archive sync on, a newer archive of the account is restored
    // here; a failure is a result the next sign-in tries again, never a failed sign-in.
    sync_local::on_signed_in();
}

void sign_out() {
    if (const auto token = auth_store::token()) {
        // With the older whole-archive sync on, the archive is uploaded first, while the
        // session it needs is still there.
        sync_local::on_signing_out();
        // The lease goes first: the service needs the session to release it.
        try {
            cloud_runtime_service::release();
        } catch (const std::exception&) {
            // Sign-out never fails on the cloud's account; the lease then simply runs out.
        }
        cloud_client::logout(*token);
    }
    auth_store::clear();
    cloud_runtime_service::reset_runtime();
}

std::optional<std::string> safe_next(const std::string& value) {
    const std::string v = text::trim(value);
    if (v.empty() || v.size() > 2048 || v[0] != '/') return std::nullopt;
    if (v.size() > 1 && (v[1] == '/' || v[1] == '\\')) return std::nullopt;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f || c == '\\') return std::nullopt;
    return v;
}

std::string new_nonce() { return crypto::base64url_encode(crypto::random_bytes(16)); }

std::string browser_start_url(const std::string& done_url) {
    return cloud_client::base_url() + "/auth/google/start?return=" + percent_encode_all(done_url);
}

void set_desktop_nonce(const std::string& nonce) {
    std::lock_guard lock(desktop_mutex());
    desktop_slot() = nonce;
}

std::string take_desktop_nonce() {
    std::lock_guard lock(desktop_mutex());
    std::string n;
    n.swap(desktop_slot());
    return n;
}

bool desktop_nonce_is(const std::string& nonce) {
    std::lock_guard lock(desktop_mutex());
    return !nonce.empty() && !desktop_slot().empty() && crypto::equal_constant_time(nonce, desktop_slot());
}

bool nonce_matches(const std::string& returned, const std::string& session_nonce, const std::string& desktop_nonce) {
    if (returned.empty()) return false;
    if (!session_nonce.empty() && crypto::equal_constant_time(returned, session_nonce)) return true;
    return settings().desktop_app && !desktop_nonce.empty() && crypto::equal_constant_time(returned, desktop_nonce);
}

Json device_summary() {
    if (!cloud_runtime_service::settings().cloud_mode) return nullptr;
    const Json account = auth_store::account();
    const Json state = cloud_runtime_service::status();
    const Json lease = auth_store::device_lease();
    return {
        {"signed_in", auth_store::is_logged_in()},
        {"email", account.is_object() ? account.value("email", Json()) : Json()},
        {"device_name", cloud_runtime_service::display_name()},
        {"device_id", auth_store::device_id()},
        {"lease_state", state.value("state", "")},
        {"lease_message", state.value("message", "")},
        {"lease_generation", lease.is_object() ? lease.value("lease_generation", Json()) : Json()},
    };
}

Json account_of(const std::string& token) {
    const auto r = cloud_client::whoami(token);
    if (r.status != 200 || !r.data.is_object() || !r.data.contains("account")) return nullptr;
    return r.data["account"].is_object() ? r.data["account"] : Json();
}

}  // namespace sign_in_service
