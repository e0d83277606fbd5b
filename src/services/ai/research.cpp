/*
 * Runs one research job on a stored person or organization and keeps finished results in memory.
 * The base class's research() fixes the order of steps: look up the name, build queries, search,
 * drop repeated hits, ask a model, read its reply into findings, summarize. The two subclasses
 * supply what differs by record type: the queries, the prompt text and the words that open a
 * finding in the reply. Failures inside the run become a failed result with an error text rather
 * than an exception, while a failed model step only leaves the findings empty. The store at the
 * end is separate: research() does not put its result there, so the caller must.
 */
#include "services/ai/research.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "models/ai_conversation.hpp"
#include "models/organization.hpp"
#include "models/person.hpp"
#include "services/ai/factory.hpp"
#include "services/ai/log.hpp"
#include "services/ai/suggestions.hpp"
#include "services/ai/tool_support.hpp"
#include "services/app_context.hpp"

namespace qv::services::ai {

using nlohmann::json;

namespace {

std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }
// An empty string counts as missing, so the prompt shows "Unknown" for both.
std::string or_unknown(const std::optional<std::string>& v) { return v && !v->empty() ? *v : "Unknown"; }
bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// Thrown by the deadline check in research() and caught there as a std::exception, so its text
// becomes the result's error, for example "Research timed out after 300 seconds".
class TimedOut : public std::runtime_error {
public:
    explicit TimedOut(std::chrono::seconds limit)
        : std::runtime_error("Research timed out after " + std::to_string(limit.count()) + " seconds") {}
};

}  // namespace

