/*
 * Reads and changes one organization and what hangs on it: affiliations, tags, links, offices,
 * logo, investment profile and relationship status. Everything goes through the one session db_. A
 * typical change locks the organization row, reads the current state, checks the input, copies it
 * in and saves; where person rows are locked too, they come before the organization's. Missing
 * rows are reported by throwing NotFound and unusable input by throwing Invalid. The two logo
 * methods commit themselves because files must stay in step with the rows; the other methods leave
 * the commit to the caller.
 */
#include "services/organization_detail.hpp"

#include <algorithm>
#include <set>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "db/statements.hpp"
#include "models/organization_lookups.hpp"
#include "services/section_rules.hpp"

namespace qv::services {

using models::Organization;

// ---------------------------------------------------------------- fixed lookups

const std::vector<LookupChoice>& investment_stages() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // usable. The first text of a pair is the code to compare with, the second its label; callers
    // get the list in the order written here.
    static const std::vector<LookupChoice> v = {
        {"pre_seed", "Pre-Seed"}, {"seed", "Seed"},          {"series_a", "Series A"}, {"series_b", "Series B"},
        {"series_c", "Series C"}, {"series_d", "Series D+"}, {"growth", "Growth"},     {"late_stage", "Late Stage"},
        {"buyout", "Buyout"},     {"secondary", "Secondary"}};
    return v;
}

const std::vector<LookupChoice>& investment_sectors() {
    static const std::vector<LookupChoice> v = {{"saas", "SaaS"},
                                                {"fintech", "Fintech"},
                                                {"healthcare", "Healthcare"},
                                                {"consumer", "Consumer"},
                                                {"enterprise", "Enterprise"},
                                                {"ai_ml", "AI/ML"},
                                                {"cybersecurity", "Cybersecurity"},
                                                {"biotech", "Biotech"},
                                                {"cleantech", "Cleantech"},
                                                {"edtech", "EdTech"},
                                                {"proptech", "PropTech"},
                                                {"marketplace", "Marketplace"},
                                                {"hardware", "Hardware"},
                                                {"crypto_web3", "Crypto/Web3"},
                                                {"deeptech", "DeepTech"},
                                                {"other", "Other"}};
    return v;
}

// Falls back to the code itself when the list lacks it: "series_d" gives "Series D+", while an
// unlisted "angel" is shown as "angel". The result is a view into the list or into value, so it
// must not outlive them.
std::string_view lookup_display(const std::vector<LookupChoice>& choices, std::string_view value) {
    for (const auto& c : choices)
        if (c.value == value) return c.display;
    return value;
}

const std::vector<WarmthLevel>& warmth_levels() {
    static const std::vector<WarmthLevel> v = {{"hot", "Hot", "🔥", "Active deal/discussion"},
                                               {"warm", "Warm", "🟢", "Regular contact, good relationship"},
                                               {"met_once", "Met Once", "🟡", "Had one meeting/interaction"},
                                               {"cold", "Cold", "🔴", "No recent contact"},
                                               {"unknown", "Unknown", "⚪", "Haven't assessed yet"}};
    return v;
}

const ImageUploadRules& page_logo_rules() {
    static const ImageUploadRules rules{std::string(PAGE_LOGO_FOLDER)};
    return rules;
}

const ImageUploadRules& api_logo_rules() {
    static const ImageUploadRules rules{std::string(API_LOGO_FOLDER)};
    return rules;
}

// A URL arrives without its folder, and a logo may have come from the pages or from the JSON API,
// so both folders are tried for each one.
void remove_logo_files(const core::Uploads& uploads, const std::vector<std::string>& urls) {
    for (const auto& url : urls)
        for (auto folder : {PAGE_LOGO_FOLDER, API_LOGO_FOLDER}) uploads.remove(folder, url);
}

