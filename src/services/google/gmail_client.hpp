#pragma once
// The Gmail API v1 for the user "me", over an authorised Google client.
#include <memory>

#include "services/google/client.hpp"
#include "services/google/endpoints.hpp"
#include "services/google/gmail_api.hpp"

namespace qv::services::google {

class GmailClient : public GmailApi {
public:
    // `base`: the Gmail address of the endpoints ("…/gmail/v1").
    GmailClient(std::unique_ptr<GoogleApiClient> google, std::string base);

    nlohmann::json get_profile() override;
    nlohmann::json list_messages(int max_results, const std::optional<std::string>& page_token,
                                 const std::optional<std::string>& label_id) override;
    nlohmann::json get_message_metadata(const std::string& id, const std::vector<std::string>& headers) override;
    nlohmann::json list_history(std::int64_t start_history_id, const std::optional<std::string>& page_token,
                                const std::vector<std::string>& history_types) override;
    nlohmann::json list_labels() override;
    // users.threads.list with a search text, first page only.
    nlohmann::json list_threads(const std::string& q, int max_results);
    // users.threads.get with format "metadata" and the given headers.
    nlohmann::json get_thread_metadata(const std::string& id, const std::vector<std::string>& headers);

    GoogleApiClient& google() { return *google_; }

private:
    std::string url(const std::string& path) const { return base_ + "/users/me" + path; }
    std::unique_ptr<GoogleApiClient> google_;
    std::string base_;
};

}  // namespace qv::services::google
