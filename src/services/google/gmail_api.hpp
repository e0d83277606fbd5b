#pragma once
// The Gmail API calls the synchronisation makes, for the user "me". Each
// answers Google's JSON unchanged or throws a GoogleError (errors.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::services::google {

class GmailApi {
public:
    virtual ~GmailApi() = default;
    // users.getProfile
    virtual nlohmann::json get_profile() = 0;
    // users.messages.list: maxResults, pageToken, and labelIds when a label is given.
    virtual nlohmann::json list_messages(int max_results, const std::optional<std::string>& page_token,
                                         const std::optional<std::string>& label_id) = 0;
    // users.messages.get with format "metadata" and the given headers.
    virtual nlohmann::json get_message_metadata(const std::string& id, const std::vector<std::string>& headers) = 0;
    // users.history.list from startHistoryId with the given history types.
    virtual nlohmann::json list_history(std::int64_t start_history_id, const std::optional<std::string>& page_token,
                                        const std::vector<std::string>& history_types) = 0;
    // users.labels.list
    virtual nlohmann::json list_labels() = 0;
};

}  // namespace qv::services::google
