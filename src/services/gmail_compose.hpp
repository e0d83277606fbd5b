#pragma once
// Addresses into the Gmail web interface that open a new message with
// recipients, subject and body filled in, or open a thread. No Google API is
// called: the user's browser opens the address in its signed-in session.
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::services {

// One address text, or a list of them.
using Recipients = std::variant<std::monostate, std::string, std::vector<std::string>>;

struct ComposeFields {
    Recipients to;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    Recipients cc;
    Recipients bcc;
};

inline constexpr const char* kGmailBase = "https://mail.google.com";

std::string build_gmail_compose_url(const ComposeFields& fields = {});
std::string build_gmail_compose_url_with_chooser(const ComposeFields& fields = {});
std::string build_gmail_reply_url(const std::string& thread_id);
std::string build_bulk_bcc_url(const std::vector<std::string>& emails, std::optional<std::string> subject = {});
std::string build_christmas_email_url(const Recipients& to, const std::string& language = "english");

struct GreetingTemplate {
    std::string subject;
    std::string body;
};
// The "polish" and "english" holiday greetings.
const std::map<std::string, GreetingTemplate>& christmas_templates();

}  // namespace qv::services
