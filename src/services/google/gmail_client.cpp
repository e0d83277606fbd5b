/*
 * Turns Gmail calls into GET requests below the user's address and hands back the JSON without
 * looking into it. The authorised client, which this class owns, does the sending, and its errors
 * pass through untouched. No method follows a page token by itself: the caller takes it from one
 * answer and passes it to the next call.
 */
#include "services/google/gmail_client.hpp"

#include "core/text.hpp"

namespace qv::services::google {

GmailClient::GmailClient(std::unique_ptr<GoogleApiClient> google, std::string base)
    : google_(std::move(google)), base_(std::move(base)) {}

nlohmann::json GmailClient::get_profile() { return google_->get(url("/profile")); }

nlohmann::json GmailClient::list_messages(int max_results, const std::optional<std::string>& page_token,
                                          const std::optional<std::string>& label_id) {
    Query q{{"maxResults", std::to_string(max_results)}};
    if (page_token) q.emplace_back("pageToken", *page_token);
    if (label_id) q.emplace_back("labelIds", *label_id);
    return google_->get(url("/messages"), q);
}

nlohmann::json GmailClient::get_message_metadata(const std::string& id, const std::vector<std::string>& headers) {
    Query q{{"format", "metadata"}};
    // The same key is added once per header, so the query has to be a list of pairs; a map would
    // keep just one of them.
    for (const auto& h : headers) q.emplace_back("metadataHeaders", h);
    // Encoding keeps an id with a slash or question mark inside its own path segment.
    return google_->get(url("/messages/" + core::url_encode(id)), q);
}

nlohmann::json GmailClient::list_history(std::int64_t start_history_id, const std::optional<std::string>& page_token,
                                         const std::vector<std::string>& history_types) {
    Query q{{"startHistoryId", std::to_string(start_history_id)}};
    if (page_token) q.emplace_back("pageToken", *page_token);
    for (const auto& t : history_types) q.emplace_back("historyTypes", t);
    return google_->get(url("/history"), q);
}

nlohmann::json GmailClient::list_labels() { return google_->get(url("/labels")); }

// Here q is Gmail's search text, not the list of query pairs it names in the other methods.
nlohmann::json GmailClient::list_threads(const std::string& q, int max_results) {
    return google_->get(url("/threads"), {{"q", q}, {"maxResults", std::to_string(max_results)}});
}

nlohmann::json GmailClient::get_thread_metadata(const std::string& id, const std::vector<std::string>& headers) {
    Query q{{"format", "metadata"}};
    for (const auto& h : headers) q.emplace_back("metadataHeaders", h);
    return google_->get(url("/threads/" + core::url_encode(id)), q);
}

}  // namespace qv::services::google
