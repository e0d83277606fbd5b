#include "services/linkedin_import.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/statements.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/person_records.hpp"

namespace qv::services {

namespace {

const auto& log() {
    static const auto logger = core::logger("services.linkedin_import");
    return logger;
}

// A person the import may fill, with its addresses in folded form: of a
// stored person the columns the filling reads and writes, of one this import
// creates the whole row it will store.
struct Known {
    models::Person person;
    std::unordered_set<std::string> addresses;
    bool is_new = false;
    std::vector<std::string> changed;  // of a stored person, the columns to write back
};

class Importer {
public:
    explicit Importer(db::Session& db) : db_(db) {}

    ImportResult run(const LinkedInCsv& csv) {
        build_maps();
        log()->info("LinkedIn Import: Parsed {} contacts, Name cache has {} entries", csv.contacts.size(),
                    by_name_.size());
        preload_matches(csv.contacts);

        ImportResult result;
        result.contacts_parsed = static_cast<long long>(csv.contacts.size());
        for (std::size_t i = 0; i < csv.contacts.size(); ++i) {
            const auto& contact = csv.contacts[i];
            const auto name = contact.full_name();
            if (!name) {
                ++result.contacts_skipped;
                continue;
            }
            try {
                const auto match = find_match(contact, *name);
                log()->debug("Contact '{}': matched={}", *name, match ? "true" : "false");
                if (match) {
                    ++result.contacts_matched;
                    if (fill(known_.at(*match), contact)) ++result.contacts_updated;
                } else {
                    ++result.contacts_created;
                    if (create(contact, *name)) ++result.organizations_created;
                }
            } catch (const core::ValidationError& e) {
                throw LinkedInImportError(fmt::format("Contact {} ({}): {}", i + 1, *name, describe(e)));
            }
        }
        write();
        return result;
    }

private:
    static std::string describe(const core::ValidationError& e) {
        if (e.errors().empty()) return e.what();
        const auto& f = e.errors().front();
        return (f.loc.empty() ? std::string() : f.loc.back() + ": ") + f.msg;
    }

    // E-mail, organization and name maps over the whole database, once. The
    // address rows are kept for preload_matches.
    void build_maps() {
        // When one address is stored for several persons, the row read last wins.
        db_.each("SELECT person_id, email FROM person_emails ORDER BY created_at, id", {}, [&](const db::Row& r) {
            auto& [id, email] = stored_emails_.emplace_back(r.get<db::Uuid>(0), r.get<std::string>(1));
            by_email_[core::to_lower_unicode(email)] = id;
        });
        std::vector<std::pair<db::Uuid, std::string>> legacy;
        db_.each("SELECT id, full_name, email FROM persons ORDER BY created_at, id", {}, [&](const db::Row& r) {
            const auto id = r.get<db::Uuid>(0);
            by_name_.try_emplace(name_key(r.get<std::string>(1)), id);  // the first person keeps a name
            if (auto text = r.opt<std::string>(2)) legacy.emplace_back(id, std::move(*text));
        });
        for (const auto& [id, text] : legacy)
            for (const auto& part : core::split_trimmed(text, ","))
                by_email_.try_emplace(core::to_lower_unicode(part), id);
        db_.each("SELECT id, name FROM organizations ORDER BY created_at, id", {}, [&](const db::Row& r) {
            by_org_[core::to_lower_unicode(r.get<std::string>(1))] = r.get<db::Uuid>(0);
        });
    }