namespace {

// Blankness is judged on the trimmed text but the original is returned: a text of two blanks
// becomes null, while " CEO " keeps its blanks.
std::optional<std::string> blank_to_null(const std::optional<std::string>& s) {
    if (!s || core::trim_view(*s).empty()) return std::nullopt;
    return s;
}

// Zero is treated as no choice or no amount and becomes null. Negative numbers pass unchanged.
std::optional<long long> nonzero(std::optional<long long> n) {
    if (!n || *n == 0) return std::nullopt;
    return n;
}

// Trims each code and drops blank ones before joining: " seed", "" and "growth " become
// "seed,growth". The comma depends on text already being there, not on the index, so a dropped
// first code leaves no leading comma.
std::string join_codes(const std::vector<std::string>& codes) {
    std::string out;
    for (const auto& c : codes) {
        const auto code = core::trim(c);
        if (code.empty()) continue;
        out += (out.empty() ? "" : ",") + code;
    }
    return out;
}

// The extension of an upload the JSON API keeps, checked with its own texts.
std::string check_api_logo(std::string_view file_name, std::size_t size) {
    const auto& rules = api_logo_rules();
    const std::string ext = upload_extension(file_name);
    const auto& allowed = rules.allowed_extensions;
    if (ext.empty() || std::find(allowed.begin(), allowed.end(), ext) == allowed.end())
        throw core::Invalid("File type not allowed. Allowed types: " + core::join(allowed, ", "));
    if (size > rules.max_bytes)
        throw core::Invalid("File too large. Max size: " + std::to_string(rules.max_bytes / (1024 * 1024)) + "MB");
    return ext;
}

}  // namespace

// ---------------------------------------------------------------- reads

Organization OrganizationDetailService::get(const db::Uuid& id) {
    auto o = Organization::find(db_, id);
    // The exception lets other methods call get() purely as an existence check.
    if (!o) throw core::NotFound("Organization not found");
    return *o;
}

bool OrganizationDetailService::exists(const db::Uuid& id) {
    return db::exists_by_id(db_, models::organizations_table, id);
}

OrganizationListEntry OrganizationDetailService::get_with_people(const db::Uuid& id) {
    return with_tags_and_affiliations(models::session_query(db_), {get(id)}).front();
}

Organization OrganizationDetailService::load(const db::Uuid& id, bool offices, bool status, bool links,
                                             bool classification) {
    // The loaders work on a range of organizations, so the single one is wrapped in a vector. Each
    // flag stands for one further load; a caller that leaves a flag off must not rely on that part
    // being filled.
    std::vector<Organization> one{get(id)};
    if (offices) Organization::load_offices(db_, one);
    if (status) Organization::load_relationship_status(db_, one);
    if (links) Organization::load_relationships(db_, one);
    if (classification) Organization::load_classification(db_, one);
    return one.front();
}

OrganizationDetail OrganizationDetailService::detail(const db::Uuid& id) {
    OrganizationDetail d;
    d.entry = get_with_people(id);
    // A view of the organization inside the result, so the loaders below fill it in place. The
    // entry must be assigned before this and not replaced afterwards.
    std::span<Organization> one(&d.entry.organization, 1);
    Organization::load_offices(db_, one);
    Organization::load_relationship_status(db_, one);
    Organization::load_relationships(db_, one);
    Organization::load_classification(db_, one);
    d.interactions = employee_interactions(id, 20, 0);
    d.tag_widget = tag_widget_of(id, d.entry.tags);
    return d;
}

OrganizationInteractions OrganizationDetailService::interactions(const db::Uuid& org_id, long long limit,
                                                                 long long offset) {
    // Without this check an unknown organization could not be told from one without interactions.
    if (!exists(org_id)) throw core::NotFound("Organization not found");
    return employee_interactions(org_id, limit, offset);
}

OrganizationInteractions OrganizationDetailService::employee_interactions(const db::Uuid& org_id, long long limit,
                                                                          long long offset) {
    OrganizationInteractions out;
    auto read = models::interactions_of_employees(db_, org_id, limit, offset);
    out.total = read.summary.total;
    out.last_contacted = read.summary.last_date;
    out.most_frequent_contact = std::move(read.summary.most_frequent);
    out.most_frequent_count = read.summary.most_frequent_count;
    out.interactions = std::move(read.page);
    return out;
}

