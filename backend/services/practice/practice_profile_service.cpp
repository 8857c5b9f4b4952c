#include "services/practice/practice_profile_service.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <vips/vips8>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

#include "common/paths.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "db/data_store.hpp"
#include "db/rows.hpp"
#include "common/form_values.hpp"

namespace practice_profile_service {

namespace fs = std::filesystem;

const std::array<Field, 10> FIELDS = {{
    {"name", 80, "Practice name"},
    {"dietitian_name", 80, "Dietitian name"},
    {"credentials", 120, "Credentials"},
    {"phone", 30, "Phone number"},
    {"email", 120, "Email address"},
    {"address", 200, "Street address"},
    {"city", 60, "City"},
    {"state", 60, "State"},
    {"pincode", 12, "PIN code"},
    {"tagline", 120, "Tagline"},
}};

const std::array<std::string_view, 10> COMPLETENESS_FIELDS = {
    "name", "credentials", "tagline", "phone", "email", "address", "city", "state", "pincode", "logo_file",
};

const std::array<std::string_view, 4> LOGO_EXTENSIONS = {".jpg", ".jpeg", ".png", ".webp"};

const std::array<std::string_view, 9> DIGEST_TIMES = {
    "06:00", "06:30", "07:00", "07:30", "08:00", "08:30", "09:00", "09:30", "10:00",
};

namespace {

constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr const char* DIGEST_TIME_MESSAGE = "Choose a time between 6:00 AM and 10:00 AM.";

void ensure_row(SQLite::Database& conn) {
    rows::exec(conn, "INSERT OR IGNORE INTO practice (id, accent_color) VALUES (1, ?)", Json::array({DEFAULT_ACCENT}));
}

bool is_digest_time(std::string_view t) {
    for (auto d : DIGEST_TIMES)
        if (d == t) return true;
    return false;
}

bool truthy_column(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_boolean()) return v.get<bool>();
    return false;
}

std::string text_of(const Json& row, std::string_view key) {
    if (!row.is_object()) return "";
    auto it = row.find(std::string(key));
    if (it == row.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

bool has_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Local part, "@", a domain with a dot that has something on both sides; no blanks anywhere
// and exactly one at-sign.
bool plausible_email(std::string_view s) {
    const auto at = s.find('@');
    if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
    for (char c : s)
        if (has_white_space(c)) return false;
    const std::string_view domain = s.substr(at + 1);
    if (domain.size() < 3) return false;
    const auto dot = domain.find('.', 1);
    return dot != std::string_view::npos && dot + 1 < domain.size();
}

void touch(SQLite::Database& conn) {
    rows::exec(conn, "UPDATE practice SET updated_at = ? WHERE id = 1", Json::array({clock_util::now()}));
}

void vips_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("quorvina") != 0) throw std::runtime_error("The image library could not start.");
        // Files are checked under fresh names, but a cached result must never stand in for
        // the bytes that are on disk now.
        vips_cache_set_max(0);
    });
}

std::string lower_ascii(std::string_view s) { return form_values::ascii_lower(s); }

}  // namespace

Json field_limits_json() {
    Json out = Json::object();
    for (const auto& f : FIELDS) json_append_new_key(out, std::string(f.name), f.limit);
    return out;
}

std::string time_label_12h(std::string_view hhmm) {
    if (hhmm.size() != 5 || hhmm[2] != ':') return std::string(hhmm);
    const int hour = (hhmm[0] - '0') * 10 + (hhmm[1] - '0');
    const int h12 = hour % 12 == 0 ? 12 : hour % 12;
    return std::to_string(h12) + ":" + std::string(hhmm.substr(3)) + (hour < 12 ? " AM" : " PM");
}

Json digest_times_json() {
    Json out = Json::array();
    for (auto t : DIGEST_TIMES) out.push_back(Json::array({std::string(t), time_label_12h(t)}));
    return out;
}

fs::path upload_dir() {
    if (const char* dir = std::getenv("QUORVINA_UPLOAD_DIR"); dir && *dir) return fs::path(dir);
    return paths::install_dir() / "uploads";
}

void ensure_upload_dir() { fs::create_directories(upload_dir()); }