std::string to_string(ResearchStatus status) {
    switch (status) {
    case ResearchStatus::pending: return "pending";
    case ResearchStatus::in_progress: return "in_progress";
    case ResearchStatus::completed: return "completed";
    case ResearchStatus::failed: return "failed";
    case ResearchStatus::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new status is not handled.
    return "failed";
}

std::string to_string(ResearchDepth depth) {
    switch (depth) {
    case ResearchDepth::quick: return "quick";
    case ResearchDepth::standard: return "standard";
    case ResearchDepth::deep: return "deep";
    }
    return "standard";
}

// Inverse of to_string(ResearchDepth). The match is exact and case-sensitive, so "Quick" gives
// nothing.
std::optional<ResearchDepth> research_depth(const std::string& text) {
    if (text == "quick") return ResearchDepth::quick;
    if (text == "standard") return ResearchDepth::standard;
    if (text == "deep") return ResearchDepth::deep;
    return std::nullopt;
}

ResearchSource ResearchSource::from_search_result(const SearchResult& hit, std::string source_type) {
    return {hit.title, hit.url, hit.snippet, std::move(source_type), hit.published_date, hit.metadata};
}

// Nothing until the run has ended. The difference is converted to fractional seconds, so 1,500,000
// microseconds gives 1.5.
std::optional<double> ResearchResult::duration_seconds() const {
    if (!completed_at) return std::nullopt;
    return std::chrono::duration<double>(*completed_at - started_at).count();
}

// Absent optionals are written as null instead of being left out, so a reader finds the same keys
// in each result. Source metadata, the sources attached to a finding and the remaining config
// fields are not written.
json ResearchResult::to_dict() const {
    json sources_json = json::array();
    for (const auto& s : sources)
        sources_json.push_back({{"title", s.title},
                                {"url", s.url},
                                {"snippet", s.snippet},
                                {"source_type", s.source_type},
                                {"published_date", s.published_date ? json(*s.published_date) : json(nullptr)}});
    json findings_json = json::array();
    for (const auto& f : findings)
        findings_json.push_back({{"category", f.category},
                                 {"summary", f.summary},
                                 {"confidence", f.confidence},
                                 {"suggested_field", f.suggested_field ? json(*f.suggested_field) : json(nullptr)},
                                 {"suggested_value", f.suggested_value ? json(*f.suggested_value) : json(nullptr)}});
    auto d = duration_seconds();
    return {{"entity_type", entity_type},
            {"entity_id", entity_id.str()},
            {"entity_name", entity_name},
            {"status", to_string(status)},
            {"started_at", db::iso_timestamp(started_at)},
            {"completed_at", completed_at ? json(db::iso_timestamp(*completed_at)) : json(nullptr)},
            {"duration_seconds", d ? json(*d) : json(nullptr)},
            {"config",
             {{"depth", to_string(config.depth)},
              {"include_news", config.include_news},
              {"include_videos", config.include_videos},
              {"include_podcasts", config.include_podcasts}}},
            {"sources", sources_json},
            {"findings", findings_json},
            {"summary", summary ? json(*summary) : json(nullptr)},
            {"error", error ? json(*error) : json(nullptr)}};
}

// --- the run ------------------------------------------------------------------------------------

ResearchWorkflow::ResearchWorkflow(AppContext& ctx, db::Session& db, std::string entity_type)
    : pause([](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }),
      ctx_(ctx),
      db_(db),
      entity_type_(std::move(entity_type)) {}

// Takes the time from the application's clock, so start, deadline and completion are comparable
// and a replaced clock governs all three. Anything finer than a microsecond is dropped.
db::Timestamp ResearchWorkflow::now() const {
    return std::chrono::time_point_cast<std::chrono::microseconds>(ctx_.clock().now());
}

// The name lookup happens before the try block, so an exception from it reaches the caller;
// anything derived from std::exception after that ends as a failed result. The config is copied
// into the result, and the steps work on that copy.
ResearchResult ResearchWorkflow::research(const db::Uuid& entity_id, const ResearchConfig& given) {
    ResearchResult result;
    result.entity_type = entity_type_;
    result.entity_id = entity_id;
    result.config = given;
    result.started_at = now();
    const auto name = record_name(entity_id);
    // A missing record ends the run before any search is made, still with a completion time so
    // that a duration can be computed.
    if (!name) {
        result.entity_name = "Unknown";
        result.status = ResearchStatus::failed;
        result.completed_at = now();
        result.error = (entity_type_ == "person" ? "Person " : "Organization ") + entity_id.str() + " not found";
        return result;
    }
    result.entity_name = *name;
    result.status = ResearchStatus::in_progress;
    const auto deadline = result.started_at + time_limit;
    // The limit is checked only between steps: before each query and before the model is asked. A
    // call already under way is not interrupted, so a run can last longer than the limit. With a
    // limit of 300 seconds, a check at exactly 300 already throws.
    auto check_time = [&] {
        if (now() >= deadline) throw TimedOut(time_limit);
    };
    try {
        std::vector<ResearchSource> all;
        for (const auto& query : get_search_queries(entity_id, result.config)) {
            check_time();
            auto found = search_all_sources(query, result.config);
            all.insert(all.end(), found.begin(), found.end());
        }
        // Different queries often return the same page, so repeats are dropped across the whole
        // run, before the model sees the list.
        result.sources = deduplicate_sources(std::move(all));
        // With no hits the model is not asked: the run still completes, with no findings and no
        // summary.
        if (!result.sources.empty()) {
            check_time();
            // Passes the result's own config, because analyze_findings may fill in the provider it
            // picked.
            result.findings = analyze_findings(entity_id, result.sources, result.config);
            result.summary = generate_summary(*name, result.sources, result.findings);
            if (result.config.auto_suggest_updates) create_suggestions(entity_id, result.findings);
        }
        result.status = ResearchStatus::completed;
    } catch (const std::exception& e) {
        // Sources and findings gathered before the exception stay in the result beside the error.
        // Hits collected while the queries are still running are lost, since they are stored only
        // after the loop.
        result.status = ResearchStatus::failed;
        result.error = e.what();
    }
    result.completed_at = now();
    return result;
}

// The web is always searched; the config can only add the other two. Each call builds its own
// SearchService and hands it this object's pause function, so a replacement set on the workflow
// also governs the waits of the search.
std::vector<ResearchSource> ResearchWorkflow::search_all_sources(const std::string& query, const ResearchConfig& c) {
    std::vector<std::string> sources = {"web"};
    if (c.include_videos) sources.push_back("youtube");
    if (c.include_podcasts) sources.push_back("listen_notes");
    SearchService search(ctx_, db_);
    search.pause = pause;
    auto found = search.search({.query = query,
                                .sources = sources,
                                .max_results_per_source = c.max_results_per_source,
                                .include_news = c.include_news});
    std::vector<ResearchSource> out;
    for (const auto& hit : found.results) {
        // The source decides first, then the metadata. A web hit counts as news only when news was
        // asked for and its metadata has a text "type" containing "news"; a type of "news_article"
        // would qualify. The contains and is_string tests must come before the read, as a const
        // json must not be indexed by a missing key and get would throw on a non-string.
        std::string type = "web";
        if (hit.source == "youtube")
            type = "video";
        else if (hit.source == "listen_notes")
            type = "podcast";
        else if (c.include_news && hit.metadata.contains("type") && hit.metadata["type"].is_string() &&
                 contains(hit.metadata["type"].get<std::string>(), "news"))
            type = "news";
        out.push_back(ResearchSource::from_search_result(hit, type));
    }
    return out;
}

// Keeps the first source for each exact url, in the original order, so earlier queries take
// precedence. Sources with an empty url count as repeats of one another, so one of them remains.
std::vector<ResearchSource> ResearchWorkflow::deduplicate_sources(std::vector<ResearchSource> sources) {
    std::set<std::string> seen;
    std::vector<ResearchSource> out;
    for (auto& s : sources)
        if (seen.insert(s.url).second) out.push_back(std::move(s));
    return out;
}

// Builds one prompt from the record and the hits, then lets the subclass read the reply. An
// exception here, from the provider or the parsing, gives an empty list, so research() goes on to
// complete with the "No significant updates" summary.
std::vector<ResearchFinding> ResearchWorkflow::analyze_findings(const db::Uuid& id,
                                                                const std::vector<ResearchSource>& sources,
                                                                ResearchConfig& config) {
    try {
        ProviderFactory factory(ctx_, db_);
        // Without a chosen provider the first available one is used and written back to the
        // config, so the caller's config tells which one was used. If none is available there are
        // no findings.
        if (!config.provider_name) {
            auto available = factory.get_available_providers();
            if (available.empty()) return {};
            config.provider_name = available.front().api_type;
        }
        BaseProvider& provider = factory.get_provider(*config.provider_name);
        std::string user = "\n\nCurrent CRM Information:\n" + record_lines(id) + "\n\nSearch Results:\n";
        // Only the first 15 hits go into the prompt, which bounds its length. With 40 hits,
        // numbers 16 to 40 are left out here but still count in "Sources reviewed".
        for (std::size_t i = 0; i < sources.size() && i < 15; ++i) {
            if (i) user += "\n";
            user += "Source: " + sources[i].title + "\nURL: " + sources[i].url + "\n" + sources[i].snippet + "\n";
        }
        user += "\n" + instruction_lines();
        auto reply = provider.chat({ChatMessage{"system", system_message()}, ChatMessage{"user", user}});
        return parse_ai_findings(reply.content, sources);
    } catch (const std::exception&) {
        return {};
    }
}

// Turns one section of the reply into a finding. The confidence and the field come from words
// found in the joined text, not from a parsed answer of the model.
ResearchFinding ResearchWorkflow::create_finding(const std::string& category, const std::vector<std::string>& lines,
                                                 const std::vector<ResearchSource>& sources) const {
    ResearchFinding f;
    f.category = category;
    const std::string text = core::join(lines, " ");
    // Only the stored summary is cut; the word tests below read the whole text.
    f.summary = core::utf8_truncate(text, 500);
    const std::string lower = core::to_lower_ascii(text);
    // The first match wins, so "may be announced soon" scores 0.8 although it also contains "may".
    // Text with none of these words gets 0.5. The weak word besides "may" depends on the record
    // type.
    if (contains(lower, "confirm") || contains(lower, "announce"))
        f.confidence = 0.8;
    else if (contains(lower, "may") || contains(lower, entity_type_ == "person" ? "possibly" : "rumor"))
        f.confidence = 0.3;
    else
        f.confidence = 0.5;
    // These are the first three of the run's sources, not ones matched to this finding. The
    // minimum keeps the end iterator in range when there are fewer than three.
    f.sources.assign(sources.begin(), sources.begin() + static_cast<long>(std::min<std::size_t>(3, sources.size())));
    if (entity_type_ == "organization" && (category == "funding" || category == "leadership"))
        f.suggested_field = "notes";
    if (entity_type_ == "person" && category == "career") {
        // Title words are tested before company words, so "joined in a new role" points to the
        // title field.
        if (contains(lower, "title") || contains(lower, "role"))
            f.suggested_field = "title";
        else if (contains(lower, "company") || contains(lower, "join"))
            f.suggested_field = "company";
    }
    return f;
}

// A pure text step with no model call. Each finding takes one line, cut to 200 here although the
// finding itself may hold up to 500.
std::string ResearchWorkflow::generate_summary(const std::string& name, const std::vector<ResearchSource>& sources,
                                               const std::vector<ResearchFinding>& findings) const {
    if (findings.empty()) return "No significant updates found for " + name + ".";
    std::vector<std::string> lines = {"Research summary for " + name + ":"};
    for (const auto& f : findings) lines.push_back("- [" + f.category + "] " + core::utf8_truncate(f.summary, 200));
    lines.push_back("");
    lines.push_back("Sources reviewed: " + std::to_string(sources.size()));
    return core::join(lines, "\n");
}

void ResearchWorkflow::create_suggestions(const db::Uuid& id, const std::vector<ResearchFinding>& findings) {
    for (const auto& f : findings) {
        // Both the field and the value are required; a finding that names only a field is passed
        // over.
        if (!f.suggested_field || !f.suggested_value) continue;
        models::AISuggestion s;
        s.entity_type = entity_type_;
        s.entity_id = id;
        s.field_name = *f.suggested_field;
        auto current = read_suggestable_field(db_, entity_type_, id, *f.suggested_field).value;
        // An empty current value is recorded as none, so blank and missing look alike.
        s.current_value = current && !current->empty() ? current : std::nullopt;
        s.suggested_value = *f.suggested_value;
        s.confidence = f.confidence;
        // The first attached source serves as the reference for the suggestion.
        if (!f.sources.empty()) s.source_url = f.sources.front().url;
        s.insert(db_);
    }
}

namespace {

// Lines into findings: `opens` names the category a line opens, or nothing.
std::vector<ResearchFinding> read_findings(
    const std::string& reply, const std::function<std::optional<std::string>(const std::string& lower)>& opens,
    const std::function<ResearchFinding(const std::string&, const std::vector<std::string>&)>& close) {
    std::vector<ResearchFinding> out;
    std::optional<std::string> category;
    std::vector<std::string> lines;
    // Closes the section being collected, if one is open. A heading with no text under it yields
    // an empty summary and is dropped.
    auto finish = [&] {
        if (category) {
            auto f = close(*category, lines);
            if (!f.summary.empty()) out.push_back(std::move(f));
        }
        lines.clear();
    };
    // Walks the reply line by line. For "News:", "Acme opens an office", "Funding:", "Round
    // closed" it gives two findings with one line each. Text before the first heading is ignored,
    // blank lines do not end a section, and the heading line itself is not part of the text.
    for (const auto& raw : core::split(reply, '\n')) {
        const std::string line = core::trim(raw);
        if (line.empty()) continue;
        if (auto c = opens(core::to_lower_ascii(line))) {
            // The previous section must be closed before the category changes, or its lines would
            // be filed under the new one.
            finish();
            category = c;
        } else if (category) {
            lines.push_back(line);
        }
    }
    // No heading follows the last section, so it is closed here.
    finish();
    return out;
}

}  // namespace

// --- persons ------------------------------------------------------------------------------------

std::optional<std::string> PersonResearcher::record_name(const db::Uuid& id) {
    auto p = models::Person::find(db_, id);
    if (!p) return std::nullopt;
    return p->full_name;
}

// The quoted name starts every query so that engines look for the exact phrase. Each depth adds to
// the one below: quick gives one or two queries, standard up to four, deep up to seven, depending
// on which of company, title and profile are on record.
std::vector<std::string> PersonResearcher::get_search_queries(const db::Uuid& id, const ResearchConfig& config) {
    auto p = models::Person::find(db_, id);
    if (!p) return {};
    const std::string name = in_quotes(p->full_name);
    std::vector<std::string> q = {name};
    if (auto company = tool_support::person_company(db_, id)) q.push_back(name + " " + *company);
    if (config.depth != ResearchDepth::quick) {
        if (p->title && !p->title->empty()) q.push_back(name + " " + *p->title);
        q.push_back(name + " announcement OR news");
    }
    if (config.depth == ResearchDepth::deep) {
        q.push_back(name + " talk OR presentation OR keynote OR conference");
        q.push_back(name + " interview");
        if (p->linkedin && !p->linkedin->empty()) {
            // Reduces a profile address to its last part: "in/jane-doe/" loses the closing slash
            // and gives "jane-doe". Without stripping first, the part after the last slash would
            // be empty. A value with no slash is used whole.
            std::string value = *p->linkedin;
            while (!value.empty() && value.back() == '/') value.pop_back();
            const auto slash = value.rfind('/');
            q.push_back(name + " " + (slash == std::string::npos ? value : value.substr(slash + 1)));
        }
    }
    return q;
}

std::string PersonResearcher::system_message() const {
    return "You are a research analyst helping to update a CRM database. Analyze the search results and identify "
           "any updates or new information about this person. Focus on career changes, company moves, and "
           "newsworthy events. Return your findings in a structured format.";
}

// The record must exist; research() has already found it through record_name before this is
// called.
std::string PersonResearcher::record_lines(const db::Uuid& id) {
    auto p = models::Person::find(db_, id);
    return "- Name: " + p->full_name + "\n- Title: " + or_unknown(p->title) +
           "\n- Company: " + or_unknown(tool_support::person_company(db_, id)) +
           "\n- Location: " + or_unknown(p->location);
}

// Career, news and media are also the words parse_ai_findings looks for in headings, so a change
// to these categories has to be made in both places.
std::string PersonResearcher::instruction_lines() const {
    return "Please analyze these results and identify:\n1. Any career updates (new title, new company)\n2. Recent news "
           "or announcements involving this person\n3. Any talks, interviews, or public appearances\n4. Any other "
           "relevant professional updates\n\nFor each finding, indicate:\n- Category (career, news, media, other)\n- "
           "Summary of the finding\n- Confidence level (high, medium, low)\n- If this suggests updating a CRM field, "
           "which field and what value\n\nRespond in a structured way with clear sections for each finding.\n";
}

// Supplies the heading test for read_findings, which passes lines already in lower case. The order
// decides ties: "career news:" opens career. A career heading may do without the colon if it
// contains "update"; the others need one, so that plain sentences mentioning news do not start a
// new section.
std::vector<ResearchFinding> PersonResearcher::parse_ai_findings(const std::string& reply,
                                                                 const std::vector<ResearchSource>& sources) {
    return read_findings(
        reply,
        [](const std::string& l) -> std::optional<std::string> {
            const bool colon = contains(l, ":");
            if (contains(l, "career") && (contains(l, "update") || colon)) return "career";
            if (contains(l, "news") && colon) return "news";
            if ((contains(l, "media") || contains(l, "talk") || contains(l, "interview")) && colon) return "media";
            return std::nullopt;
        },
        [&](const std::string& c, const std::vector<std::string>& lines) { return create_finding(c, lines, sources); });
}

// --- organizations ------------------------------------------------------------------------------

std::optional<std::string> CompanyResearcher::record_name(const db::Uuid& id) {
    auto o = models::Organization::find(db_, id);
    if (!o) return std::nullopt;
    return o->name;
}

// Quick gives two queries, standard three or four depending on whether a category is on record,
// and deep adds four more, for at most eight.
std::vector<std::string> CompanyResearcher::get_search_queries(const db::Uuid& id, const ResearchConfig& config) {
    auto o = models::Organization::find(db_, id);
    if (!o) return {};
    const std::string name = in_quotes(o->name);
    std::vector<std::string> q = {name, name + " news OR announcement"};
    if (config.depth != ResearchDepth::quick) {
        if (o->category && !o->category->empty()) q.push_back(name + " " + *o->category);
        q.push_back(name + " funding OR investment OR valuation");
    }
    if (config.depth == ResearchDepth::deep) {
        for (const char* tail : {" CEO OR leadership OR executive", " product OR launch OR release",
                                 " partnership OR acquisition OR deal", " hiring OR culture OR team"})
            q.push_back(name + tail);
    }
    return q;
}

std::string CompanyResearcher::system_message() const {
    return "You are a research analyst helping to update a CRM database. Analyze the search results and identify "
           "any updates or new information about this company. Focus on news, funding, leadership changes, and "
           "significant business developments. Return your findings in a structured format.";
}

// The record must exist, as for persons. The description is cut to 200 to keep the prompt short.
std::string CompanyResearcher::record_lines(const db::Uuid& id) {
    auto o = models::Organization::find(db_, id);
    std::optional<std::string> description;
    if (o->description) description = core::utf8_truncate(*o->description, 200);
    return "- Company Name: " + o->name + "\n- Category: " + or_unknown(o->category) +
           "\n- Type: " + or_unknown(std::optional<std::string>(o->org_type.str())) +
           "\n- Website: " + or_unknown(o->website) + "\n- Description: " + or_unknown(description);
}

// The five categories asked for are the same words parse_ai_findings matches, and create_finding
// tests two of them, funding and leadership, by name. Keep the three in step.
std::string CompanyResearcher::instruction_lines() const {
    return "Please analyze these results and identify:\n1. Recent news or announcements about this company\n2. Any "
           "funding rounds or financial developments\n3. Leadership or team changes\n4. Product launches or major "
           "updates\n5. Industry positioning or competitive developments\n\nFor each finding, indicate:\n- Category "
           "(news, funding, leadership, product, industry)\n- Summary of the finding\n- Confidence level (high, "
           "medium, low)\n- If this suggests updating a CRM field, which field and what value\n\nRespond in a "
           "structured way with clear sections for each finding.\n";
}

// A heading must contain a colon and one of the five words. The list order decides when several
// occur: "product news:" opens news, not product. A body line that meets the test also starts a
// new section.
std::vector<ResearchFinding> CompanyResearcher::parse_ai_findings(const std::string& reply,
                                                                  const std::vector<ResearchSource>& sources) {
    return read_findings(
        reply,
        [](const std::string& l) -> std::optional<std::string> {
            if (!contains(l, ":")) return std::nullopt;
            for (const char* c : {"news", "funding", "leadership", "product", "industry"})
                if (contains(l, c)) return std::string(c);
            return std::nullopt;
        },
        [&](const std::string& c, const std::vector<std::string>& lines) { return create_finding(c, lines, sources); });
}

// --- the store ----------------------------------------------------------------------------------

void ResearchStore::put(const std::string& id, ResearchResult result) {
    std::lock_guard lock(mu_);
    // Replacing a result keeps its original place in the order. With room for two, putting a, b, a
    // again and then c drops a, not b.
    if (results_.count(id)) {
        results_[id] = std::move(result);
        return;
    }
    results_.emplace(id, std::move(result));
    order_.push_back(id);
    while (order_.size() > capacity_) {
        // The map entry goes first because its key is read from the front of order_.
        results_.erase(order_.front());
        order_.erase(order_.begin());
    }
}

// Returns a copy, so the caller can use it after the lock is released while other threads replace
// or evict the entry.
std::optional<ResearchResult> ResearchStore::get(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = results_.find(id);
    if (it == results_.end()) return std::nullopt;
    return it->second;
}

// Matches are copied under the lock and sorted after it is released, which keeps writers from
// waiting on the sort. An absent filter matches everything.
std::vector<ResearchResult> ResearchStore::list(const std::optional<std::string>& entity_type,
                                                const std::optional<db::Uuid>& entity_id, std::size_t limit) const {
    std::vector<ResearchResult> out;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, r] : results_) {
            if (entity_type && r.entity_type != *entity_type) continue;
            if (entity_id && r.entity_id != *entity_id) continue;
            out.push_back(r);
        }
    }
    // The map yields results by id, and the stable sort keeps that order for runs with equal start
    // times.
    std::stable_sort(out.begin(), out.end(),
                     [](const ResearchResult& a, const ResearchResult& b) { return a.started_at > b.started_at; });
    // Cutting after the sort keeps the newest ones; a limit of 0 gives an empty list.
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::size_t ResearchStore::size() const {
    std::lock_guard lock(mu_);
    return results_.size();
}

// Both containers are emptied together; an id left in order_ would still count toward the
// capacity.
void ResearchStore::clear() {
    std::lock_guard lock(mu_);
    results_.clear();
    order_.clear();
}

// One store for the whole process, with the default capacity, built on first use. The language
// makes that first construction thread-safe, and the store's mutex covers later calls.
ResearchStore& research_store() {
    static ResearchStore store;
    return store;
}

}  // namespace qv::services::ai