std::optional<db::Date> OrganizationDetailService::last_contacted(const db::Uuid& org_id) {
    return models::summarize_interactions_of_employees(db_, org_id).last_date;
}

// ---------------------------------------------------------------- locks and checks

void OrganizationDetailService::lock(const db::Uuid& org_id) {
    // lock_rows returns the rows it found, so an empty answer means the organization does not
    // exist. The lock is held until the transaction ends and makes other writers of the same
    // organization wait.
    if (db_.lock_rows("organizations", {org_id}).empty()) throw core::NotFound("Organization not found");
}

// Accepts null for either id, but zeros must have been turned into null before the call, as 0
// would be searched for like a real id. The mismatch text comes from the caller because the page
// forms and save_classification() word it differently.
void OrganizationDetailService::check_classification(std::optional<long long> category_id,
                                                     std::optional<long long> type_id, std::string_view mismatch) {
    if (category_id && !models::OrganizationCategory::find(db_, *category_id))
        throw core::Invalid("Selected category does not exist");
    if (!type_id) return;
    const auto type = models::OrganizationType::find(db_, *type_id);
    // With a category given, a missing type is reported with the same text as a type of another
    // category. The next line therefore speaks only when no category was chosen.
    if (category_id && (!type || type->category_id != *category_id)) throw core::Invalid(std::string(mismatch));
    if (!type) throw core::Invalid("Selected type does not exist");
}

// ---------------------------------------------------------------- forms of the pages

namespace {
constexpr std::string_view kFormMismatch = "Selected type does not belong to the selected category";
}

db::Uuid OrganizationDetailService::create(const db::Input<Organization>& form) {
    Organization o;
    form.apply_to(o);
    o.category_id = nonzero(o.category_id);
    o.type_id = nonzero(o.type_id);
    check_classification(o.category_id, o.type_id, kFormMismatch);
    o.insert(db_);
    return o.id;
}

void OrganizationDetailService::update(const db::Uuid& id, const db::Input<Organization>& form) {
    // Lock before reading: a row read first could be changed by another writer while this one
    // waits, and the update could then write old values back.
    lock(id);
    auto o = get(id);
    form.apply_to(o);
    o.category_id = nonzero(o.category_id);
    o.type_id = nonzero(o.type_id);
    check_classification(o.category_id, o.type_id, kFormMismatch);
    o.update(db_);
}

std::optional<std::string> OrganizationDetailService::remove(const db::Uuid& id) {
    lock(id);
    const auto o = get(id);
    Organization::remove(db_, id);
    if (!o.logo) return std::nullopt;
    // Asked after the row is gone, as its own reference would otherwise keep the logo in use. The
    // URL goes back to the caller only if nothing else refers to it; the file itself is not
    // touched here.
    auto orphaned = unreferenced_logos(db_, {*o.logo});
    if (orphaned.empty()) return std::nullopt;
    return orphaned.front();
}

// ---------------------------------------------------------------- affiliations

namespace {

// An unknown relationship becomes contact_at instead of an error, unlike check_link_kind() for
// links between organizations.
std::string affiliation_kind(std::string_view text) {
    if (core::from_string<core::RelationshipType>(text)) return std::string(text);
    return std::string(core::to_string(core::RelationshipType::contact_at));
}

}  // namespace