    // Loads every existing person a row can meet, with its addresses: one
    // pass over the persons keeping those met (a large file meets thousands,
    // which in identifier lists would cost many long statements), and their
    // addresses from the rows build_maps read. Only the columns the filling
    // reads and writes.
    void preload_matches(const std::vector<LinkedInContact>& contacts) {
        std::unordered_set<db::Uuid> wanted;
        for (const auto& c : contacts) {
            const auto name = c.full_name();
            if (!name) continue;
            if (c.email)
                if (auto it = by_email_.find(core::to_lower_unicode(*c.email)); it != by_email_.end())
                    wanted.insert(it->second);
            if (auto it = by_name_.find(name_key(*name)); it != by_name_.end()) wanted.insert(it->second);
        }
        if (!wanted.empty())
            db_.each("SELECT id, first_name, last_name, title, linkedin, custom_fields FROM persons", {},
                     [&](const db::Row& r) {
                         const auto id = r.get<db::Uuid>(0);
                         if (!wanted.contains(id)) return;
                         Known k;
                         auto& p = k.person;
                         p.id = id;
                         p.first_name = r.opt<std::string>(1);
                         p.last_name = r.opt<std::string>(2);
                         p.title = r.opt<std::string>(3);
                         p.linkedin = r.opt<std::string>(4);
                         p.custom_fields = r.opt<db::Json>(5);
                         known_.emplace(p.id, std::move(k));
                     });
        for (const auto& [id, email] : stored_emails_)
            if (auto it = known_.find(id); it != known_.end())
                it->second.addresses.insert(core::to_lower_unicode(core::trim(email)));
        stored_emails_ = {};
    }

    std::optional<db::Uuid> find_match(const LinkedInContact& c, const std::string& name) const {
        if (c.email)
            if (auto it = by_email_.find(core::to_lower_unicode(*c.email)); it != by_email_.end()) return it->second;
        if (auto it = by_name_.find(name_key(name)); it != by_name_.end()) return it->second;
        return std::nullopt;
    }

    // Fills what is empty and never overwrites; says whether anything changed.
    // A stored person gets the changed columns written at once; one this
    // import creates is written with the rest at the end.
    bool fill(Known& k, const LinkedInContact& c) {
        auto& p = k.person;
        std::vector<std::string> changed;
        auto mark = [&](const char* column) {
            if (std::find(changed.begin(), changed.end(), column) == changed.end()) changed.emplace_back(column);
        };
        auto take = [&](const char* column, std::optional<std::string>& field,
                        const std::optional<std::string>& value) {
            if ((!field || field->empty()) && value) {
                field = value;
                mark(column);
            }
        };
        take("first_name", p.first_name, c.first_name);
        take("last_name", p.last_name, c.last_name);
        take("title", p.title, c.position);
        take("linkedin", p.linkedin, c.linkedin_url);
        if (!p.custom_fields || !p.custom_fields->is_object()) p.custom_fields = db::Json::object();
        auto& custom = *p.custom_fields;
        if (!custom.contains("imported_from")) {
            custom["imported_from"] = "linkedin";
            mark("custom_fields");
        }
        if (c.connected_on && !custom.contains("linkedin_connected_on")) {
            custom["linkedin_connected_on"] = *c.connected_on;
            mark("custom_fields");
        }
        if (!changed.empty()) {
            if (k.is_new) {
                models::persons_table.check(p);
            } else {
                check_columns(p, changed);
                if (k.changed.empty()) updated_.push_back(p.id);
                for (auto& column : changed)
                    if (std::find(k.changed.begin(), k.changed.end(), column) == k.changed.end())
                        k.changed.push_back(std::move(column));
            }
        }
        bool email_added = false;
        if (c.email && !k.addresses.contains(core::to_lower_unicode(*c.email))) {
            add_work_email(k, *c.email, false);
            email_added = true;
        }
        return !changed.empty() || email_added;
    }

    // What the named columns of a stored person can store, checked as the
    // row is read (its problem names the row).
    static void check_columns(const models::Person& p, const std::vector<std::string>& columns) {
        std::vector<core::FieldError> errors;
        for (const auto& column : columns) {
            const auto& f = models::persons_table.at(column);
            if (auto problem = f.check_storable(p))
                errors.push_back({{"body", f.name()}, problem->msg, problem->type, std::nullopt});
        }
        if (!errors.empty()) throw core::ValidationError(std::move(errors));
    }

