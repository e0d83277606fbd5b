#pragma once
// The Google half of a Gmail synchronisation: what to store, in order,
// gathered before anything is written, so no database lock is held while
// Google answers, and a run that fails part-way writes nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/google/gmail_api.hpp"
#include "services/google/gmail_parse.hpp"

namespace qv::services::google {

inline constexpr int GMAIL_PAGE_SIZE = 100;
inline constexpr int FULL_SYNC_CAP = 500;
inline constexpr int FOLDER_SYNC_CAP = 200;
extern const std::vector<std::string> HISTORY_TYPES;  // messageAdded, labelAdded, labelRemoved

// One step of a run, applied in order: store a message (new or updated), or
// replace the label list of a stored message.
struct SyncStep {
    std::optional<ParsedMessage> message;  // set: store it
    std::string gmail_message_id;          // label update: the message
    std::vector<std::string> labels;       //               its whole label list after the change
};

struct FetchedRun {
    std::vector<SyncStep> steps;
    int messages = 0;                 // messages to store (a message listed twice counts twice)
    std::vector<std::string> errors;  // per-message failures
    std::optional<std::int64_t> history_id;
};

using ProgressCallback = std::function<void(int listed, int cap)>;

// The newest messages up to `cap`, in pages of at most 100, optionally of one
// label. A message Google refuses adds "Error fetching message <id>: <error>"
// and is skipped; any other failure propagates (`run` keeps what was reached).
void fetch_recent(GmailApi& gmail, FetchedRun& run, int cap, const std::optional<std::string>& label_id = {},
                  const ProgressCallback& progress = {});

// The mailbox changes since `start_history_id`. Returns false when Google no
// longer holds that history (404); messages Google refuses are skipped
// silently. run.history_id becomes the newest history id seen.
bool fetch_history(GmailApi& gmail, FetchedRun& run, std::int64_t start_history_id);

}  // namespace qv::services::google