std::optional<fs::path> resolve_upload(std::string_view relative) {
    if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path rel(relative);
    if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(upload_dir(), ec);
    if (ec) return std::nullopt;
    const fs::path full = fs::weakly_canonical(base / rel, ec);
    if (ec) return std::nullopt;
    // Compared on resolved paths so neither ".." nor a link inside the folder leads out of it.
    auto b = base.begin();
    auto f = full.begin();
    for (; b != base.end(); ++b, ++f)
        if (f == full.end() || *f != *b) return std::nullopt;
    if (f == full.end()) return std::nullopt;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

Json get_practice(SQLite::Database& conn) {
    ensure_row(conn);
    return rows::query_one(conn, "SELECT * FROM practice WHERE id = 1");
}

Json get_practice() {
    auto conn = data_store::get_conn();
    return get_practice(*conn);
}

std::vector<FieldError> field_errors(const Json& form) {
    std::vector<FieldError> errors;
    for (const auto& f : FIELDS) {
        const std::string value = form_values::trim(form_values::text(form, f.name).value_or(""));
        const std::size_t chars = form_values::char_count(value);
        if (chars > f.limit) {
            errors.push_back({std::string(f.name), std::string(f.label) + " can be at most " + std::to_string(f.limit) + " characters."});
            continue;
        }
        if (f.name == "name" && value.size() > NAME_MAX_BYTES)
            errors.push_back({std::string(f.name), "Practice name is too long. Please shorten it."});
        if (f.name == "email" && !value.empty() && !plausible_email(value))
            errors.push_back({std::string(f.name), "Enter a valid email address, like name@example.com."});
    }
    return errors;
}

std::vector<std::string> validate_practice(const Json& form) {
    std::vector<std::string> out;
    for (auto& e : field_errors(form)) out.push_back(std::move(e.message));
    return out;
}

void update_practice(SQLite::Database& conn, const Json& form) {
    const auto errors = validate_practice(form);
    if (!errors.empty()) throw ValidationError(errors.front());
    ensure_row(conn);
    for (const auto& f : FIELDS) {
        // A field the form does not carry keeps what is stored; a blank one is cleared.
        if (!form_values::has(form, f.name)) continue;
        const std::string value = form_values::trim(form_values::text(form, f.name).value_or(""));
        // The column name comes from FIELDS, never from the form.
        rows::exec(conn, "UPDATE practice SET " + std::string(f.name) + " = ? WHERE id = 1",
                   Json::array({value.empty() ? Json() : Json(value)}));
    }
    touch(conn);
}

void update_practice(const Json& form) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    update_practice(*conn, form);
    tx.commit();
}

std::optional<std::string> logo_extension(std::string_view filename) {
    const auto slash = filename.find_last_of("/\\");
    const std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string ext = lower_ascii(base.substr(dot));
    for (auto e : LOGO_EXTENSIONS)
        if (e == ext) return ext;
    return std::nullopt;
}

std::string check_logo_image(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0) throw ValidationError("The logo file is empty. Choose another image.");
    if (size > LOGO_MAX_BYTES) throw ValidationError("Logo must be 10 MB or smaller.");
    vips_once();
    const char* loader = vips_foreign_find_load(path.c_str());
    if (!loader) {
        vips_error_clear();
        throw ValidationError("This file is not a valid PNG, JPG or WebP image.");
    }
    // The loader's class name says which decoder recognised the bytes (VipsForeignLoadPngFile,
    // VipsForeignLoadJpegFile, ...).
    const std::string name = form_values::ascii_lower(loader);
    std::string format;
    if (name.find("png") != std::string::npos) format = "png";
    else if (name.find("jpeg") != std::string::npos) format = "jpeg";
    else if (name.find("webp") != std::string::npos) format = "webp";
    // Another image format is never decoded: only the three we accept are worth the work.
    if (format.empty()) throw ValidationError("Logo must be a PNG, JPG or WebP image.");
    try {
        auto img = vips::VImage::new_from_file(
            path.c_str(),
            vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        // Decoding every pixel is what finds a broken body behind a good header.
        (void)img.avg();
    } catch (const vips::VError&) {
        vips_error_clear();
        throw ValidationError("This file is not a valid PNG, JPG or WebP image.");
    }
    return format;
}

int profile_completeness(const Json& practice) {
    int filled = 0;
    for (auto f : COMPLETENESS_FIELDS)
        if (!form_values::trim(text_of(practice, f)).empty()) ++filled;
    return static_cast<int>(numbers::round_half_even(filled * 100.0 / COMPLETENESS_FIELDS.size(), 0));
}

bool get_plan_simple_mode() { return truthy_column(get_practice().value("plan_simple_mode", Json())); }

void set_plan_simple_mode(bool on) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    ensure_row(*conn);
    rows::exec(*conn, "UPDATE practice SET plan_simple_mode = ? WHERE id = 1", Json::array({on ? 1 : 0}));
    touch(*conn);
    tx.commit();
}

