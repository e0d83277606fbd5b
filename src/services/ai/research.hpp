#pragma once
// AI research on one person or organization of the records: quoted-name
// queries (more with each depth) over the web, YouTube and podcasts, the hits
// merged without repeated addresses, up to 15 of them with the record's data
// handed to a model, its reply read into categorized findings, and a short
// summary. Results live in process memory (the last 200), never in the
// database.
//
//   PersonResearcher researcher(ctx, db);
//   ResearchResult r = researcher.research(person_id, ResearchConfig{.depth = ResearchDepth::quick});
//   research_store().put(id, r);
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/session.hpp"
#include "services/ai/search.hpp"

namespace qv::services {
class AppContext;
}

namespace qv::services::ai {

enum class ResearchStatus { pending, in_progress, completed, failed, cancelled };
enum class ResearchDepth { quick, standard, deep };
std::string to_string(ResearchStatus status);
std::string to_string(ResearchDepth depth);
// "quick", "standard", "deep"; nothing for any other text.
std::optional<ResearchDepth> research_depth(const std::string& text);

struct ResearchConfig {
    ResearchDepth depth = ResearchDepth::standard;
    bool include_news = true;
    bool include_videos = true;
    bool include_podcasts = true;
    int max_results_per_source = 5;
    bool auto_suggest_updates = true;
    std::optional<std::string> provider_name = std::nullopt;
};

struct ResearchSource {
    std::string title, url, snippet;
    std::string source_type;  // "web", "video", "podcast", "news"
    std::optional<std::string> published_date;
    nlohmann::json metadata = nlohmann::json::object();
    static ResearchSource from_search_result(const SearchResult& hit, std::string source_type);
};

struct ResearchFinding {
    std::string category;
    std::string summary;
    double confidence = 0.5;
    std::vector<ResearchSource> sources;
    std::optional<std::string> suggested_field;
    std::optional<std::string> suggested_value;
};

struct ResearchResult {
    std::string entity_type;  // "person" or "organization"
    db::Uuid entity_id;
    std::string entity_name;
    ResearchStatus status = ResearchStatus::pending;
    db::Timestamp started_at{};
    std::optional<db::Timestamp> completed_at;
    ResearchConfig config;
    std::vector<ResearchSource> sources;
    std::vector<ResearchFinding> findings;
    std::optional<std::string> summary;
    std::optional<std::string> error;

    std::optional<double> duration_seconds() const;
    nlohmann::json to_dict() const;
};

// How long a run may take; a run past it ends failed.
inline constexpr std::chrono::seconds RESEARCH_TIME_LIMIT{300};

class ResearchWorkflow {
public:
    ResearchWorkflow(AppContext& ctx, db::Session& db, std::string entity_type);
    virtual ~ResearchWorkflow() = default;

    ResearchResult research(const db::Uuid& entity_id, const ResearchConfig& config = {});
    virtual std::vector<std::string> get_search_queries(const db::Uuid& entity_id, const ResearchConfig& config) = 0;
    std::vector<ResearchSource> search_all_sources(const std::string& query, const ResearchConfig& config);
    static std::vector<ResearchSource> deduplicate_sources(std::vector<ResearchSource> sources);

    // Reading a model's reply into findings (the first three sources go with each).
    virtual std::vector<ResearchFinding> parse_ai_findings(const std::string& reply,
                                                           const std::vector<ResearchSource>& sources) = 0;
    std::string generate_summary(const std::string& name, const std::vector<ResearchSource>& sources,
                                 const std::vector<ResearchFinding>& findings) const;

    // Tests pause the searches this way (no real waits).
    std::function<void(std::chrono::milliseconds)> pause;
    // A run still going when this has passed (by the application's clock) ends failed.
    std::chrono::seconds time_limit = RESEARCH_TIME_LIMIT;

protected:
    // The record's name, or nothing when it does not exist.
    virtual std::optional<std::string> record_name(const db::Uuid& id) = 0;
    virtual std::string system_message() const = 0;
    virtual std::string record_lines(const db::Uuid& id) = 0;
    virtual std::string instruction_lines() const = 0;
    ResearchFinding create_finding(const std::string& category, const std::vector<std::string>& lines,
                                   const std::vector<ResearchSource>& sources) const;
    std::vector<ResearchFinding> analyze_findings(const db::Uuid& id, const std::vector<ResearchSource>& sources,
                                                  ResearchConfig& config);
    void create_suggestions(const db::Uuid& id, const std::vector<ResearchFinding>& findings);
    db::Timestamp now() const;

    AppContext& ctx_;
    db::Session& db_;
    std::string entity_type_;
};

class PersonResearcher : public ResearchWorkflow {
public:
    PersonResearcher(AppContext& ctx, db::Session& db) : ResearchWorkflow(ctx, db, "person") {}
    std::vector<std::string> get_search_queries(const db::Uuid& id, const ResearchConfig& config) override;
    std::vector<ResearchFinding> parse_ai_findings(const std::string& reply,
                                                   const std::vector<ResearchSource>& sources) override;

protected:
    std::optional<std::string> record_name(const db::Uuid& id) override;
    std::string system_message() const override;
    std::string record_lines(const db::Uuid& id) override;
    std::string instruction_lines() const override;
};

class CompanyResearcher : public ResearchWorkflow {
public:
    CompanyResearcher(AppContext& ctx, db::Session& db) : ResearchWorkflow(ctx, db, "organization") {}
    std::vector<std::string> get_search_queries(const db::Uuid& id, const ResearchConfig& config) override;
    std::vector<ResearchFinding> parse_ai_findings(const std::string& reply,
                                                   const std::vector<ResearchSource>& sources) override;

protected:
    std::optional<std::string> record_name(const db::Uuid& id) override;
    std::string system_message() const override;
    std::string record_lines(const db::Uuid& id) override;
    std::string instruction_lines() const override;
};

// The results of the runs of this process, the last `capacity` kept.
class ResearchStore {
public:
    explicit ResearchStore(std::size_t capacity = 200) : capacity_(capacity) {}
    void put(const std::string& id, ResearchResult result);
    std::optional<ResearchResult> get(const std::string& id) const;
    // Newest started first, filtered when asked.
    std::vector<ResearchResult> list(const std::optional<std::string>& entity_type,
                                     const std::optional<db::Uuid>& entity_id, std::size_t limit) const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::size_t capacity_;
    std::map<std::string, ResearchResult> results_;
    std::vector<std::string> order_;  // insertion order, oldest first
};
ResearchStore& research_store();

}  // namespace qv::services::ai