void OrganizationDetailService::add_affiliation(const db::Uuid& org_id, const AffiliationForm& form) {
    std::optional<db::Uuid> person_id;
    // A malformed id is only remembered at this point. The organization is locked further down,
    // and its absence has to be reported first.
    bool malformed = false;
    if (form.person_id && !core::trim_view(*form.person_id).empty()) {
        person_id = db::Uuid::parse(core::trim_view(*form.person_id));
        malformed = !person_id;
    }
    // Persons before the organization: the order every unit takes them in.
    const bool person_found = person_id && !db_.lock_rows("persons", {*person_id}, db::RowLock::key_share).empty();
    // After this the answers come in a fixed order: organization missing, id malformed, person
    // missing, neither person nor name.
    lock(org_id);
    if (malformed) throw core::Invalid("Invalid person ID");
    if (person_id && !person_found) throw core::NotFound("Person not found");
    const auto name = core::trim_to_opt(form.person_name.value_or(""));
    if (!person_id && !name) throw core::Invalid("Either person_id or person_name is required");

    const auto kind = affiliation_kind(form.relationship);
    // The same person or name may appear again under another relationship, but not twice under
    // one. Rows with a name alone need IS NULL in the query, since a comparison with NULL using =
    // never matches in SQL.
    const bool duplicate =
        person_id ? db_.query_one(
                           "SELECT 1 FROM person_organizations WHERE organization_id = ? AND person_id = ? AND "
                           "relationship = ?",
                           {org_id, *person_id, kind})
                        .has_value()
                  : db_.query_one(
                           "SELECT 1 FROM person_organizations WHERE organization_id = ? AND person_id IS NULL "
                           "AND person_name = ? AND relationship = ?",
                           {org_id, *name, kind})
                        .has_value();
    if (duplicate) throw core::Invalid("This affiliation already exists");

    models::PersonOrganization a;
    a.person_id = person_id;
    a.organization_id = org_id;
    a.relationship = kind;
    // The id takes precedence: when both are sent, the typed name is dropped.
    if (!person_id) a.person_name = name;
    a.role = blank_to_null(form.role);
    a.is_current = form.is_current;
    a.insert(db_);
}

namespace {

// Checking the organization as well keeps an affiliation from being changed through another
// organization's id; both cases give the same answer.
models::PersonOrganization affiliation_of(db::Session& db, const db::Uuid& org_id, const db::Uuid& affiliation_id) {
    auto a = models::PersonOrganization::find(db, affiliation_id);
    if (!a || a->organization_id != org_id) throw core::NotFound("Affiliation not found");
    return *a;
}

}  // namespace

void OrganizationDetailService::update_affiliation(const db::Uuid& org_id, const db::Uuid& affiliation_id,
                                                   const AffiliationForm& form) {
    db_.lock_rows("organizations", {org_id});
    auto a = affiliation_of(db_, org_id, affiliation_id);
    const auto kind = affiliation_kind(form.relationship);
    // Runs only when a linked person's relationship changes, and id <> ? keeps the row from
    // matching itself. The person and the typed name are not taken from the form here, so only the
    // relationship can cause a clash.
    if (a.person_id && kind != a.relationship.str() &&
        db_.query_one("SELECT 1 FROM person_organizations WHERE organization_id = ? AND person_id = ? AND "
                      "relationship = ? AND id <> ?",
                      {org_id, *a.person_id, kind, a.id}))
        throw core::Invalid("This affiliation already exists");
    a.relationship = kind;
    a.role = blank_to_null(form.role);
    a.is_current = form.is_current;
    a.update(db_);
}

void OrganizationDetailService::delete_affiliation(const db::Uuid& org_id, const db::Uuid& affiliation_id) {
    db_.lock_rows("organizations", {org_id});
    models::PersonOrganization::remove(db_, affiliation_of(db_, org_id, affiliation_id).id);
}

// ---------------------------------------------------------------- tags

bool OrganizationDetailService::add_tag(const db::Uuid& org_id, const db::Uuid& tag_id) {
    lock(org_id);
    // The key-share lock keeps the tag from being deleted before the link is stored, while other
    // transactions can take the same lock at the same time.
    if (db_.lock_rows("tags", {tag_id}, db::RowLock::key_share).empty()) throw core::NotFound("Tag not found");
    return models::OrganizationTag::attach(db_, org_id, tag_id);
}

bool OrganizationDetailService::remove_tag(const db::Uuid& org_id, const db::Uuid& tag_id) {
    lock(org_id);
    if (db_.lock_rows("tags", {tag_id}, db::RowLock::key_share).empty()) throw core::NotFound("Tag not found");
    return models::OrganizationTag::detach(db_, org_id, tag_id);
}