    // The stored persons the file filled, written back with their update
    // stamps several to a statement: those that changed the same columns
    // together, each row with its own values.
    void write_updates() {
        const bool sqlite = db_.dialect().is_sqlite();
        // PostgreSQL types the values of a VALUES list as text unless told.
        auto typed = [&](std::string_view column) -> std::string {
            if (sqlite) return "?";
            if (column == "id") return "CAST(? AS uuid)";
            if (column == "custom_fields") return "CAST(? AS jsonb)";
            if (column == "updated_at") return "CAST(? AS timestamptz)";
            return "?";
        };
        std::vector<const db::FieldBase<models::Person>*> stamps;
        for (const auto& f : models::persons_table.fields())
            if (f->stamp() == db::Stamp::updated) stamps.push_back(f.get());
        std::map<std::vector<std::string>, std::vector<models::Person*>> by_columns;
        for (const auto& id : updated_) {
            auto& k = known_.at(id);
            by_columns[k.changed].push_back(&k.person);
        }
        for (const auto& [columns, persons] : by_columns) {
            std::vector<const db::FieldBase<models::Person>*> fields{&models::persons_table.key()};
            for (const auto& column : columns) fields.push_back(&models::persons_table.at(column));
            fields.insert(fields.end(), stamps.begin(), stamps.end());
            std::string sets, group;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const std::string value = "v.column" + std::to_string(i + 1);
                if (i > 0) sets += (i > 1 ? ", " : "") + fields[i]->name() + " = " + value;
                group += (i ? ", " : "(") + typed(fields[i]->name());
            }
            group += ")";
            // SQLite looks each parameter up by name: its statements stay small.
            const std::size_t per_statement = sqlite ? std::max<std::size_t>(240 / fields.size(), 1) : 100;
            for (std::size_t at = 0; at < persons.size(); at += per_statement) {
                const std::size_t n = std::min(per_statement, persons.size() - at);
                std::string values;
                db::Params params;
                params.reserve(n * fields.size());
                for (std::size_t i = 0; i < n; ++i) {
                    auto& p = *persons[at + i];
                    const auto now = db::next_timestamp();
                    for (const auto* f : stamps) f->set_time(p, now);
                    values += (i ? ", " : "") + group;
                    for (const auto* f : fields) params.push_back(f->bind(p));
                }
                db_.exec(
                    "UPDATE persons SET " + sets + " FROM (VALUES " + values + ") AS v WHERE persons.id = v.column1",
                    params);
            }
        }
    }

    // A work address row for the person; a later row with this address meets it.
    void add_work_email(Known& k, const std::string& email, bool primary) {
        models::PersonEmail e;
        e.id = db::Uuid::new_v4();
        e.person_id = k.person.id;
        e.email = email;
        e.label = core::EmailLabel::work;
        e.is_primary = primary;
        models::person_emails_table.check(e);
        new_emails_.push_back(std::move(e));
        const std::string folded = core::to_lower_unicode(email);
        k.addresses.insert(folded);
        by_email_[folded] = k.person.id;
    }

    // A new person from the row; says whether an organization was created for it.
    bool create(const LinkedInContact& c, const std::string& name) {
        Known k;
        k.is_new = true;
        auto& p = k.person;
        p.id = db::Uuid::new_v4();
        p.full_name = name;
        p.first_name = c.first_name;
        p.last_name = c.last_name;
        p.title = c.position;
        p.linkedin = c.linkedin_url;
        p.custom_fields = db::Json{{"imported_from", "linkedin"},
                                   {"linkedin_connected_on", c.connected_on ? db::Json(*c.connected_on) : db::Json()}};
        models::persons_table.check(p);
        created_.push_back(p.id);
        if (c.email) add_work_email(k, *c.email, true);
        bool organization_created = false;
        if (c.company) {
            const std::string key = core::to_lower_unicode(*c.company);
            auto it = by_org_.find(key);
            if (it == by_org_.end()) {
                models::Organization o;
                o.id = db::Uuid::new_v4();
                o.name = *c.company;
                o.org_type = core::OrgType::company;
                models::organizations_table.check(o);
                it = by_org_.emplace(key, o.id).first;
                new_organizations_.push_back(std::move(o));
                organization_created = true;
            }
            models::PersonOrganization link;
            link.id = db::Uuid::new_v4();
            link.person_id = p.id;
            link.organization_id = it->second;
            link.role = c.position;
            link.is_current = true;
            models::person_organizations_table.check(link);
            new_links_.push_back(std::move(link));
        }
        const auto id = p.id;
        known_.emplace(id, std::move(k));
        return organization_created;
    }

