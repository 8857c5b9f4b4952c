#pragma once
#include <filesystem>
#include <optional>
#include <string>

// The service's settings, all from the environment; secrets come from files named there.
namespace cloud {

struct Config {
    std::string database_url;
    std::string listen_host = "127.0.0.1";
    int listen_port = 8099;
    // An HTTPS listener serving every route, the storage forms among them.
    std::string tls_host = "127.0.0.1";
    int tls_port = -1;  // -1: no HTTPS listener
    std::string tls_cert_file, tls_key_file;
    std::string public_base_url;   // where devices reach the service
    std::string storage_base_url;  // where storage forms post (https://)
    std::filesystem::path storage_dir;
    std::filesystem::path migrations_dir;
    std::string storage_secret;
    std::string otp_secret;
    // The secrets came from files and every replica must hold the same: checked at start.
    bool shared_secrets = false;
    bool dev_mode = false;
    bool trust_proxy = false;  // take the client address from X-Real-IP (set by our proxy)
    bool email_otp_enabled = true;
    // The wait between two codes for one address; shorter only in development (DEV_MODE).
    int otp_resend_seconds = 60;
    bool digest_enabled = true;
    std::string digest_time_zone = "Asia/Kolkata";
    // Mail: "dev" writes to the mailbox folder, "smtp" sends through the SMTP URL.
    std::string mail_transport;
    std::filesystem::path dev_mailbox_dir;
    std::string smtp_url, smtp_user, smtp_password, mail_from = "Quorvina <no-reply@localhost>";
    std::string smtp_ca_file;
    // Browser sign-in through an OpenID Connect issuer; off unless all of these are set.
    std::string oidc_issuer, oidc_client_id, oidc_client_secret, oidc_ca_file;
    // The newest app release the service announces (all three, or none).
    std::string app_latest_version, app_download_url, app_download_sha256;
    int pool_size = 24;
    int threads = 48;
    // Days a superseded change stays in the log; 0 keeps every change.
    int change_retention_days = 0;
    bool verify_source_hash = true;
    bool verify_fingerprint = true;

    bool oidc_enabled() const { return !oidc_issuer.empty() && !oidc_client_id.empty(); }
};

// Reads the settings; throws std::runtime_error naming a missing or bad one.
Config config_from_env();

}  // namespace cloud
