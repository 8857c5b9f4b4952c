#include "cloud_service/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/text.hpp"

#ifndef QUORVINA_CLOUD_MIGRATIONS_DIR
#define QUORVINA_CLOUD_MIGRATIONS_DIR "cloud_service/migrations"
#endif

namespace cloud {

namespace {

std::string env(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

bool flag(const char* name, bool fallback) {
    std::string v = env(name);
    if (v.empty()) return fallback;
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string read_secret(const char* file_var, bool required) {
    std::string path = env(file_var);
    if (path.empty()) {
        if (required) throw std::runtime_error(std::string(file_var) + " must name a file holding the secret");
        return "";
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + file_var + " (" + path + ")");
    std::stringstream s;
    s << in.rdbuf();
    std::string v = text::trim(s.str());
    if (required && v.size() < 16) throw std::runtime_error(std::string(file_var) + " holds a secret shorter than 16 characters");
    return v;
}

void split_addr(const std::string& addr, std::string& host, int& port) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("an address must be host:port: " + addr);
    host = addr.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = std::stoi(addr.substr(colon + 1));
}

}  // namespace

Config config_from_env() {
    Config c;
    c.database_url = env("DATABASE_URL");
    if (c.database_url.empty()) throw std::runtime_error("DATABASE_URL is not set");
    split_addr(env("LISTEN_ADDR", "127.0.0.1:8099"), c.listen_host, c.listen_port);
    if (!env("TLS_LISTEN_ADDR").empty()) {
        split_addr(env("TLS_LISTEN_ADDR"), c.tls_host, c.tls_port);
        c.tls_cert_file = env("TLS_CERT_FILE");
        c.tls_key_file = env("TLS_KEY_FILE");
        if (c.tls_cert_file.empty() || c.tls_key_file.empty())
            throw std::runtime_error("TLS_LISTEN_ADDR needs TLS_CERT_FILE and TLS_KEY_FILE");
    }
    c.public_base_url = env("PUBLIC_BASE_URL", "http://" + c.listen_host + ":" + std::to_string(c.listen_port));
    c.storage_base_url = env("STORAGE_BASE_URL");
    if (c.storage_base_url.empty() && c.tls_port > 0)
        c.storage_base_url = "https://" + c.tls_host + ":" + std::to_string(c.tls_port);
    if (c.storage_base_url.rfind("https://", 0) != 0)
        throw std::runtime_error("STORAGE_BASE_URL must be an https:// address (or set TLS_LISTEN_ADDR)");
    while (!c.storage_base_url.empty() && c.storage_base_url.back() == '/') c.storage_base_url.pop_back();
    c.storage_dir = env("STORAGE_DIR");
    if (c.storage_dir.empty()) throw std::runtime_error("STORAGE_DIR is not set");
    c.migrations_dir = env("MIGRATIONS_DIR", QUORVINA_CLOUD_MIGRATIONS_DIR);
    c.dev_mode = flag("DEV_MODE", false);
    c.trust_proxy = flag("TRUST_PROXY", false);
    // Replicas must share these, so they come from files; a development service alone may
    // make its own for the life of the process.
    c.storage_secret = read_secret("STORAGE_SECRET_FILE", !c.dev_mode);
    c.otp_secret = read_secret("OTP_SECRET_FILE", !c.dev_mode);
    c.shared_secrets = !c.storage_secret.empty() || !c.otp_secret.empty();
    if (c.storage_secret.empty()) c.storage_secret = crypto::to_hex(crypto::random_bytes(32));
    if (c.otp_secret.empty()) c.otp_secret = crypto::to_hex(crypto::random_bytes(32));
    c.email_otp_enabled = flag("EMAIL_OTP_ENABLED", true);
    if (c.dev_mode && !env("OTP_RESEND_SECONDS").empty()) c.otp_resend_seconds = std::max(0, std::stoi(env("OTP_RESEND_SECONDS")));
    c.digest_enabled = flag("DIGEST_ENABLED", true);
    c.digest_time_zone = env("DIGEST_TIME_ZONE", c.digest_time_zone);
    c.mail_transport = env("MAIL_TRANSPORT");
    c.dev_mailbox_dir = env("DEV_MAILBOX_DIR");
    if (c.mail_transport == "dev" && c.dev_mailbox_dir.empty()) throw std::runtime_error("MAIL_TRANSPORT=dev needs DEV_MAILBOX_DIR");
    c.smtp_url = env("SMTP_URL");
    c.smtp_user = env("SMTP_USER");
    c.smtp_password = read_secret("SMTP_PASSWORD_FILE", false);
    c.smtp_ca_file = env("SMTP_CA_FILE");
    c.mail_from = env("MAIL_FROM", c.mail_from);
    if (c.mail_transport == "smtp" && c.smtp_url.empty()) throw std::runtime_error("MAIL_TRANSPORT=smtp needs SMTP_URL");
    if (!c.mail_transport.empty() && c.mail_transport != "dev" && c.mail_transport != "smtp")
        throw std::runtime_error("MAIL_TRANSPORT must be dev or smtp");
    c.oidc_issuer = env("OIDC_ISSUER");
    while (!c.oidc_issuer.empty() && c.oidc_issuer.back() == '/') c.oidc_issuer.pop_back();
    c.oidc_client_id = env("OIDC_CLIENT_ID");
    c.oidc_client_secret = read_secret("OIDC_CLIENT_SECRET_FILE", false);
    c.oidc_ca_file = env("OIDC_CA_FILE");
    c.app_latest_version = env("APP_LATEST_VERSION");
    c.app_download_url = env("APP_DOWNLOAD_URL");
    c.app_download_sha256 = env("APP_DOWNLOAD_SHA256");
    if (!c.app_latest_version.empty() || !c.app_download_url.empty() || !c.app_download_sha256.empty()) {
        const auto& v = c.app_latest_version;
        const bool version_ok = !v.empty() && v.size() <= 32 && v.find_first_not_of("0123456789.") == std::string::npos &&
                                v.front() != '.' && v.back() != '.' && v.find("..") == std::string::npos;
        if (!version_ok) throw std::runtime_error("APP_LATEST_VERSION must be numbers separated by dots, such as 1.10.2");
        if (c.app_download_url.rfind("https://", 0) != 0 || c.app_download_url.size() > 2000 ||
            c.app_download_url.find_first_of(" \t\r\n\"'<>") != std::string::npos)
            throw std::runtime_error("APP_DOWNLOAD_URL must be an https:// address");
        const auto& h = c.app_download_sha256;
        if (h.size() != 64 || h.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw std::runtime_error("APP_DOWNLOAD_SHA256 must be the download's SHA-256 in 64 lower-case hexadecimal characters");
    }
    c.pool_size = std::stoi(env("DB_POOL_SIZE", "24"));
    c.threads = std::stoi(env("THREADS", "48"));
    c.change_retention_days = std::stoi(env("CHANGE_RETENTION_DAYS", "0"));
    // A device behind the pruned point must start over from a snapshot, so the log is kept long.
    if (c.change_retention_days != 0 && c.change_retention_days < 180)
        throw std::runtime_error("CHANGE_RETENTION_DAYS must be 0 (keep every change) or at least 180");
    c.verify_source_hash = flag("VERIFY_SOURCE_HASH", true);
    c.verify_fingerprint = flag("VERIFY_FINGERPRINT", true);
    return c;
}

}  // namespace cloud