OrganizationTagWidget OrganizationDetailService::tag_widget(const db::Uuid& org_id) {
    get(org_id);
    auto current = models::Tag::for_organizations(db_, {org_id});
    auto it = current.find(org_id);
    return tag_widget_of(org_id, it != current.end() ? std::move(it->second) : std::vector<models::Tag>{});
}

OrganizationTagWidget OrganizationDetailService::tag_widget_of(const db::Uuid& org_id,
                                                               std::vector<models::Tag> current) {
    OrganizationTagWidget w;
    w.current_tags = std::move(current);
    // The tags of the two organization categories that it does not carry, by name.
    for (const auto& r :
         db_.query("SELECT " + std::string(models::Tag::columns) +
                       " FROM tags WHERE tags.category IN (?, ?) AND NOT EXISTS (SELECT 1 FROM "
                       "organization_tags j WHERE j.tag_id = tags.id AND j.organization_id = ?) "
                       "ORDER BY tags.name, tags.id",
                   {std::string(models::FIRM_CATEGORY), std::string(models::COMPANY_CATEGORY), org_id})) {
        // The query lets in two categories only, so a tag that is not in the firm category belongs
        // to the company list.
        auto tag = models::Tag::from_row(r);
        (tag.category == models::FIRM_CATEGORY ? w.firm_category_tags : w.company_category_tags)
            .push_back(std::move(tag));
    }
    return w;
}

// ---------------------------------------------------------------- links between organizations

namespace {

void check_link_kind(std::string_view kind) {
    if (!core::from_string<core::OrgRelationshipType>(kind)) throw core::Invalid("Invalid relationship type");
}

// Direction counts: a link from A to B does not block one from B to A of the same kind. Passing
// other_than leaves out the link being edited, which would otherwise find itself.
bool link_exists(db::Session& db, const db::Uuid& from, const db::Uuid& to, std::string_view kind,
                 const std::optional<db::Uuid>& other_than = std::nullopt) {
    db::Params params{from, to, std::string(kind)};
    std::string sql =
        "SELECT 1 FROM organization_relationships WHERE from_organization_id = ? AND "
        "to_organization_id = ? AND relationship_type = ?";
    if (other_than) {
        sql += " AND id <> ?";
        params.emplace_back(*other_than);
    }
    return db.query_one(sql, params).has_value();
}

}  // namespace

void OrganizationDetailService::add_link(const db::Uuid& org_id, const OrganizationLinkForm& form) {
    // An id that cannot be parsed is not reported yet; the organization is then locked alone and
    // its absence is reported first.
    const auto target = db::Uuid::parse(core::trim_view(form.target_org_id));
    std::vector<db::Uuid> ids{org_id};
    if (target) ids.push_back(*target);
    const auto locked = db_.lock_rows("organizations", ids);
    auto has = [&](const db::Uuid& id) { return std::find(locked.begin(), locked.end(), id) != locked.end(); };
    if (!has(org_id)) throw core::NotFound("Organization not found");
    if (!target) throw core::Invalid("Invalid target organization ID");
    if (!has(*target)) throw core::NotFound("Target organization not found");
    // With the same id on both sides the earlier tests pass, so this is the line that stops a link
    // to itself.
    if (*target == org_id) throw core::Invalid("Cannot create relationship with self");
    check_link_kind(form.relationship_type);
    if (link_exists(db_, org_id, *target, form.relationship_type))
        throw core::Invalid("This relationship already exists");
    models::OrganizationRelationship l;
    l.from_organization_id = org_id;
    l.to_organization_id = *target;
    l.relationship_type = form.relationship_type;
    l.year = form.year;
    l.notes = blank_to_null(form.notes);
    l.insert(db_);
}

