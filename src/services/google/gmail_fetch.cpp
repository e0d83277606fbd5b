/*
 * Collects from Gmail the steps a synchronisation will apply, either from the newest messages or
 * from the mailbox history. Both functions walk the pages until no token is left, fetch the
 * metadata of the messages they meet and append to the caller's run. The order of the steps
 * matters, because a later label step replaces what an earlier step stored.
 */
#include "services/google/gmail_fetch.hpp"

#include <algorithm>

#include "services/google/errors.hpp"

namespace qv::services::google {

// These are the names used in the request; the answer's lists are called messagesAdded,
// labelsAdded and labelsRemoved, which is what fetch_history reads.
const std::vector<std::string> HISTORY_TYPES = {"messageAdded", "labelAdded", "labelRemoved"};

namespace {

std::optional<std::string> text_at(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The result refers into the given object, or to a shared empty array when the list is missing, so
// the object must outlive it.
const nlohmann::json& list_at(const nlohmann::json& o, const char* key) {
    static const nlohmann::json empty = nlohmann::json::array();
    if (!o.is_object()) return empty;
    auto it = o.find(key);
    return (it != o.end() && it->is_array()) ? *it : empty;
}

// The message of an entry ({"message": {"id", "labelIds"}}), or null.
const nlohmann::json* entry_message(const nlohmann::json& entry) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find("message");
    return (it != entry.end() && it->is_object()) ? &*it : nullptr;
}

// An answer without the two ids adds no step and is not counted.
void add_message(FetchedRun& run, const nlohmann::json& answer) {
    if (auto parsed = parse_message(answer)) {
        run.steps.push_back({std::move(parsed), {}, {}});
        ++run.messages;
    }
}

}  // namespace

void fetch_recent(GmailApi& gmail, FetchedRun& run, int cap, const std::optional<std::string>& label_id,
                  const ProgressCallback& progress) {
    int listed = 0;
    std::optional<std::string> page_token;
    while (listed < cap) {
        // The last page is cut to what is left: a cap of 250 asks for 100, 100 and then 50.
        const int size = std::min(GMAIL_PAGE_SIZE, cap - listed);
        const auto page = gmail.list_messages(size, page_token, label_id);
        if (!page.is_object() || !page.contains("messages")) break;
        const auto& messages = list_at(page, "messages");
        for (const auto& listed_message : messages) {
            auto id = text_at(listed_message, "id");
            if (!id) continue;
            // Only an error status is recorded here; an unreachable Google or a refused token
            // renewal ends the whole run.
            try {
                add_message(run, gmail.get_message_metadata(*id, METADATA_HEADERS));
            } catch (const GoogleApiError& e) {
                run.errors.push_back("Error fetching message " + *id + ": " + e.what());
            }
        }
        // Counts what Google listed, skipped messages included, so refusals do not make the loop
        // read further than the cap.
        listed += static_cast<int>(messages.size());
        if (progress) progress(listed, cap);
        page_token = text_at(page, "nextPageToken");
        if (!page_token) break;
    }
}

bool fetch_history(GmailApi& gmail, FetchedRun& run, std::int64_t start_history_id) {
    // Without a readable history id in the answers, the run keeps the id it started from.
    run.history_id = start_history_id;
    std::optional<std::string> page_token;
    while (true) {
        nlohmann::json page;
        try {
            // The start id stays the same for all pages; only the token moves on.
            page = gmail.list_history(start_history_id, page_token, HISTORY_TYPES);
        } catch (const GoogleApiError& e) {
            // A 404 can also come on a later page, in which case the run already holds steps from
            // the pages before it.
            if (e.google_status() == 404) return false;
            throw;
        }
        if (page.is_object())
            if (auto h = page.find("historyId"); h != page.end())
                if (auto n = gmail_number(*h)) run.history_id = *n;
        for (const auto& record : list_at(page, "history")) {
            for (const auto& added : list_at(record, "messagesAdded")) {
                auto id = text_at(entry_message(added) ? *entry_message(added) : nlohmann::json(), "id");
                if (!id) continue;
                try {
                    add_message(run, gmail.get_message_metadata(*id, METADATA_HEADERS));
                } catch (const GoogleApiError&) {
                    // A message Google no longer gives out (deleted since) is left out.
                }
            }
            // Label changes follow the added messages of the same record, so a message is stored
            // before its labels are replaced.
            for (const char* key : {"labelsAdded", "labelsRemoved"}) {
                for (const auto& change : list_at(record, key)) {
                    const auto* message = entry_message(change);
                    if (!message) continue;
                    auto id = text_at(*message, "id");
                    if (!id) continue;
                    // A message without labelIds gives an empty list.
                    run.steps.push_back({std::nullopt, *id, label_list(message->value("labelIds", nlohmann::json()))});
                }
            }
        }
        page_token = text_at(page, "nextPageToken");
        if (!page_token) break;
    }
    return true;
}

}  // namespace qv::services::google
