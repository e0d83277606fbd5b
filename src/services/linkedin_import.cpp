#include "services/linkedin_import.hpp"

#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/person_records.hpp"

namespace qv::services {

namespace {

const auto& log() {
    static const auto logger = core::logger("services.linkedin_import");
    return logger;
}

// A person the import may fill: as stored, with its addresses in folded form.
struct Known {
    models::Person person;
    std::unordered_set<std::string> addresses;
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
        return result;
    }

private:
    static std::string describe(const core::ValidationError& e) {
        if (e.errors().empty()) return e.what();
        const auto& f = e.errors().front();
        return (f.loc.empty() ? std::string() : f.loc.back() + ": ") + f.msg;
    }

    // E-mail, organization and name maps over the whole database, once.
    void build_maps() {
        // When one address is stored for several persons, the row read last wins.
        for (const auto& r : db_.query("SELECT person_id, email FROM person_emails ORDER BY created_at, id"))
            by_email_[core::to_lower_unicode(r.get<std::string>(1))] = r.get<db::Uuid>(0);
        std::vector<std::pair<db::Uuid, std::string>> legacy;
        for (const auto& r : db_.query("SELECT id, full_name, email FROM persons ORDER BY created_at, id")) {
            const auto id = r.get<db::Uuid>(0);
            by_name_.try_emplace(name_key(r.get<std::string>(1)), id);  // the first person keeps a name
            if (auto text = r.opt<std::string>(2)) legacy.emplace_back(id, std::move(*text));
        }
        for (const auto& [id, text] : legacy)
            for (const auto& part : core::split_trimmed(text, ",")) by_email_.try_emplace(core::to_lower_unicode(part), id);
        for (const auto& r : db_.query("SELECT id, name FROM organizations ORDER BY created_at, id"))
            by_org_[core::to_lower_unicode(r.get<std::string>(1))] = r.get<db::Uuid>(0);
    }

    // Loads every existing person a row can meet, with its addresses, in a
    // few statements rather than one per row.
    void preload_matches(const std::vector<LinkedInContact>& contacts) {
        std::unordered_set<db::Uuid> wanted;
        for (const auto& c : contacts) {
            const auto name = c.full_name();
            if (!name) continue;
            if (c.email)
                if (auto it = by_email_.find(core::to_lower_unicode(*c.email)); it != by_email_.end()) wanted.insert(it->second);
            if (auto it = by_name_.find(name_key(*name)); it != by_name_.end()) wanted.insert(it->second);
        }
        const std::vector<db::Uuid> ids(wanted.begin(), wanted.end());
        models::Collections with;
        with.emails = true;
        for (auto& p : models::Person::find_many(db_, ids, with)) {
            Known k;
            for (const auto& e : p.emails) k.addresses.insert(core::to_lower_unicode(core::trim(e.email)));
            const auto id = p.id;
            k.person = std::move(p);
            known_.emplace(id, std::move(k));
        }
    }

    std::optional<db::Uuid> find_match(const LinkedInContact& c, const std::string& name) const {
        if (c.email)
            if (auto it = by_email_.find(core::to_lower_unicode(*c.email)); it != by_email_.end()) return it->second;
        if (auto it = by_name_.find(name_key(name)); it != by_name_.end()) return it->second;
        return std::nullopt;
    }

    // Fills what is empty and never overwrites; says whether anything changed.
    bool fill(Known& k, const LinkedInContact& c) {
        auto& p = k.person;
        bool changed = false;
        auto take = [&](std::optional<std::string>& field, const std::optional<std::string>& value) {
            if ((!field || field->empty()) && value) {
                field = value;
                changed = true;
            }
        };
        take(p.first_name, c.first_name);
        take(p.last_name, c.last_name);
        take(p.title, c.position);
        take(p.linkedin, c.linkedin_url);
        if (!p.custom_fields || !p.custom_fields->is_object()) p.custom_fields = db::Json::object();
        auto& custom = *p.custom_fields;
        if (!custom.contains("imported_from")) {
            custom["imported_from"] = "linkedin";
            changed = true;
        }
        if (c.connected_on && !custom.contains("linkedin_connected_on")) {
            custom["linkedin_connected_on"] = *c.connected_on;
            changed = true;
        }
        if (changed) p.update(db_);
        if (c.email) {
            const std::string folded = core::to_lower_unicode(*c.email);
            if (!k.addresses.contains(folded)) {
                models::PersonEmail e;
                e.person_id = p.id;
                e.email = *c.email;
                e.label = core::EmailLabel::work;
                e.is_primary = false;
                e.insert(db_);
                k.addresses.insert(folded);
                by_email_[folded] = p.id;
                changed = true;
            }
        }
        return changed;
    }

    // A new person from the row; says whether an organization was created for it.
    bool create(const LinkedInContact& c, const std::string& name) {
        Known k;
        auto& p = k.person;
        p.full_name = name;
        p.first_name = c.first_name;
        p.last_name = c.last_name;
        p.title = c.position;
        p.linkedin = c.linkedin_url;
        p.custom_fields = db::Json{{"imported_from", "linkedin"},
                                   {"linkedin_connected_on", c.connected_on ? db::Json(*c.connected_on) : db::Json()}};
        p.insert(db_);
        if (c.email) {
            models::PersonEmail e;
            e.person_id = p.id;
            e.email = *c.email;
            e.label = core::EmailLabel::work;
            e.is_primary = true;
            e.insert(db_);
            const std::string folded = core::to_lower_unicode(*c.email);
            k.addresses.insert(folded);
            by_email_[folded] = p.id;  // a later row with this address meets this person
        }
        bool organization_created = false;
        if (c.company) {
            const std::string key = core::to_lower_unicode(*c.company);
            auto it = by_org_.find(key);
            if (it == by_org_.end()) {
                models::Organization o;
                o.name = *c.company;
                o.org_type = core::OrgType::company;
                o.insert(db_);
                it = by_org_.emplace(key, o.id).first;
                organization_created = true;
            }
            models::PersonOrganization link;
            link.person_id = p.id;
            link.organization_id = it->second;
            link.role = c.position;
            link.is_current = true;
            link.insert(db_);
        }
        const auto id = p.id;
        known_.emplace(id, std::move(k));
        return organization_created;
    }

    db::Session& db_;
    std::unordered_map<std::string, db::Uuid> by_email_;
    std::unordered_map<std::string, db::Uuid> by_name_;
    std::unordered_map<std::string, db::Uuid> by_org_;
    std::unordered_map<db::Uuid, Known> known_;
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

    try {
        // The whole import decides on what it reads: the write lock comes first.
        db_.begin();
        if (db_.dialect().is_postgresql()) db_.exec("LOCK TABLE persons IN EXCLUSIVE MODE");
        Importer importer(db_);
        ImportResult result = importer.run(csv);
        db_.commit();
        return result;
    } catch (...) {
        db_.rollback();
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