void OrganizationDetailService::update_link(const db::Uuid& org_id, const db::Uuid& link_id,
                                            const OrganizationLinkForm& form) {
    lock(org_id);
    auto l = models::OrganizationRelationship::find(db_, link_id);
    // Only the organization a link starts from edits it.
    if (!l || l->from_organization_id != org_id) throw core::NotFound("Relationship not found");
    check_link_kind(form.relationship_type);
    // The stored target is used, since target_org_id in the form is not read here: an edit changes
    // kind, year and notes, and the link keeps both ends.
    if (link_exists(db_, org_id, l->to_organization_id, form.relationship_type, l->id))
        throw core::Invalid("This relationship already exists");
    l->relationship_type = form.relationship_type;
    l->year = form.year;
    l->notes = blank_to_null(form.notes);
    l->update(db_);
}

void OrganizationDetailService::delete_link(const db::Uuid& org_id, const db::Uuid& link_id) {
    lock(org_id);
    auto l = models::OrganizationRelationship::find(db_, link_id);
    if (!l || (l->from_organization_id != org_id && l->to_organization_id != org_id))
        throw core::NotFound("Relationship not found");
    models::OrganizationRelationship::remove(db_, link_id);
}

// ---------------------------------------------------------------- logos

std::string OrganizationDetailService::store_logo(const db::Uuid& org_id, const ImageUploadRules& rules,
                                                  std::string_view file_name, std::string_view content,
                                                  const core::Uploads& uploads, bool named_by_id) {
    lock(org_id);
    auto o = get(org_id);
    // The file is checked before anything is stored. With named_by_id the limits come from
    // api_logo_rules() inside check_api_logo(), and the rules argument only supplies the kind
    // passed to store().
    const std::string ext =
        named_by_id ? check_api_logo(file_name, content.size()) : check_image_upload(rules, file_name, content.size());
    std::string name;
    // A name made from the organization id repeats at the next upload with the same extension. The
    // other branch makes a new random name each time: a UUID of 36 characters without its 4
    // hyphens, 32 in all, plus the extension.
    if (named_by_id) {
        name = org_id.str() + ext;
    } else {
        name = db::Uuid::new_v4().str();
        std::erase(name, '-');
        name += ext;
    }
    const auto old = o.logo;
    // The callback gets the new URL, writes it to the row and commits, along with any other
    // pending change in the session. The commit also ends the row lock taken above.
    return uploads.store(rules.kind, name, content, old, [&](const std::string& url) {
        o.logo = url;
        o.update(db_);
        db_.commit();
    });
}

void OrganizationDetailService::delete_logo(const db::Uuid& org_id, std::string_view folder,
                                            const core::Uploads& uploads) {
    lock(org_id);
    auto o = get(org_id);
    const auto old = o.logo;
    if (old) {
        o.logo.reset();
        o.update(db_);
    }
    // Commit before touching the file: if the commit fails, the row still points to a logo that
    // exists. It runs even when there was no logo, which ends the lock.
    db_.commit();
    // One URL goes in, so a list of one coming back means nothing refers to it any more. A logo
    // still used elsewhere keeps its file.
    if (old && unreferenced_logos(db_, {*old}).size() == 1) uploads.remove(folder, *old);
}

// ---------------------------------------------------------------- sections

void OrganizationDetailService::save_text(const db::Uuid& org_id, std::string_view column,
                                          const std::optional<std::string>& value) {
    lock(org_id);
    auto o = get(org_id);
    // Only these two columns are allowed; another name is a mistake in the calling code, hence
    // logic_error, and it is thrown before the update.
    if (column == "description")
        o.description = value;
    else if (column == "notes")
        o.notes = value;
    else
        throw std::logic_error("not a text section: " + std::string(column));
    o.update(db_);
}

void OrganizationDetailService::save_links(const db::Uuid& org_id, const std::optional<std::string>& website,
                                           const std::optional<std::string>& crunchbase) {
    lock(org_id);
    auto o = get(org_id);
    // Blank text clears the field; other text is passed to normalize_website_url() as typed. Both
    // fields are overwritten on each call, so an omitted one is cleared.
    auto completed = [](const std::optional<std::string>& url) -> std::optional<std::string> {
        if (!blank_to_null(url)) return std::nullopt;
        return normalize_website_url(*url);
    };
    o.website = completed(website);
    o.crunchbase = completed(crunchbase);
    o.update(db_);
}

