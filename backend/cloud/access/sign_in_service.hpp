#pragma once
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"

// Signing in to the cloud account (an e-mail code, or the browser sign-in the service runs with
// its identity provider) and signing out, without the web layer: the routes keep the pending
// sign-in in the browser's session and turn the outcomes here into notices and redirects.
//
// Tokens go only into the auth store; nothing here logs or returns one to a page.
namespace sign_in_service {

struct Settings {
    bool desktop_app = false;
    // Opens an address in the system's default browser; the desktop window cannot show the
    // identity provider's pages itself.
    std::function<bool(const std::string&)> open_browser;
};
void configure(Settings settings);
const Settings& settings();

// The notices of the sign-in pages.
extern const char* const EMPTY_EMAIL;
extern const char* const UNREACHABLE;
extern const char* const CODE_SENT_RECENTLY;
extern const char* const CODE_NOT_SENT;
extern const char* const NO_PENDING_SIGN_IN;
extern const char* const EMPTY_CODE;
extern const char* const CODE_REFUSED;
extern const char* const BROWSER_SIGN_IN_FAILED;

// Trimmed and lower-cased.
std::string normalise_email(const std::string& email);

// "as***@example.org": the first two characters of the local part, then the domain.
std::string masked_email(const std::string& email);

// The options the sign-in page offers, from the service's public configuration: false for
// whatever it does not say (or when it cannot be reached). The answer is kept for a minute (a
// missing one for a few seconds) and asked for with a short time limit, so that a slow or
// hanging service never holds the sign-in page up for long.
struct Options {
    bool google_enabled = false;
    bool email_otp_enabled = false;
    bool unreachable = false;  // the service gave no answer
};
inline constexpr long CONFIG_TIMEOUT_SECONDS = 4;
inline constexpr double CONFIG_KEEP_SECONDS = 60;
inline constexpr double CONFIG_RETRY_SECONDS = 10;
Options sign_in_options();
// Forgets the kept answer (a test changes the service).
void forget_sign_in_options();

// The outcome of asking for a code or checking one: `error` is the notice, empty on success.
struct CodeRequest {
    std::string challenge_id;
    std::string error;
};
CodeRequest request_code(const std::string& email);

struct CodeCheck {
    std::string token;
    Json account;
    std::string error;
};
CodeCheck check_code(const std::string& challenge_id, const std::string& email, const std::string& code);

// Stores the session, and resets the lease runtime so the next page acquires the lease for
// this account.
void complete_sign_in(const std::string& token, const Json& account);

// Releases the lease and ends the session on the service when there is one (their failures are
// ignored), then forgets the session locally whatever happened. The local cache is kept.
void sign_out();

// A page address to continue at after signing in: a local path ("/…", never "//" or "/\"),
// without control characters, at most 2048 characters; nullopt for anything else.
std::optional<std::string> safe_next(const std::string& value);

// Browser sign-in. A new nonce (16 random bytes, base64url); the address at the service that
// starts the sign-in and comes back to `done_url` (the local done page with "?n=<nonce>").
std::string new_nonce();
std::string browser_start_url(const std::string& done_url);

// The desktop window's slot: the nonce of the latest browser sign-in it started. Taking it
// empties it.
void set_desktop_nonce(const std::string& nonce);
std::string take_desktop_nonce();
// Whether `nonce` is the one waiting in the desktop slot (the slot is left as it is).
bool desktop_nonce_is(const std::string& nonce);

// Whether a return to the done page is the one this app started: `returned` is non-empty and
// equals the session's nonce or, in the desktop application, the desktop window's nonce.
bool nonce_matches(const std::string& returned, const std::string& session_nonce, const std::string& desktop_nonce);

// What the settings page says about this computer's hold on the account in cloud mode: the
// account's e-mail, the device's name and id, and the lease's last known state (no cloud call).
// Null outside cloud mode.
Json device_summary();

// The account of a token, or null when the service does not say.
Json account_of(const std::string& token);

}  // namespace sign_in_service