    // The new rows the file made, written at the end several to a statement
    // (organizations and persons before what refers to them).
    void write() {
        write_updates();
        models::organizations_table.insert_all(db_, new_organizations_);
        std::vector<models::Person> persons;
        persons.reserve(created_.size());
        for (const auto& id : created_) persons.push_back(std::move(known_.at(id).person));
        models::persons_table.insert_all(db_, persons);
        models::person_emails_table.insert_all(db_, new_emails_);
        models::person_organizations_table.insert_all(db_, new_links_);
    }

    db::Session& db_;
    std::unordered_map<std::string, db::Uuid> by_email_;
    std::unordered_map<std::string, db::Uuid> by_name_;
    std::unordered_map<std::string, db::Uuid> by_org_;
    std::unordered_map<db::Uuid, Known> known_;
    std::vector<std::pair<db::Uuid, std::string>> stored_emails_;  // every address row: person, text
    // What write() stores: the stored persons filled, the new persons in file
    // order, and the new rows.
    std::vector<db::Uuid> updated_;
    std::vector<db::Uuid> created_;
    std::vector<models::Organization> new_organizations_;
    std::vector<models::PersonEmail> new_emails_;
    std::vector<models::PersonOrganization> new_links_;
};

}  // namespace

ImportResult LinkedInImportService::import_from_csv(std::string_view content) {
    const LinkedInCsv csv = read_linkedin_csv(content);
    if (csv.note_lines_skipped > 0)
        log()->info("Skipping {} note lines at start of LinkedIn CSV", csv.note_lines_skipped);
    log()->info("LinkedIn CSV headers: {}", core::join(csv.headers, ", "));
    std::vector<std::string> mapping;
    for (std::size_t f = 0; f < LINKEDIN_FIELD_COUNT; ++f)
        if (const auto& col = csv.columns[f])
            mapping.push_back(fmt::format("{}={}", field_name(static_cast<LinkedInField>(f)), csv.headers[*col]));
    log()->info("LinkedIn CSV header mapping: {}", core::join(mapping, ", "));

    // A large import changes more pages than a connection's page cache holds
    // (2 MB); SQLite would then write them to the log in the middle of the
    // unit, several times over. The unit gets a larger cache, given back after.
    const bool sqlite = db_.dialect().is_sqlite();
    std::optional<long long> cache_size;
    if (sqlite) {
        cache_size = db_.scalar<long long>("PRAGMA cache_size");
        db_.exec("PRAGMA cache_size = -65536");
    }
    auto restore_cache = [&] {
        if (cache_size) db_.exec("PRAGMA cache_size = " + std::to_string(*cache_size));
    };
    try {
        // The whole import decides on what it reads: the write lock comes first.
        db_.begin();
        if (!sqlite) db_.exec("LOCK TABLE persons IN EXCLUSIVE MODE");
        Importer importer(db_);
        ImportResult result = importer.run(csv);
        db_.commit();
        restore_cache();
        return result;
    } catch (...) {
        db_.rollback();
        restore_cache();
        throw;
    }
}

ImportResult LinkedInImportService::import_from_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw LinkedInImportError("Cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return import_from_csv(text.str());
}

LinkedInImportService get_linkedin_import_service(db::Session& db) { return LinkedInImportService(db); }

}  // namespace qv::services