void OrganizationDetailService::save_investment_profile(const db::Uuid& org_id, const InvestmentProfileForm& form) {
    lock(org_id);
    auto o = get(org_id);
    // An empty selection is stored as null, not as an empty text, also when it held blank codes
    // only.
    auto codes = [](const std::vector<std::string>& v) -> std::optional<std::string> {
        auto joined = join_codes(v);
        if (joined.empty()) return std::nullopt;
        return joined;
    };
    o.investment_stages = codes(form.investment_stages);
    o.investment_sectors = codes(form.investment_sectors);
    o.check_size_min = nonzero(form.check_size_min);
    o.check_size_max = nonzero(form.check_size_max);
    o.fund_size = nonzero(form.fund_size);
    o.current_fund_year = nonzero(form.current_fund_year);
    o.geographic_focus = core::trim_opt(form.geographic_focus);
    o.current_fund_name = core::trim_opt(form.current_fund_name);
    o.update(db_);
}

void OrganizationDetailService::save_relationship_status(const db::Uuid& org_id, const RelationshipStatusForm& form) {
    std::vector<db::Uuid> persons;
    for (const auto& id : {form.primary_contact_id, form.intro_available_via_id})
        if (id) persons.push_back(*id);
    // The same person may fill both fields. Without this step the two ids would be compared with a
    // single locked row below and end in a false NotFound; with it, 1 is compared with 1.
    persons = db::distinct(std::move(persons));
    const auto found = db_.lock_rows("persons", persons, db::RowLock::key_share);
    // Locked after the persons to keep the common order, so that two transactions do not end up
    // waiting for each other. The person test follows, so a missing organization is reported
    // first.
    lock(org_id);
    if (found.size() != persons.size()) throw core::NotFound("Person not found");

    auto existing = models::OrganizationRelationshipStatus::for_organization(db_, org_id);
    // Starts from the stored row or a blank one, so fields that are not assigned below keep their
    // values.
    models::OrganizationRelationshipStatus s = existing.value_or(models::OrganizationRelationshipStatus{});
    s.organization_id = org_id;
    s.primary_contact_id = form.primary_contact_id;
    s.intro_available_via_id = form.intro_available_via_id;
    // A new row keeps the column default when no warmth is sent.
    if (form.relationship_warmth || existing) s.relationship_warmth = form.relationship_warmth;
    s.next_followup_date = form.next_followup_date;
    s.notes = core::trim_opt(form.notes);
    // The existing row was looked up under the organization lock, so two callers cannot both find
    // none and both insert.
    if (existing)
        s.update(db_);
    else
        s.insert(db_);
}

void OrganizationDetailService::save_classification(const db::Uuid& org_id, std::optional<long long> category_id,
                                                    std::optional<long long> type_id) {
    lock(org_id);
    auto o = get(org_id);
    // Null for both removes the classification. A type alone is accepted if it exists, and the
    // category then stays empty.
    category_id = nonzero(category_id);
    type_id = nonzero(type_id);
    check_classification(category_id, type_id, "Type does not belong to selected category");
    o.category_id = category_id;
    o.type_id = type_id;
    o.update(db_);
}

models::OrganizationOffice OrganizationDetailService::add_office(const db::Uuid& org_id, const OfficeForm& form) {
    lock(org_id);
    get(org_id);
    // Clears the flag of the present headquarters before the insert, so that the new office is the
    // only one to carry it.
    if (form.is_headquarters)
        db_.exec("UPDATE organization_offices SET is_headquarters = ? WHERE organization_id = ? AND is_headquarters",
                 {false, org_id});
    models::OrganizationOffice office;
    office.organization_id = org_id;
    office.city = core::trim(form.city);
    office.state = core::trim_opt(form.state);
    office.country = core::trim_opt(form.country);
    office.address = core::trim_opt(form.address);
    if (form.office_type) office.office_type = *form.office_type;
    office.is_headquarters = form.is_headquarters;
    office.insert(db_);
    return office;
}

