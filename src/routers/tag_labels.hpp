#pragma once
// The label sync API (/api/tag-labels, JSON): labels of an account, links of
// a tag or an account, creating, changing and deleting links, syncs, the
// similar-label check, the audit log and two summaries. A refusal of the
// service answers 400 with its text.
#include "routers/settings.hpp"
#include "web/router.hpp"

namespace qv::routers {

web::Router tag_labels_router();

// What the settings page shows of the label sync: the links (syncing tab),
// the ten newest audit rows, and each listed tag's links (tags tab).
void add_label_sync_settings_sources(SettingsPageSources& page);

}  // namespace qv::routers
