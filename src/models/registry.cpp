#include "models/registry.hpp"

#include <mutex>

#include "db/schema.hpp"
#include "models/ai_conversation.hpp"
#include "models/ai_provider.hpp"
#include "models/calendar_event.hpp"
#include "models/duplicate_exclusion.hpp"
#include "models/email_cache.hpp"
#include "models/email_message.hpp"
#include "models/field_change_history.hpp"
#include "models/google_account.hpp"
#include "models/import_history.hpp"
#include "models/interaction.hpp"
#include "models/organization.hpp"
#include "models/pending_contact.hpp"
#include "models/person.hpp"
#include "models/person_google_link.hpp"
#include "models/record_snapshot.hpp"
#include "models/saved_view.hpp"
#include "models/search_index.hpp"
#include "models/setting.hpp"
#include "models/tag.hpp"
#include "models/tag_google_link.hpp"
#include "models/tag_subcategory.hpp"
#include "models/task.hpp"
#include "models/task_sync_settings.hpp"
#include "models/timer_session.hpp"
#include "models/update_form.hpp"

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
        r.add(tags_table);
        r.add(person_tags_table);
        r.add(organization_tags_table);
        r.add(tag_subcategories_table);
        r.add(organizations_table);
        r.add(persons_table);
        r.add(person_organizations_table);
        r.add(interactions_table);
        r.add(saved_views_table);
        r.add(import_logs_table);
        // person child records and affiliation types
        r.add(person_emails_table);
        r.add(person_phones_table);
        r.add(person_websites_table);
        r.add(person_addresses_table);
        r.add(person_education_table);
        r.add(person_employment_table);
        r.add(person_relationships_table);
        r.add(affiliation_types_table);
        // organization child records and lookups
        r.add(organization_relationships_table);
        r.add(organization_offices_table);
        r.add(organization_relationship_status_table);
        r.add(organization_categories_table);
        r.add(organization_types_table);
        r.add(investment_profile_options_table);
        r.add(relationship_types_table);
        // pending contacts
        r.add(pending_contacts_table);
        // settings
        r.add(settings_table);
        // AI tables
        r.add(ai_providers_table);
        r.add(ai_api_keys_table);
        r.add(ai_data_access_settings_table);
        r.add(ai_quick_prompts_table);
        r.add(ai_conversations_table);
        r.add(ai_messages_table);
        r.add(ai_suggestions_table);
        // Google accounts and the Gmail message store
        r.add(google_accounts_table);
        r.add(email_messages_table);
        r.add(email_person_links_table);
        r.add(email_sync_state_table);
        r.add(email_message_labels_table);
        r.add(email_label_counts_table);
        r.add(email_cache_table);
        r.add(email_ignore_list_table);
        r.add(person_google_links_table);
        r.add(tag_google_links_table);
        r.add(tag_sync_log_table);
        // import history
        r.add(import_history_table);
        // duplicate exclusions, record snapshots, field history
        r.add(duplicate_exclusions_table);
        r.add(record_snapshots_table);
        r.add(field_change_history_table);
        // tasks
        r.add(task_lists_table);
        r.add(tasks_table);
        r.add(task_time_entries_table);
        r.add(timer_sessions_table);
        r.add(task_due_counts_table);
        r.add(task_sync_settings_table);
        // the calendar's event store and settings
        r.add(calendar_events_table);
        r.add(calendar_settings_table);
        // update forms: requests, their submissions, the templates
        r.add(contact_update_requests_table);
        r.add(contact_update_submissions_table);
        r.add(update_form_templates_table);

        // Numbered SQLite steps (data changes beside the declared-vs-actual
        // upgrade), each area in its own block of versions like its
        // PostgreSQL scripts. 0100 marks the first release that records a
        // schema version on SQLite.
        db::add_schema_step({100, "sqlite_schema_version", {}});
        // The (tag_id, organization_id) index serves every lookup the one on tag_id did.
        db::add_schema_step({120, "organization_list_speed",
                             [](db::Session& s) { s.exec("DROP INDEX IF EXISTS ix_organization_tags_tag_id"); }});
        db::add_schema_step({170, "update_forms", {}});
        db::add_schema_step({180, "import_history", {}});
        // Tasks stored before their counts were kept.
        db::add_schema_step({191, "task_due_counts", rebuild_task_due_counts});
        // Messages stored before their folder rows were kept; the inbox search
        // reads those rows in place of the label rows' rowid index.
        db::add_schema_step({212, "email_message_folders", [](db::Session& db) {
                                 db.exec("DROP INDEX IF EXISTS idx_email_message_labels_search");
                                 fill_email_message_folders(db);
                             }});
        // The person's meetings and threads are found through the two-column
        // indexes of interactions, which cover the person column's own.
        db::add_schema_step({220, "calendar_store",
                             [](db::Session& db) { db.exec("DROP INDEX IF EXISTS ix_interactions_person_id"); }});
        // Names sort in the Unicode collation order and are searched without
        // regard to accents: the name sort indexes and the two search
        // indexes are made anew in that form.
        db::add_schema_step({150, "unicode_names", [](db::Session& db) {
                                 for (auto name : {"ix_persons_full_name", "ix_persons_first_name",
                                                   "ix_persons_last_name", "ix_organizations_name"})
                                     db.exec("DROP INDEX IF EXISTS " + std::string(name));
                                 for (const db::Table* t : {static_cast<const db::Table*>(&persons_table),
                                                            static_cast<const db::Table*>(&organizations_table)})
                                     for (const auto& s : t->create_statements(db::Backend::sqlite)) db.exec(s);
                                 drop_trigram_search(db, "person_search", "persons");
                                 create_person_search(db);
                                 drop_trigram_search(db, "organization_search", "organizations");
                                 create_organization_search(db);
                             }});
    });
}

}  // namespace qv::models