void OrganizationDetailService::delete_office(const db::Uuid& org_id, const db::Uuid& office_id) {
    // Both ids stand in the condition, so an office of another organization is not deleted and
    // counts as not found.
    if (db_.exec("DELETE FROM organization_offices WHERE id = ? AND organization_id = ?", {office_id, org_id}) == 0)
        throw core::NotFound("Office not found");
}

// ---------------------------------------------------------------- JSON API

std::vector<models::OrganizationOffice> OrganizationDetailService::offices(const db::Uuid& org_id) {
    get(org_id);
    std::vector<models::OrganizationOffice> out;
    // Headquarters first, as true sorts after false and the order is descending; then by city,
    // with offices without one last. Creation time and id settle ties, so equal cities do not
    // change places between reads.
    for (const auto& r : db_.query(std::string(models::OrganizationOffice::select_sql) +
                                       " WHERE t.organization_id = ? ORDER BY t.is_headquarters DESC, t.city ASC "
                                       "NULLS LAST, t.created_at, t.id",
                                   {org_id}))
        out.push_back(models::OrganizationOffice::from_row(r));
    return out;
}

models::OrganizationOffice OrganizationDetailService::update_office(const db::Uuid& org_id, const db::Uuid& office_id,
                                                                    const db::Input<models::OrganizationOffice>& body) {
    db_.lock_rows("organizations", {org_id});
    auto office = models::OrganizationOffice::find(db_, office_id);
    if (!office || office->organization_id != org_id) throw core::NotFound("Office not found");
    // Only an explicit true takes the flag from the other offices; absent, null or false leaves
    // them alone. The office itself is excluded and gets its value from the body below.
    if (body.has("is_headquarters") && !body.is_null("is_headquarters") && body.values.is_headquarters)
        db_.exec(
            "UPDATE organization_offices SET is_headquarters = ? WHERE organization_id = ? AND id <> ? AND "
            "is_headquarters",
            {false, org_id, office_id});
    body.apply_to(*office, db::Input<models::OrganizationOffice>::Nulls::store);
    office->update(db_);
    return *models::OrganizationOffice::find(db_, office_id);
}

std::optional<models::OrganizationRelationshipStatus> OrganizationDetailService::relationship_status(
    const db::Uuid& org_id) {
    get(org_id);
    return models::OrganizationRelationshipStatus::for_organization(db_, org_id);
}

models::OrganizationRelationshipStatus OrganizationDetailService::put_relationship_status(
    const db::Uuid& org_id, const db::Input<models::OrganizationRelationshipStatus>& body) {
    // Only fields present in the body are collected, so a person already stored in a field that
    // was not sent is not checked again.
    std::vector<std::optional<db::Uuid>> persons;
    if (body.has("primary_contact_id")) persons.push_back(body.values.primary_contact_id);
    if (body.has("intro_available_via_id")) persons.push_back(body.values.intro_available_via_id);
    // Persons before the organization; the organization's answer comes first.
    std::vector<db::Uuid> wanted;
    for (const auto& p : persons)
        if (p) wanted.push_back(*p);
    wanted = db::distinct(std::move(wanted));
    const auto found = db_.lock_rows("persons", wanted, db::RowLock::key_share);
    lock(org_id);
    if (found.size() != wanted.size()) throw core::NotFound("Person not found");

    auto existing = models::OrganizationRelationshipStatus::for_organization(db_, org_id);
    auto s = existing.value_or(models::OrganizationRelationshipStatus{});
    s.organization_id = org_id;
    body.apply_to(s, db::Input<models::OrganizationRelationshipStatus>::Nulls::store);
    if (existing)
        s.update(db_);
    else
        s.insert(db_);
    return *models::OrganizationRelationshipStatus::for_organization(db_, org_id);
}

OrganizationDetailService get_organization_detail_service(db::Session& db) { return OrganizationDetailService(db); }

}  // namespace qv::services
