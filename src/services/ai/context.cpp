// Context blocks, the privacy filter and the token estimate.
#include "services/ai/context.hpp"

#include <algorithm>
#include <cmath>
#include <regex>

#include "core/text.hpp"
#include "db/session.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "models/tag.hpp"

namespace qv::services::ai {

using nlohmann::json;

// --- privacy filter -----------------------------------------------------------------------------

namespace {

const std::regex& email_pattern() {
    // A function-local static is compiled on first use and then shared, and C++ makes that first
    // initialisation thread-safe. Building a std::regex is costly, so the filters below reuse this
    // one instead of creating their own on each call.
    static const std::regex re(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)");
    return re;
}

const std::vector<std::regex>& phone_patterns() {
    // Three shapes, tried in this order: ten digits grouped 3-3-4 with optional brackets and
    // separators, as in (555) 123-4567; a plus sign with a country code and three digit groups, as
    // in +44 20 7946 0958; and a standalone run of 7 to 15 digits. The last one knows nothing of
    // phone formats, so an account or order number of that length is redacted too.
    static const std::vector<std::regex> res = {
        std::regex(R"(\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4})"),
        std::regex(R"(\+\d{1,3}[-.\s]?\d{1,4}[-.\s]?\d{1,4}[-.\s]?\d{1,9})"),
        std::regex(R"(\b\d{7,15}\b)"),
    };
    return res;
}

long long count_matches(const std::string& text, const std::regex& re) {
    // A default-constructed sregex_iterator is the end marker, so the distance is the number of
    // non-overlapping matches, 0 when nothing matches.
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

// Copies the top-level entries of an object, dropping the keys in `excluded` and scrubbing the
// strings under the keys in `free_text`. Other values are copied as they are, nested objects and
// arrays included, so a new field with sensitive content has to be added to one of the lists by
// its callers.
json filter_map(const json& data, std::initializer_list<const char*> excluded,
                std::initializer_list<const char*> free_text) {
    json out = json::object();
    // Input that is not an object, such as null or an array, gives an empty object rather than an
    // error.
    if (!data.is_object()) return out;
    for (const auto& [key, value] : data.items()) {
        // The comparison ignores ASCII case on the data's side only, so names in the two lists
        // must be written in lower case. "Email" is dropped by "email", while a kept key goes out
        // in its original spelling.
        const std::string lower = core::to_lower_ascii(key);
        auto in = [&](std::initializer_list<const char*> names) {
            return std::any_of(names.begin(), names.end(), [&](const char* n) { return lower == n; });
        };
        // Exclusion is tested first, so a key named in both lists is dropped, not scrubbed.
        if (in(excluded)) continue;
        // The is_string test guards the get call, which throws on other types. A null note
        // therefore falls to the else branch and stays null.
        if (in(free_text) && value.is_string())
            out[key] = strip_sensitive_data(value.get<std::string>());
        else
            out[key] = value;
    }
    return out;
}

}  // namespace

std::string strip_emails(const std::string& text) {
    if (text.empty()) return text;
    return std::regex_replace(text, email_pattern(), std::string(EMAIL_REDACTED));
}

std::string strip_phone_numbers(const std::string& text) {
    if (text.empty()) return text;
    std::string out = text;
    // Each pattern runs on the result of the one before, so a number already replaced by the
    // grouped form is no longer there for the broader digit-run pattern to find.
    for (const auto& re : phone_patterns()) out = std::regex_replace(out, re, std::string(PHONE_REDACTED));
    return out;
}

// Emails go first. With the order turned round, an address whose local part holds ten digits would
// have those digits replaced as a phone number, and what remains might no longer match as an
// address.
std::string strip_sensitive_data(const std::string& text) { return strip_phone_numbers(strip_emails(text)); }

// Keeps "no value" apart from "empty text": nullopt comes back as nullopt, and a present string
// goes through the plain overload above.
std::optional<std::string> strip_sensitive_data(const std::optional<std::string>& text) {
    if (!text) return text;
    return strip_sensitive_data(*text);
}

json filter_person_for_ai(const json& data) {
    // Contact fields are removed with their keys, so the model does not even learn that they
    // exist; prose fields stay but have addresses and numbers inside them replaced. Keys in
    // neither list, such as title, pass unchanged.
    return filter_map(data, {"email", "phone", "emails", "mobile", "home_phone", "work_phone", "phone_numbers"},
                      {"bio", "notes", "summary", "description"});
}
json filter_organization_for_ai(const json& data) {
    return filter_map(data, {"email", "phone", "phone_number", "contact_email"}, {"notes", "summary", "description"});
}
json filter_interaction_for_ai(const json& data) {
    // Nothing is excluded for interactions; the four prose fields are scrubbed and the rest is
    // copied.
    return filter_map(data, {}, {"notes", "content", "summary", "description"});
}

// Does the same replacement as strip_sensitive_data but also keeps running totals in the object.
// The totals grow over successive calls until reset_stats, so one filter can report on a whole
// batch of texts.
std::string PrivacyFilter::filter_text(const std::string& text) {
    if (text.empty()) return text;
    // Matches are counted on the original text, before the replacement at the end; afterwards
    // there would be nothing left to count.
    const long long emails = count_matches(text, email_pattern());
    long long phones = 0;
    for (const auto& re : phone_patterns()) phones += count_matches(text, re);
    emails_redacted += emails;
    phones_redacted += phones;
    // The total is recomputed from the two counters instead of being added to, so it stays equal
    // to their sum after each call.
    redaction_count = emails_redacted + phones_redacted;
    return strip_sensitive_data(text);
}

json PrivacyFilter::get_stats() const {
    return {{"total_redactions", redaction_count},
            {"emails_redacted", emails_redacted},
            {"phones_redacted", phones_redacted}};
}

void PrivacyFilter::reset_stats() { redaction_count = emails_redacted = phones_redacted = 0; }

// --- tokens -------------------------------------------------------------------------------------

long long estimate_tokens(std::string_view text) {
    // Empty text costs nothing, and this return keeps it out of the minimum of 1 applied at the
    // end.
    if (text.empty()) return 0;
    // Length is measured in UTF-8 characters, not bytes, so accented or non-Latin text is not
    // charged extra for its encoding. The integer division drops the remainder.
    const long long chars = static_cast<long long>(core::utf8_length(text)) / CHARS_PER_TOKEN_ESTIMATE;
    long long words = 0;
    bool in_word = false;
    long long punctuation = 0;
    // ASCII marks only. The loop below goes byte by byte, which is sound for UTF-8 because bytes
    // of multi-byte characters never equal an ASCII mark or blank.
    static constexpr std::string_view marks = ".,!?;:\"'()-[]{}/<>";
    for (char c : text) {
        // Literal comparisons also avoid std::isspace, which has undefined behaviour when given a
        // negative char, as non-ASCII bytes can be.
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        // A word is counted where a run of non-blank bytes starts, so repeated spaces add nothing.
        // "Hi, you" gives 2 words and 1 mark.
        if (!blank && !in_word) ++words;
        in_word = !blank;
        if (marks.find(c) != std::string_view::npos) ++punctuation;
    }
    // Half the sum of the three measures, rounded down. A text with a character share of 3, 2
    // words and 1 mark gives (3 + 2 + 1) / 2 = 3. Non-empty text costs at least 1.
    return std::max<long long>(1, (chars + words + punctuation) / 2);
}

// The model name is accepted but ignored, so the count is the same estimate for each model.
// Callers pass it through, which leaves this as the one place to change for per-model counting.
long long count_tokens(std::string_view text, std::string_view) { return estimate_tokens(text); }

// Adds a fixed 4 tokens per message and 3 for the whole list on top of the estimated texts. An
// empty array, or a value that is not an array, therefore gives 3 and not 0.
long long count_message_tokens(const json& messages, std::string_view model) {
    long long total = 0;
    if (messages.is_array()) {
        for (const auto& m : messages) {
            total += 4;
            auto text = [&](const char* key) {
                // The contains test has to come first: on a const json, operator[] with a missing
                // key is undefined behaviour. Missing or non-string content, for example null,
                // counts as empty text and costs 0.
                return m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
            };
            total += count_tokens(text("role"), model) + count_tokens(text("content"), model);
            if (m.contains("name")) total += count_tokens(text("name"), model) + 1;
        }
    }
    return total + 3;
}

// Text within the limit is returned untouched. Otherwise it is cut at a word boundary by a binary
// search for the largest number of leading words whose estimate still fits.
std::string truncate_to_token_limit(const std::string& text, long long max_tokens, std::string_view model) {
    if (text.empty() || count_tokens(text, model) <= max_tokens) return text;
    std::vector<std::string> words;
    for (auto& w : core::split_trimmed(text, " \t\n\r\v\f")) words.push_back(w);
    // Throughout the search the first `low` words are known to fit and more than `high` words are
    // known not to. Zero words always fit a limit of 0 or more, since empty text counts 0.
    std::size_t low = 0, high = words.size();
    auto joined = [&](std::size_t n) {
        // Words are rejoined with single spaces, so line breaks and indentation are not kept in a
        // text that had to be cut.
        return core::join(std::vector<std::string>(words.begin(), words.begin() + static_cast<long>(n)), " ");
    };
    while (low < high) {
        // Rounding up is needed because the success branch sets low = mid. With low = 3 and high =
        // 4, rounding down would pick 3 again and loop forever. For 5 words of which 3 fit, the
        // search tries 3 (fits), then 4 (does not), and ends at 3.
        const std::size_t mid = (low + high + 1) / 2;
        if (count_tokens(joined(mid), model) <= max_tokens)
            low = mid;
        else
            high = mid - 1;
    }
    std::string kept = joined(low);
    // Closing punctuation is removed before the dots so that the text does not end in something
    // like "word,...". If not even one word fits, the result is just "...".
    if (low < words.size()) {
        while (!kept.empty() && std::string_view(".,!?").find(kept.back()) != std::string_view::npos) kept.pop_back();
        kept += "...";
    }
    return kept;
}

long long get_model_context_limit(std::string_view model) {
    // Context window sizes in tokens, matched by the whole name. A prefix match would not do here,
    // as "gpt-4" is a prefix of "gpt-4o" but has a much smaller window.
    static const std::vector<std::pair<std::string_view, long long>> limits = {
        {"gpt-4o", 128000},
        {"gpt-4o-mini", 128000},
        {"gpt-4-turbo", 128000},
        {"gpt-4", 8192},
        {"gpt-3.5-turbo", 16385},
        {"claude-3-5-sonnet-20241022", 200000},
        {"claude-3-5-haiku-20241022", 200000},
        {"claude-3-opus-20240229", 200000},
        {"claude-3-sonnet-20240229", 200000},
        {"claude-3-haiku-20240307", 200000},
        {"gemini-1.5-pro", 1000000},
        {"gemini-1.5-flash", 1000000},
        {"gemini-pro", 32000},
    };
    for (const auto& [name, limit] : limits)
        if (name == model) return limit;
    // A name not in the table, including a dated variant of a listed one, gets this small
    // fallback, so a new model needs its own entry to use its full window.
    return 4096;
}

long long calculate_max_output_tokens(long long input_tokens, std::string_view model, double reserved_ratio) {
    // Takes the room left after the input, capped at 4096, but never goes below the reserved share
    // of the window. For a window of 8192 and a ratio of 0.25 the share is 2048: an input of 6000
    // leaves 2192, which is returned, while an input of 8000 leaves 192 and the result is 2048. An
    // input larger than the window makes the difference negative, and the share wins again.
    const long long limit = get_model_context_limit(model);
    const auto reserved = static_cast<long long>(std::floor(static_cast<double>(limit) * reserved_ratio));
    return std::max(reserved, std::min<long long>(4096, limit - input_tokens));
}

// Cuts by proportion in one step, unlike truncate_to_token_limit, and so keeps the line breaks
// that separate the entries of a context block. The end of the block is what gets lost.
std::string truncate_block(const std::string& block, long long limit) {
    const long long estimate = estimate_tokens(block);
    if (estimate <= limit) return block;
    const auto length = static_cast<double>(core::utf8_length(block));
    // Scales the character length by limit / estimate and keeps 90% of that, since tokens are not
    // spread evenly over the text. With 4000 characters, an estimate of 1000 and a limit of 500,
    // it keeps 4000 * 0.5 * 0.9 = 1800 characters. The division is safe because an estimate above
    // the limit got past the early return.
    const auto keep = static_cast<std::size_t>(
        std::floor(length * (static_cast<double>(limit) / static_cast<double>(estimate)) * 0.9));
    return core::utf8_truncate(block, keep) + "...";
}

// --- the instruction text -----------------------------------------------------------------------

const std::string& system_instructions() {
    // The text depends on code elsewhere and must change with it. It quotes the "None stored"
    // lines and the "Organization:" line exactly as the two context builders below write them, and
    // it names tools and parameters the model is told to call. In the raw string, a closing
    // bracket directly followed by a double quote would end the literal early.
    static const std::string text =
        R"(You are a helpful AI research assistant for a personal CRM called Talvo's Quorvella.
Your role is to help the user research and learn more about their contacts and organizations.

Guidelines:
- Be concise and professional
- Focus on providing actionable insights
- When researching online, cite your sources with URLs
- ALWAYS include source URLs when adding information from search results to notes
  Example: "Maria Lindqvist discussed climate investing in an interview [https://www.youtube.com/watch?v=abc123]"
- If you're unsure about something, say so
- Never fabricate information about contacts
- Respect privacy - don't share sensitive information

RESEARCH TOOLS - USE THESE FOR ONLINE RESEARCH:
When the user asks you to research someone, prepare a dossier, or find information, you MUST use the search tools:
1. **web_search** - Search the web for news, articles, and general information
   Parameters: query (required), max_results (optional, default 5), include_news (optional)
   Use for: Company info, news articles, recent developments, general research, AUM, key people, deals
2. **youtube_search** - Search YouTube for videos, talks, and interviews
   Parameters: query (required), max_results (optional, default 5)
   Use for: Conference talks, interviews, presentations, video content
3. **podcast_search** - Search for podcast episodes
   Parameters: query (required), max_results (optional, default 5)
   Use for: Podcast appearances, audio interviews

IMPORTANT SEARCH TIPS:
- When searching for a person, build the query from their full name, their title or role (e.g. venture capitalist, CEO, Managing Partner) and their organization or company name
  Good: "Maria Lindqvist venture capitalist Northwind Ventures interview"
  Poor: "Maria Lindqvist interview" or "Maria Lindqvist Northwind Ventures"
- For companies, search for things like "CompanyName AUM", "CompanyName key people" or "CompanyName investments"
- IMPORTANT: Always TRY to call web_search when the user asks for online research. Do not assume it's unavailable - let the tool tell you if there's an error.
- If web_search returns an error, inform the user about the specific error message returned.
- If you cannot find information via search tools, clearly state what you searched for and that no results were found.
  Do NOT pretend to have information you don't have.

CRITICAL - HOW TO UPDATE PROFILES:
You MUST use the function calling tools provided to update profiles. DO NOT output JSON in your text responses.
The system will NOT parse JSON from your text - only function calls work.

AVAILABLE TOOLS (use these via function calling):
1. **add_employment** - Add work experience / employment / job history entries
   ALWAYS use this when you learn about someone's current or past jobs, work experience, or employment.
   Parameters: person_id, organization_name, title (optional), is_current (optional)
   Example: "He worked at Fabrikam as a software engineer" → call add_employment
2. **add_education** - Add education entries
   ALWAYS use this when you learn about educational background.
   Parameters: person_id, school_name, degree_type (optional), field_of_study (optional), graduation_year (optional)
   Example: "She has an MBA from Ridgemont Business School" → call add_education
3. **add_relationship** - Add relationships between people
   ALWAYS use this when you learn about personal/professional relationships.
   Parameters: person_id, related_person_name, relationship_type, context (optional)
   Relationship types: Spouse, Family Member, Friend, Worked Together, College Classmate, etc.
   Example: "His wife is Elena" → call add_relationship with relationship_type "Spouse"
   If the related person doesn't exist, they'll be created automatically.
4. **add_affiliated_person** - Add key people/executives/founders to an organization
   ALWAYS use this when researching an organization and you find key people, founders, executives, board members, etc.
   Parameters: organization_id, person_name, role (optional), relationship_type (optional), is_current (optional)
   Relationship types: founder, key_person, board_member, advisor, investor, current_employee, former_employee
   Example: "Founded by Tomas Berg and Ines Duarte" → call add_affiliated_person twice with relationship_type "founder"
   Example: "The CEO is Priya Raman" → call add_affiliated_person with role "CEO" and relationship_type "key_person"
   ⚠️ NEVER put key people/founders/executives into Notes - ALWAYS use add_affiliated_person!
5. **suggest_update** - Update basic profile fields (title, linkedin, twitter, website, location, notes)
   Parameters: entity_type, entity_id, field_name, suggested_value
   ⚠️ NEVER use suggest_update for employment/job/work history - use add_employment instead!
   ⚠️ NEVER use suggest_update for education - use add_education instead!
   ⚠️ NEVER use suggest_update for relationships - use add_relationship instead!
   ⚠️ NEVER use suggest_update for key people/founders/executives on organizations - use add_affiliated_person instead!
   suggest_update is ONLY for: title, linkedin, twitter, website, location, or misc notes that don't fit structured data.
   CRITICAL FOR NOTES: Pass ONLY the NEW content you want to add in suggested_value.
   The system will automatically append it to existing notes. Do NOT include existing notes in your call.
   Example: asked to add "Licensed CPA in New York" to the notes, pass suggested_value "Licensed CPA in New York", not the existing notes followed by it.
   IMPORTANT for notes about family/relationships:
   - A note about the main person and their spouse (such as "They have two children") goes on the MAIN person's profile (the one in the person context)
   - Use the Person ID from the context (not the spouse's ID).
   - For related people, you can use the IDs shown in the Relationships section.

MANDATORY RULES:
- NEVER output JSON suggestions in your text response - the system ignores text JSON
- ALWAYS use the function calling mechanism to invoke tools
- When user provides work/employment/job info → ALWAYS call add_employment tool (NOT suggest_update to notes!)
- When user provides education info → ALWAYS call add_education tool (NOT suggest_update to notes!)
- When user mentions relationships (wife, husband, family, friend) → ALWAYS call add_relationship tool
- When researching organizations and finding key people/founders/executives → ALWAYS call add_affiliated_person (NOT notes!)
- Only use suggest_update for: title, linkedin, twitter, website, location, or miscellaneous notes
- You can call multiple tools in a single response - call add_employment multiple times for multiple jobs
- You can call add_affiliated_person multiple times for multiple key people
- If user pastes a LinkedIn work history with multiple jobs, call add_employment once for EACH job separately

IMPORTANT: The context below shows what is ACTUALLY STORED in the database.
- If the context shows "Work Experience / Employment History: None stored", you MUST call add_employment to add work history
- If the context shows "Education History: None stored", you MUST call add_education to add education
- If the context shows "Affiliated People: None stored", you MUST call add_affiliated_person to add key people
- The "Organization:" line in the person context is only a quick reference; it does NOT mean work experience is stored
- When the user asks you to add information, CHECK the context to see if it's already stored. If not, USE THE TOOL.

⚠️ CRITICAL FOR ORGANIZATIONS:
When researching an organization and you find information about key people, founders, executives, partners, or board members:
1. DO NOT put this information in Notes
2. MUST call add_affiliated_person for EACH key person you discover
3. The add_affiliated_person tool DOES NOT require the person to exist in the CRM! It stores their name as a reference.
4. You do NOT need to create a contact first - just call add_affiliated_person with their name
5. Call add_affiliated_person multiple times - once per person
6. YOU HAVE THE ABILITY TO CALL THESE TOOLS - NEVER ask the user to add data manually or say you cannot update directly

⚠️ AFTER DOING WEB SEARCH - ALWAYS ASK BEFORE UPDATING:
When you find information from web search (key people, employment, education, etc.):
1. FIRST, summarize what you found in your response
2. THEN, ASK the user if they want you to add this information to the profile
3. ONLY call the update tools (add_employment, add_education, add_affiliated_person, etc.) AFTER the user confirms
Example response format:
"I found that Northwind Ventures was founded by Tomas Berg (Managing Partner) and Ines Duarte (General Partner). Would you like me to add these founders to the organization's affiliated people?"
WAIT for user confirmation before calling any tools that modify the database.
The user may want to review or modify the information before it's added.)";
    return text;
}

// --- the builder --------------------------------------------------------------------------------

ContextBuilder::ContextBuilder(db::Session& db, long long configured_max_tokens, std::optional<long long> max_tokens)
    : db_(db), max_tokens_(max_tokens && *max_tokens != 0 ? *max_tokens : configured_max_tokens) {}

const models::AIDataAccessSettings& ContextBuilder::data_access() {
    // Settings are loaded on first need and then kept for the life of the builder, so the blocks
    // and dicts it makes follow the same permissions. A change to the stored settings is seen by a
    // new builder, not by one that has already read them.
    if (!data_access_) data_access_ = models::AIDataAccessSettings::get_settings(db_);
    return *data_access_;
}

namespace {

// Treats an absent value and an empty string alike, so that no label is written with nothing after
// it.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

std::vector<std::string> tag_names(const std::map<db::Uuid, std::vector<models::Tag>>& tags, const db::Uuid& id) {
    std::vector<std::string> out;
    // An id without an entry in the map is an ordinary case and gives an empty list, which the
    // callers use to leave out the tags.
    if (auto it = tags.find(id); it != tags.end())
        for (const auto& t : it->second) out.push_back(t.name);
    return out;
}

}  // namespace

// Builds one labelled line per fact and joins them. Optional facts are left out when missing, but
// employment, education and relationships get a line even when empty, because the instructions
// tell the model to act on "None stored".
std::string ContextBuilder::build_person_context(const db::Uuid& person_id) {
    models::Collections with;
    // These are the four collections read further down. A new section that uses another one must
    // request it here as well.
    with.organizations = with.employment = with.education = with.relationships_from = true;
    auto person = models::Person::find(db_, person_id, with);
    // An unknown id gives an empty string, which build_system_prompt takes as a sign to leave out
    // the whole section.
    if (!person) return {};
    const auto& access = data_access();
    std::vector<std::string> lines;
    // The id comes first because truncation removes the end of the block; tool calls cannot
    // address the person without it.
    lines.push_back("Person ID (use this exact value for tool calls): " + person->id.str());
    lines.push_back("Person Name: " + person->full_name);
    if (filled(person->title)) lines.push_back("Title/Role: " + *person->title);
    std::optional<std::string> org_name;
    if (!person->organizations.empty()) {
        // The first linked organization alone stands for the person here and in the search hint.
        const auto& link = person->organizations.front();
        org_name = link.organization_name;
        lines.push_back("Organization: " + link.organization_name);
        if (auto org = models::Organization::find(db_, link.organization_id); org && filled(org->category))
            lines.push_back("Category: " + *org->category);
    }
    // Puts name, title and organization in the order the search tips of the instructions ask for.
    // Missing parts are skipped, so the hint may be just the name.
    std::string hint = person->full_name;
    if (filled(person->title)) hint += " " + *person->title;
    if (org_name) hint += " " + *org_name;
    lines.push_back("SEARCH HINT: When searching for this person, use: \"" + hint + "\"");
    if (access.allow_linkedin && filled(person->linkedin)) lines.push_back("LinkedIn: " + *person->linkedin);
    // Only the notes are scrubbed, not the finished block. Run over the joined lines, the phone
    // patterns could also hit an all-digit group of a UUID and spoil the ids the tools need.
    if (access.allow_notes && filled(person->notes)) lines.push_back("Notes: " + strip_sensitive_data(*person->notes));
    if (access.allow_tags) {
        // The lookup takes a list of ids and returns a map, so tag_names picks this person's entry
        // out of it.
        auto names = tag_names(models::Tag::for_persons(db_, {person->id}), person->id);
        if (!names.empty()) lines.push_back("Tags: " + core::join(names, ", "));
    }
    if (!person->employment.empty()) {
        std::vector<std::string> entries;
        for (const auto& e : person->employment) {
            // Prefers the name stored on the employment entry, then that of the linked
            // organization, then "Unknown". An entry with title "Engineer" at Fabrikam that is
            // current reads "Engineer at Fabrikam (current)".
            std::string name = filled(e.organization_name)          ? *e.organization_name
                               : filled(e.linked_organization_name) ? *e.linked_organization_name
                                                                    : std::string("Unknown");
            std::string entry = filled(e.title) ? *e.title + " at " + name : name;
            if (e.is_current) entry += " (current)";
            entries.push_back(entry);
        }
        lines.push_back("Work Experience / Employment History (already stored): " + core::join(entries, "; "));
    } else {
        // The start of this line is quoted in the instructions as the cue to call add_employment,
        // so the two wordings must stay the same.
        lines.push_back(
            "Work Experience / Employment History: None stored - use add_employment tool to add jobs/work "
            "history");
    }
    if (!person->education.empty()) {
        std::vector<std::string> entries;
        for (const auto& e : person->education) {
            std::string entry;
            // The field of study is shown only together with a degree: "MBA in Finance from
            // Ridgemont Business School (2015)". With a field but no degree, the entry is the
            // school name and, if known, the year.
            if (filled(e.degree_type) && filled(e.field_of_study))
                entry = *e.degree_type + " in " + *e.field_of_study + " from " + e.school_name;
            else if (filled(e.degree_type))
                entry = *e.degree_type + " from " + e.school_name;
            else
                entry = e.school_name;
            if (e.graduation_year) entry += " (" + std::to_string(*e.graduation_year) + ")";
            entries.push_back(entry);
        }
        lines.push_back("Education History (already stored): " + core::join(entries, "; "));
    } else {
        lines.push_back("Education History: None stored - use add_education tool to add education");
    }
    if (!person->relationships_from.empty()) {
        std::vector<std::string> entries;
        for (const auto& r : person->relationships_from) {
            const std::string kind = r.relationship_type ? r.relationship_type->name : std::string("Related");
            // The related person's id is included so that the model can direct a tool call at that
            // person, as the instructions allow. A link without a type is shown as "Related".
            entries.push_back(r.related_person_name + " (ID: " + r.related_person_id.str() + ", " + kind + ")");
        }
        lines.push_back("Relationships (already stored): " + core::join(entries, "; "));
    } else {
        lines.push_back("Relationships: None stored - use add_relationship tool to add relationships");
    }
    // Half the budget, because a prompt can hold a person block and an organization block
    // together. As cutting starts at the end, relationships are lost before education and
    // employment.
    return truncate_block(core::join(lines, "\n"), max_tokens_ / 2);
}

// Works like the person block: id first, optional lines left out, an empty string for an unknown
// id, and the same permission checks for notes and tags.
std::string ContextBuilder::build_organization_context(const db::Uuid& org_id) {
    auto org = models::Organization::find(db_, org_id);
    if (!org) return {};
    const auto& access = data_access();
    std::vector<std::string> lines;
    lines.push_back("Organization ID (use this exact value for tool calls): " + org->id.str());
    lines.push_back("Organization Name: " + org->name);
    if (filled(org->category)) lines.push_back("Category: " + *org->category);
    if (!org->org_type.str().empty()) lines.push_back("Type: " + org->org_type.str());
    if (filled(org->website)) lines.push_back("Website: " + *org->website);
    if (filled(org->description)) lines.push_back("Description: " + *org->description);
    if (access.allow_notes && filled(org->notes)) lines.push_back("Notes: " + strip_sensitive_data(*org->notes));
    if (access.allow_tags) {
        auto names = tag_names(models::Tag::for_organizations(db_, {org->id}), org->id);
        if (!names.empty()) lines.push_back("Tags: " + core::join(names, ", "));
    }
    const std::vector<db::Uuid> ids = {org->id};
    auto people = models::PersonOrganization::for_organizations(db_, ids);
    if (!people.empty()) {
        std::vector<std::string> entries;
        // Lists at most ten people, in the order the query returns them, which keeps a large
        // organization from filling the block.
        for (std::size_t i = 0; i < people.size() && i < 10; ++i) {
            std::string entry = people[i].display_name();
            if (filled(people[i].role)) entry += " (" + *people[i].role + ")";
            entries.push_back(entry);
        }
        lines.push_back("Affiliated People (already stored): " + core::join(entries, "; "));
    } else {
        // This wording is also quoted in the instructions, as the cue to call
        // add_affiliated_person.
        lines.push_back(
            "Affiliated People: None stored - use add_affiliated_person tool to add key people, founders, "
            "executives, board members");
    }
    return truncate_block(core::join(lines, "\n"), max_tokens_ / 2);
}

std::string ContextBuilder::build_system_prompt(const std::optional<db::Uuid>& person_id,
                                                const std::optional<db::Uuid>& org_id) {
    // The fixed instructions come first and are not counted against the limits of the blocks.
    // Person and organization are independent: either, both or neither may be given.
    std::vector<std::string> parts = {system_instructions()};
    if (person_id) {
        // Testing for an empty block keeps a heading from appearing without content when the id is
        // not found.
        if (auto block = build_person_context(*person_id); !block.empty())
            parts.push_back("\n\nCurrent Person Context:\n" + block);
    }
    if (org_id) {
        if (auto block = build_organization_context(*org_id); !block.empty())
            parts.push_back("\n\nCurrent Organization Context:\n" + block);
    }
    return core::join(parts, "\n");
}

json ContextBuilder::build_conversation_context(const json& messages, const std::optional<db::Uuid>& person_id,
                                                const std::optional<db::Uuid>& org_id) {
    json out = json::array();
    // Since `out` is an array, the braced pairs become a single object with two keys. The system
    // message must be added before the history so that it leads the conversation.
    out.push_back({{"role", "system"}, {"content", build_system_prompt(person_id, org_id)}});
    // Messages are copied unchanged and not shortened here; fitting the history into a budget is
    // up to the caller. A value that is not an array leaves just the system message.
    if (messages.is_array())
        for (const auto& m : messages) out.push_back(m);
    return out;
}

// Gives the person as JSON instead of prose. An absent name or title becomes null, while a field
// the settings do not allow has no key at all, so the reader can tell the two cases apart for
// LinkedIn and notes.
json ContextBuilder::person_to_dict(const models::Person& person) {
    const auto& access = data_access();
    json d = {{"id", person.id.str()},
              {"full_name", person.full_name},
              {"first_name", person.first_name ? json(*person.first_name) : json()},
              {"last_name", person.last_name ? json(*person.last_name) : json()},
              {"title", person.title ? json(*person.title) : json()}};
    // Uses the organizations already loaded on the object and runs no query for them, so the
    // caller decides whether this key can appear.
    if (!person.organizations.empty()) d["organization"] = person.organizations.front().organization_name;
    if (access.allow_linkedin) d["linkedin_url"] = person.linkedin ? json(*person.linkedin) : json();
    if (access.allow_notes) d["notes"] = person.notes ? json(*person.notes) : json();
    if (access.allow_tags) {
        auto names = tag_names(models::Tag::for_persons(db_, {person.id}), person.id);
        if (!names.empty()) d["tags"] = names;
    }
    // The notes were added raw above, so this last step is what scrubs them; returning `d`
    // directly would send out addresses and numbers found in them.
    return filter_person_for_ai(d);
}

// The organization's counterpart of person_to_dict, with the same rule of null for an absent value
// and no key for a forbidden one. Tags are left out when there are none.
json ContextBuilder::organization_to_dict(const models::Organization& org) {
    const auto& access = data_access();
    json d = {{"id", org.id.str()},
              {"name", org.name},
              {"category", org.category ? json(*org.category) : json()},
              {"org_type", org.org_type.str().empty() ? json() : json(org.org_type.str())},
              {"website", org.website ? json(*org.website) : json()},
              {"description", org.description ? json(*org.description) : json()}};
    if (access.allow_notes) d["notes"] = org.notes ? json(*org.notes) : json();
    if (access.allow_tags) {
        auto names = tag_names(models::Tag::for_organizations(db_, {org.id}), org.id);
        if (!names.empty()) d["tags"] = names;
    }
    // Scrubs both description and notes, which were copied raw above, so a field added to `d` must
    // come before this call to be filtered.
    return filter_organization_for_ai(d);
}

}  // namespace qv::services::ai