targets::BmiCutoffs get_bmi_cutoffs() { return targets::bmi_cutoffs_of(text_of(get_practice(), "bmi_cutoffs")); }

void set_bmi_cutoffs(targets::BmiCutoffs cutoffs) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    ensure_row(*conn);
    rows::exec(*conn, "UPDATE practice SET bmi_cutoffs = ? WHERE id = 1", Json::array({std::string(targets::bmi_cutoffs_key(cutoffs))}));
    touch(*conn);
    tx.commit();
}

Json get_digest(const Json& practice) {
    const Json row = practice.is_object() ? practice : get_practice();
    const std::string stored = text_of(row, "digest_time");
    return Json{{"enabled", truthy_column(row.value("digest_enabled", Json()))},
                {"time", is_digest_time(stored) ? stored : std::string(DIGEST_DEFAULT_TIME)}};
}

Json set_digest(bool enabled, std::string_view time) {
    const std::string t = time.empty() ? std::string(DIGEST_DEFAULT_TIME) : std::string(time);
    if (!is_digest_time(t)) throw ValidationError(DIGEST_TIME_MESSAGE);
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    ensure_row(*conn);
    rows::exec(*conn, "UPDATE practice SET digest_enabled = ?, digest_time = ? WHERE id = 1",
               Json::array({enabled ? 1 : 0, t}));
    touch(*conn);
    const Json row = get_practice(*conn);
    tx.commit();
    return get_digest(row);
}

void set_logo(SQLite::Database& conn, const std::optional<std::string>& filename) {
    ensure_row(conn);
    rows::exec(conn, "UPDATE practice SET logo_file = ? WHERE id = 1",
               Json::array({filename ? Json(*filename) : Json()}));
    touch(conn);
}

void set_logo(const std::optional<std::string>& filename) {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    set_logo(*conn, filename);
    tx.commit();
}

void discard_staged(const StagedLogo& logo) {
    std::error_code ec;
    fs::remove(logo.temp_path, ec);
}

StagedLogo stage_logo(std::string_view original_filename, std::string_view bytes) {
    const auto ext = logo_extension(original_filename);
    if (!ext) throw ValidationError("Logo must be a PNG, JPG or WebP image.");
    ensure_upload_dir();
    StagedLogo staged{upload_dir() / ("upload_logo_" + crypto::to_hex(crypto::random_bytes(8)) + *ext), *ext};
    try {
        {
            std::ofstream out(staged.temp_path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.flush();
            if (!out) {
                // A stream keeps no reason; the write's own errno still says whether the disk
                // was full, which the form reports differently.
                const int err = errno;
                if (err == ENOSPC || err == EDQUOT) throw std::system_error(err, std::generic_category(), "The logo could not be saved");
                throw std::runtime_error("The logo could not be saved.");
            }
        }
        check_logo_image(staged.temp_path);
    } catch (...) {
        discard_staged(staged);
        throw;
    }
    return staged;
}

void save_profile(const Json& form, const std::optional<StagedLogo>& logo) {
    try {
        auto conn = data_store::get_conn();
        SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
        update_practice(*conn, form);
        std::string new_name;
        if (logo) {
            new_name = std::string(LOGO_BASENAME) + logo->extension;
            set_logo(*conn, new_name);
            // Renamed last so that a refused form or a failed statement never replaces the
            // logo; rename over the same name is atomic.
            fs::rename(logo->temp_path, upload_dir() / new_name);
        }
        tx.commit();
        if (logo) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(upload_dir(), ec)) {
                const std::string n = entry.path().filename().string();
                if (n != new_name && n.rfind(LOGO_BASENAME, 0) == 0) fs::remove(entry.path(), ec);
            }
        }
    } catch (...) {
        if (logo) discard_staged(*logo);
        throw;
    }
}

bool remove_logo() {
    auto conn = data_store::get_conn();
    SQLite::Transaction tx(*conn, SQLite::TransactionBehavior::IMMEDIATE);
    const Json row = get_practice(*conn);
    const std::string stored = text_of(row, "logo_file");
    if (stored.empty()) return false;
    set_logo(*conn, std::nullopt);
    tx.commit();
    // Only the base name is used, so a stored value can never point outside the folder.
    const std::string base = fs::path(stored).filename().string();
    if (!base.empty() && base != "." && base != "..") {
        std::error_code ec;
        fs::remove(upload_dir() / base, ec);
    }
    return true;
}

}  // namespace practice_profile_service
