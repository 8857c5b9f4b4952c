#include "cloud_service/mail.hpp"

#include <curl/curl.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "cloud_service/api.hpp"
#include "common/crypto.hpp"

namespace cloud {

std::string rfc5322(const std::string& from, const std::string& to, const std::string& subject, const std::string& body,
                    const std::string& date_text) {
    std::string out;
    out += "From: " + from + "\r\n";
    out += "To: " + to + "\r\n";
    out += "Subject: " + subject + "\r\n";
    out += "Date: " + date_text + "\r\n";
    out += "Message-ID: <" + crypto::uuid4() + "@quorvina>\r\n";
    out += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) out += line + "\r\n";
    return out;
}

namespace {

std::string rfc2822_date() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

}  // namespace

DevMailbox::DevMailbox(std::filesystem::path dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

bool DevMailbox::send(const std::string& to, const std::string& subject, const std::string& body) {
    // Named by time so that the newest sorts last; written whole, then renamed into place.
    const std::string sent = time_text(now_us());
    const std::string name = sent + "-" + crypto::to_hex(crypto::random_bytes(4)) + ".eml";
    const auto tmp = dir_ / ("." + name + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary);
        out << rfc5322("Quorvina <no-reply@localhost>", to, subject, body, rfc2822_date());
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, dir_ / name, ec);
    return !ec;
}

std::optional<std::pair<std::string, std::string>> DevMailbox::latest(const std::string& to) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec))
        if (e.path().extension() == ".eml") files.push_back(e.path());
    std::sort(files.rbegin(), files.rend());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        const std::string msg = s.str();
        if (msg.find("\r\nTo: " + to + "\r\n") == std::string::npos) continue;
        const std::string stem = f.filename().string();
        return std::make_pair(msg.substr(msg.find("\r\n\r\n") + 4), stem.substr(0, stem.find('-', 20)));
    }
    return std::nullopt;
}

namespace {

struct Upload {
    std::string data;
    std::size_t pos = 0;
};

size_t read_cb(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* u = static_cast<Upload*>(user);
    const size_t n = std::min(size * nmemb, u->data.size() - u->pos);
    std::memcpy(ptr, u->data.data() + u->pos, n);
    u->pos += n;
    return n;
}

std::string address_of(const std::string& from) {
    auto lt = from.find('<');
    auto gt = from.find('>');
    if (lt != std::string::npos && gt != std::string::npos && gt > lt) return from.substr(lt, gt - lt + 1);
    return "<" + from + ">";
}

}  // namespace

bool SmtpMail::send(const std::string& to, const std::string& subject, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    Upload up{rfc5322(cfg_.mail_from, to, subject, body, rfc2822_date())};
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
    curl_easy_setopt(curl, CURLOPT_URL, cfg_.smtp_url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, address_of(cfg_.mail_from).c_str());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!cfg_.smtp_ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, cfg_.smtp_ca_file.c_str());
    if (!cfg_.smtp_user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, cfg_.smtp_user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, cfg_.smtp_password.c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK;
}

std::unique_ptr<MailTransport> make_mail(const Config& c) {
    if (c.mail_transport == "dev") return std::make_unique<DevMailbox>(c.dev_mailbox_dir);
    if (c.mail_transport == "smtp") return std::make_unique<SmtpMail>(c);
    return nullptr;
}

}  // namespace cloud
