#include "models/registry.hpp"

#include <mutex>

#include "db/schema.hpp"

namespace qv::models {

void register_models() {
    static std::once_flag once;
    std::call_once(once, [] {
        [[maybe_unused]] auto& r = db::registry();
        // Each area adds its tables here, in this order: tags, tag subcategories,
        // organizations, persons, interactions, saved views, the person child
        // records, affiliation types, organization child records and lookups,
        // relationship types, Google accounts and their data, pending contacts,
        // import history, duplicate exclusions, tag links, AI tables, record
        // snapshots, e-mail tables, settings, tasks, field history and update forms.
    });
}

}  // namespace qv::models
