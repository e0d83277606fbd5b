// The 19 built-in tools as the model sees them: names, descriptions and
// parameter schemas, in the order they are offered.
#include "services/ai/tool_support.hpp"
#include "services/ai/tools.hpp"

namespace qv::services::ai {

using nlohmann::json;
using namespace tool_support;

namespace {

// Builds a required parameter. The brace list fills ToolParameter by position: name, description,
// type, required. Allowed values and default stay unset, so a required parameter with a fixed set
// of values, such as platform in update_social_profile, is written out as a ToolParameter with a
// fifth field instead.
ToolParameter req(std::string name, std::string description, std::string type = "string") {
    return {std::move(name), std::move(description), std::move(type), true};
}
// Builds an optional parameter. A null default means there is none: ToolParameter::to_json_schema
// then leaves the key out, whereas false, true or a number is written, so the limit of search_crm
// shows "default": 10. The value only informs the model. ToolExecutor::run_handler passes
// arguments on without filling it in, so a handler sees an omitted argument as absent.
ToolParameter opt(std::string name, std::string description, std::string type = "string", json default_value = nullptr,
                  std::vector<std::string> values = {}) {
    // The order differs from this function's own parameter list: the struct takes the allowed
    // values before the default.
    return {std::move(name), std::move(description), std::move(type),
            false,           std::move(values),      std::move(default_value)};
}

// Shared by the three search tools, so an edit here changes what the model reads for each of them.
const char* const QUERY_TEXT = "Descriptive search query - for people include their name, title/role, and organization";
// The range is told in words only. The schema carries no minimum or maximum, and argument_mismatch
// checks names and presence but not values, so a call asking for 50 results still reaches the
// handler.
const char* const MAX_RESULTS_TEXT = "Maximum number of results to return (1-10)";
// For tools where the person is simply the owner of the new or changed entry. lookup_person,
// add_relationship and update_employment word their person_id themselves, because there it plays a
// different part or is optional.
const char* const PERSON_ID_TEXT = "The UUID of the person";
// Starts with a space because it is appended directly after a finished sentence. Being a plain
// pointer, it cannot be added to a string literal, which is why the descriptions below wrap their
// first piece in std::string.
const char* const SEARCH_HINT =
    " IMPORTANT: When searching for a person, construct a descriptive query with their name, title/role, AND "
    "organization to find content specifically about them.";

// Puts a tool in the "search" category and marks it as a reader of outside text. The mark acts
// later: once such a tool succeeds with a non-empty "results", ToolExecutor::execute sets
// outside_text, and record-changing tools called afterwards in the same exchange are saved as
// suggestions instead of being run.
Tool search_tool(std::string name, std::string description, std::vector<ToolParameter> params, ToolHandler handler) {
    // The fifth field is the category, which ToolRegistry::list_tools and the declaration methods
    // filter on. Flags not set here keep the defaults of Tool.
    Tool t{std::move(name), std::move(description), std::move(params), std::move(handler), "search"};
    t.reads_outside_text = true;
    return t;
}

// changes_records has no default, so every entry has to state it. True has two effects: execute
// defers the call once outside text was read, and apply_tool_suggestion agrees to run it after
// approval. For example, after a web_search that returned 5 results, add_tag is stored as pending,
// while lookup_person, built with false, still runs at once.
Tool crm_tool(std::string name, std::string description, std::vector<ToolParameter> params, ToolHandler handler,
              bool changes_records) {
    Tool t{std::move(name), std::move(description), std::move(params), std::move(handler), "crm"};
    t.changes_records = changes_records;
    return t;
}

// The tools are declared to the model in this order. An entry's parameter list is also the list of
// accepted arguments: argument_mismatch turns down a name that is not declared, so a handler
// cannot receive a new argument until its entry here lists it.
std::vector<Tool> build_search_tools() {
    // freshness passes nullptr as its default only to reach the list of values after it. Its
    // schema therefore has an "enum" of four codes and no "default", and leaving it out remains
    // distinct from choosing one of them.
    return {
        search_tool("web_search",
                    std::string("Search the web for information. Use this to find recent news, articles, and general "
                                "information about people, companies, or topics.") +
                        SEARCH_HINT +
                        " Example: use 'Maria Lindqvist venture capitalist Northwind Ventures' NOT just 'Maria "
                        "Lindqvist' or 'Maria Lindqvist Northwind Ventures'. Use the freshness parameter to filter "
                        "for recent results.",
                    {req("query", QUERY_TEXT), opt("max_results", MAX_RESULTS_TEXT, "number", 5),
                     opt("include_news", "Include news results in addition to web results", "boolean", false),
                     opt("freshness",
                         "Filter results by recency: 'pd' (past day), 'pw' (past week), 'pm' (past month), 'py' "
                         "(past year). Use 'pw' or 'pm' when user asks for 'recent news'.",
                         "string", nullptr, {"pd", "pw", "pm", "py"})},
                    handle_web_search),
        search_tool("youtube_search",
                    std::string("Search YouTube for videos. Use this to find talks, interviews, presentations, and "
                                "other video content about people or topics.") +
                        SEARCH_HINT +
                        " Example: use 'Maria Lindqvist venture capitalist Northwind Ventures interview' NOT just "
                        "'Maria Lindqvist interview' or 'Maria Lindqvist Northwind Ventures'.",
                    {req("query", QUERY_TEXT), opt("max_results", MAX_RESULTS_TEXT, "number", 5)},
                    handle_youtube_search),
        search_tool("podcast_search",
                    std::string("Search for podcast episodes. Use this to find podcast appearances and interviews by "
                                "or about people.") +
                        SEARCH_HINT +
                        " Example: use 'Maria Lindqvist venture capitalist Northwind Ventures podcast' NOT just 'Maria "
                        "Lindqvist podcast' or 'Maria Lindqvist Northwind Ventures podcast'.",
                    {req("query", QUERY_TEXT), opt("max_results", MAX_RESULTS_TEXT, "number", 5)},
                    handle_podcast_search),
    };
}

// A tool built with changes_records true must take its record through organization_id, person_id,
// employment_id or education_id, since deferred_target looks for these names and otherwise refuses
// to defer the call. Tool and parameter names are also stored inside pending suggestions: after
// renaming add_tag or its tag_name, suggestions saved earlier fail on approval with "Unknown tool"
// or "Invalid arguments".
std::vector<Tool> build_crm_tools() {
    // Where alternative arguments can identify the record, as in lookup_person and
    // update_employment, all of them are optional, because the plain "required" list cannot
    // express "one of these". A call with no arguments thus passes argument_mismatch, and the
    // handler has to deal with it. suggest_update passes false for changes_records, so it is not
    // deferred even after outside text was read.
    std::vector<Tool> tools = {
        crm_tool("lookup_person",
                 "Look up a person in the CRM database by ID or name. Returns their profile information including "
                 "title, company, location, and notes.",
                 {opt("person_id", "The UUID of the person to look up"),
                  opt("name", "The name to search for (partial match)")},
                 handle_lookup_person, false),
        crm_tool("lookup_organization",
                 "Look up an organization in the CRM database by ID or name. Returns company information including "
                 "category, type, and description.",
                 {opt("org_id", "The UUID of the organization to look up"),
                  opt("name", "The name to search for (partial match)")},
                 handle_lookup_organization, false),
        crm_tool("search_crm",
                 "Search the CRM database for people and organizations. Returns matching records based on the search "
                 "query.",
                 {req("query", "The search query"),
                  opt("entity_type", "Type of entity to search: 'person', 'organization', or 'all'", "string", "all",
                      {"all", "person", "organization"}),
                  opt("limit", "Maximum number of results per entity type", "number", 10)},
                 handle_search_crm, false),
        crm_tool(
            "suggest_update",
            "Create a suggestion to update a field on a person or organization record. The suggestion will be saved "
            "for user review and approval. IMPORTANT: For the notes field, pass ONLY the NEW content to add - the "
            "system automatically appends it to existing notes. Do NOT include the existing notes in suggested_value.",
            {ToolParameter{"entity_type",
                           "Type of entity: 'person' or 'organization'",
                           "string",
                           true,
                           {"person", "organization"}},
             req("entity_id", "The UUID of the entity to update"),
             req("field_name", "The field to update (e.g., 'title', 'company', 'notes')"),
             req("suggested_value",
                 "The NEW value to set. For notes: pass ONLY the new content to add, NOT the existing notes"),
             opt("source_url", "URL source for this information"),
             opt("confidence", "Confidence score from 0.0 to 1.0", "number"),
             opt("append_to_notes",
                 "If true and field_name is 'notes', append to existing notes instead of replacing. Always use this "
                 "for notes!",
                 "boolean", true)},
            handle_suggest_update, false),
        crm_tool("add_employment",
                 "Add an employment/work history entry to a person's profile. Use this when you learn about a "
                 "person's current or past job. This creates a record directly without requiring approval.",
                 {req("person_id", PERSON_ID_TEXT), req("organization_name", "Name of the company/organization"),
                  opt("title", "Job title at this organization"),
                  opt("is_current", "Whether this is their current job", "boolean", false)},
                 handle_add_employment, true),
        crm_tool(
            "add_education",
            "Add an education entry to a person's profile. Use this when you learn about a person's educational "
            "background. This creates a record directly without requiring approval.",
            {req("person_id", PERSON_ID_TEXT), req("school_name", "Name of the school/university"),
             opt("degree_type", "Type of degree: BA, BS, MA, MS, MBA, PhD, JD, MD, or Other"),
             opt("field_of_study", "Major or field of study"), opt("graduation_year", "Year of graduation", "number")},
            handle_add_education, true),
        crm_tool("add_relationship",
                 "Add a relationship between two people. Use this when you learn about personal or professional "
                 "relationships like 'married to', 'friends with', 'worked together', 'family member', etc. If the "
                 "related person doesn't exist, they will be created automatically.",
                 {req("person_id", "The UUID of the main person (the one whose profile you're updating)"),
                  req("related_person_name", "Full name of the related person (e.g., 'Elena Sorensen')"),
                  req("relationship_type",
                      "Type of relationship: 'Spouse', 'Family Member', 'Friend', 'Worked Together', 'College "
                      "Classmate', 'Reports To', 'Manages', 'Introduced By', or any custom type"),
                  opt("context",
                      "Additional context about the relationship (e.g., 'Met at Ridgemont University in "
                      "2012')")},
                 handle_add_relationship, true),
        crm_tool(
            "add_affiliated_person",
            "Add an affiliated person to an organization's 'Affiliated People' section. IMPORTANT: This tool works "
            "even if the person does NOT exist in the CRM yet! It will store their name as an unlinked reference that "
            "can be linked later. Use this when you learn about key people, founders, board members, executives, or "
            "other people associated with an organization. You do NOT need to create a contact first - just call "
            "this tool with their name. When researching organizations, ALWAYS use this tool for key people instead "
            "of Notes.",
            {req("organization_id", "The UUID of the organization"),
             req("person_name", "Full name of the person (e.g., 'Tomas Berg')"),
             opt("role", "Their role/title at the organization (e.g., 'CEO', 'Co-Founder', 'Managing Partner')"),
             opt("relationship_type",
                 "Type: 'founder', 'key_person', 'board_member', 'advisor', 'investor', 'current_employee', "
                 "'former_employee', 'affiliated_with'",
                 "string", "key_person",
                 {"founder", "key_person", "board_member", "advisor", "investor", "current_employee", "former_employee",
                  "affiliated_with"}),
             opt("is_current", "Whether they are currently in this role", "boolean", true)},
            handle_add_affiliated_person, true),
        crm_tool("add_email",
                 "Add an email address to a person's profile. Use this when you learn about a person's email address.",
                 {req("person_id", PERSON_ID_TEXT), req("email", "The email address to add"),
                  opt("label", "Label for the email: 'work', 'personal', or 'other'", "string", "work",
                      {"work", "personal", "other"}),
                  opt("is_primary", "Whether this should be the primary email", "boolean", false)},
                 handle_add_email, true),
        crm_tool("add_phone",
                 "Add a phone number to a person's profile. Use this when you learn about a person's phone number.",
                 {req("person_id", PERSON_ID_TEXT), req("phone", "The phone number to add"),
                  opt("label", "Label for the phone: 'mobile', 'work', 'home', or 'other'", "string", "mobile",
                      {"mobile", "work", "home", "other"}),
                  opt("is_primary", "Whether this should be the primary phone", "boolean", false)},
                 handle_add_phone, true),
        crm_tool("add_website",
                 "Add a website URL to a person's profile. Use this when you learn about a person's website, blog, or "
                 "portfolio. Maximum of 3 websites per person.",
                 {req("person_id", PERSON_ID_TEXT), req("url", "The website URL to add"),
                  opt("label", "Label for the website (e.g., 'Blog', 'Portfolio', 'Company')")},
                 handle_add_website, true),
        crm_tool("update_social_profile",
                 "Update a social profile URL for a person (LinkedIn, Twitter/X, Crunchbase, AngelList). Use this "
                 "when you find or need to add/update a person's social media profile. This directly updates the "
                 "profile without requiring approval.",
                 {req("person_id", PERSON_ID_TEXT),
                  ToolParameter{"platform",
                                "The social platform: 'linkedin', 'twitter', 'crunchbase', or 'angellist'",
                                "string",
                                true,
                                {"linkedin", "twitter", "x", "crunchbase", "angellist"}},
                  req("url", "The profile URL (full URL or username)")},
                 handle_update_social_profile, true),
        crm_tool("add_tag",
                 "Add a tag to a person's profile. Use this to categorize or label a person. If the tag doesn't "
                 "exist, it will be created automatically.",
                 {req("person_id", PERSON_ID_TEXT),
                  req("tag_name", "Name of the tag to add (e.g., 'Investor', 'Founder', 'Advisor')")},
                 handle_add_tag, true),
        crm_tool(
            "remove_tag", "Remove a tag from a person's profile. Use this when a tag no longer applies to a person.",
            {req("person_id", PERSON_ID_TEXT), req("tag_name", "Name of the tag to remove")}, handle_remove_tag, true),
        crm_tool(
            "update_employment",
            "Update an existing employment/work history record. Use this to modify details like is_current, title, "
            "or organization name. Can find employment by: (1) employment_id directly, OR (2) person_id + "
            "search_org_name to search by organization name. Example: to mark a job at Fabrikam as no longer "
            "current, call with person_id, search_org_name='Fabrikam' and is_current=false.",
            {opt("employment_id",
                 "The UUID of the employment record to update (optional if using person_id + search_org_name)"),
             opt("person_id", "The UUID of the person (required if not using employment_id)"),
             opt("search_org_name",
                 "Organization name to search for (e.g., 'Fabrikam' or 'Northwind Ventures'). "
                 "Used with person_id to find the employment record."),
             opt("organization_name", "New organization name to set (optional - only if renaming the org)"),
             opt("title", "New job title (optional)"),
             opt("is_current", "Whether this is their current job. Set to false to mark as past employment.",
                 "boolean")},
            handle_update_employment, true),
        crm_tool("update_education",
                 "Update an existing education record. Use this to modify details of an existing education entry. "
                 "You need the education_id from a previous lookup or add_education call.",
                 {req("education_id", "The UUID of the education record to update"),
                  opt("school_name", "New school name (optional)"),
                  opt("degree_type", "New degree type: BA, BS, MA, MS, MBA, PhD, JD, MD, or Other (optional)"),
                  opt("field_of_study", "New field of study (optional)"),
                  opt("graduation_year", "New graduation year (optional)", "number")},
                 handle_update_education, true),
    };
    // crm_tool sets only the category and changes_records, so the remaining flags are added in
    // this pass. The loop variable must be a reference, or the flags would be set on copies and
    // lost.
    for (auto& t : tools) {
        // The entry is found by its name. Renaming the tool above without changing this text drops
        // both flags with no error.
        if (t.name == "suggest_update") {
            // Only makes the call show up in ToolExecutor::get_tools_requiring_confirmation.
            // execute does not look at this flag, so whoever wants a confirmation has to ask for
            // that list before executing.
            t.requires_confirmation = true;
            // Lets run_handler hand the conversation ID over through ToolContext. A
            // conversation_id argument from the model is then tolerated and stripped, although the
            // schema does not mention it.
            t.takes_conversation_id = true;
        }
    }
    return tools;
}

}  // namespace

// The list is built on the first call, once even if several threads arrive together, and the
// reference stays valid until the program ends. It is const because all callers share it.
const std::vector<Tool>& SEARCH_TOOLS() {
    static const std::vector<Tool> tools = build_search_tools();
    return tools;
}

// Same scheme as SEARCH_TOOLS. The flags for suggest_update are already set when the list becomes
// visible, since build_crm_tools finishes first.
const std::vector<Tool>& CRM_TOOLS() {
    static const std::vector<Tool> tools = build_crm_tools();
    return tools;
}

// Returns a separate copy that the caller may alter without touching the shared lists: the 3
// search tools first, then the 16 CRM tools.
std::vector<Tool> get_default_tools() {
    std::vector<Tool> out = SEARCH_TOOLS();
    // The two CRM_TOOLS() calls must yield the same vector for this range to be valid. They do
    // because the function returns a reference to its static; returning by value would pair
    // iterators of two different vectors.
    out.insert(out.end(), CRM_TOOLS().begin(), CRM_TOOLS().end());
    return out;
}

// The registry holds its own copies, so registering or removing tools in it leaves the shared
// lists alone. With both flags false it is empty, and an executor using it answers each call with
// "Unknown tool". apply_tool_suggestion asks for the CRM part only.
ToolRegistry create_tool_registry(bool include_search, bool include_crm) {
    ToolRegistry registry;
    // Names must be unique across both lists: register_tool replaces an entry of the same name, so
    // a CRM tool named like a search tool would take over its slot.
    if (include_search)
        for (const auto& t : SEARCH_TOOLS()) registry.register_tool(t);
    if (include_crm)
        for (const auto& t : CRM_TOOLS()) registry.register_tool(t);
    return registry;
}

}  // namespace qv::services::ai
