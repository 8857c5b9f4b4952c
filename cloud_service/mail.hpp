#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloud_service/config.hpp"

// Sending the service's mail: a development mailbox folder, or SMTP.
namespace cloud {

class MailTransport {
public:
    virtual ~MailTransport() = default;
    // Sends a plain-text message; false when it could not be handed on.
    virtual bool send(const std::string& to, const std::string& subject, const std::string& body) = 0;
};

// One RFC 5322 file per message in a folder.
class DevMailbox : public MailTransport {
public:
    explicit DevMailbox(std::filesystem::path dir);
    bool send(const std::string& to, const std::string& subject, const std::string& body) override;
    // The newest message to `to`: (body, sent_at).
    std::optional<std::pair<std::string, std::string>> latest(const std::string& to) const;

private:
    std::filesystem::path dir_;
};

// SMTP through libcurl (smtp:// or smtps:// URL).
class SmtpMail : public MailTransport {
public:
    explicit SmtpMail(const Config& c) : cfg_(c) {}
    bool send(const std::string& to, const std::string& subject, const std::string& body) override;

private:
    Config cfg_;
};

std::unique_ptr<MailTransport> make_mail(const Config& c);

// The message text, with headers, as written to the mailbox or sent.
std::string rfc5322(const std::string& from, const std::string& to, const std::string& subject, const std::string& body,
                    const std::string& date_text);

}  // namespace cloud
