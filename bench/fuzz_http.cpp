// quorvella-fuzz: sends mutated requests over every route of a running
// server and reports what came back. Run by bench/fuzz.sh, which starts the
// server over a seeded throwaway install.
//
//   quorvella-fuzz --port P --routes FILE [--requests N] [--seed S] [--pid PID]
//                  [--read-timeout-ms MS] [--large-bodies K]
//
// FILE holds the route list of `quorvella-server --routes` (method, pattern,
// body limit per line). Each request takes a random route, fills its path
// parameters with real ids or mutated text, adds mutated query parameters and
// (for POST, PUT, PATCH, DELETE) a form, JSON, multipart or raw body of a
// random, sometimes wrong, type. A few requests break the framing itself (no
// Content-Length, a body that stops half-way, no Host). It fails (exit 1) on
// any 5xx answer, a request left without an answer, an answer that took
// longer than the read timeout allows, a server that died, or resident
// memory above --max-rss-mb.
#include <httplib.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The pattern keeps its placeholders, such as {id:uuid}; Fuzzer::fill replaces them anew for each
// request.
struct Route {
    std::string method, pattern;
    std::size_t max_body = 0;
};

// Reads three whitespace-separated fields per route and stops at the first entry that does not
// parse, so later lines are then ignored. A file that cannot be opened gives an empty list, which
// main turns into exit code 2.
std::vector<Route> read_routes(const std::string& file) {
    std::ifstream in(file);
    std::vector<Route> out;
    Route r;
    while (in >> r.method >> r.pattern >> r.max_body) out.push_back(r);
    return out;
}

// Takes the VmRSS line of /proc/PID/status, whose figure is in kB, and divides it as an integer:
// 102399 kB counts as 99 MB. It returns -1 when there is no such process or no such line, which
// also covers the default pid 0, and -1 never raises a maximum kept with std::max.
long rss_mb(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. Without a pid
// there is nothing to test, so the server counts as alive and only its answers are judged.
bool alive(int pid) { return pid <= 0 || ::kill(pid, 0) == 0; }

// Works byte by byte, not by character, so malformed UTF-8 survives the trip: the byte 0xff
// becomes %FF and a space becomes %20.
std::string url_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be
    // negative, which is outside what isalnum accepts and would index before the start of hex.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Builds the requests, sends them and times the answers. Every random choice draws on rng_, so
// adding, removing or reordering a draw changes all that follows for a given seed. seed_rows or
// harvest has to run before any path is filled, because path_value takes from ids_ without
// checking that it holds something. Most requests share client_ and its kept-alive connection;
// broken_framing opens a socket of its own.
class Fuzzer {
public:
    Fuzzer(int port, unsigned seed) : port_(port), rng_(seed), client_("127.0.0.1", port) {
        client_.set_connection_timeout(5);
        // Far above the 7 seconds that main allows by default, so a slow answer is still received
        // and reported with its time instead of turning into a missing one.
        client_.set_read_timeout(30);
        client_.set_write_timeout(30);
        client_.set_keep_alive(true);
    }

    std::mt19937& rng() { return rng_; }
    // Gives 0 to n - 1, both included. n must be at least 1, since the range would otherwise end
    // before it starts.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    template <class T>
    const T& one(const std::vector<T>& v) {
        // The vector must not be empty. The result is a reference into it, so one taken from ids_
        // holds only until the next harvest reassigns that vector.
        return v[static_cast<std::size_t>(pick(static_cast<int>(v.size())))];
    }

    // Real rows to aim at: creates a few, then collects the ids the pages show.
    void seed_rows() {
        // The bodies are encoded by hand: %40 stands for the @ of the address and %23 for the # of
        // the colour. Starting at 100000 keeps the colour at six digits, from #100000 to #100009.
        for (int i = 0; i < 10; ++i) {
            client_.Post(
                "/people",
                "full_name=Fuzz+Person+" + std::to_string(i) + "&email=p" + std::to_string(i) + "%40example.com",
                "application/x-www-form-urlencoded");
            client_.Post("/tags", "name=Fuzz+Tag+" + std::to_string(i) + "&color=%23" + std::to_string(100000 + i),
                         "application/x-www-form-urlencoded");
        }
        // The interactions below need a person_id, so the ids of the new rows are collected first.
        // A second harvest then picks up the interactions themselves.
        harvest();
        // ids_ mixes the ids of all harvested pages, so person_id may well be the id of a tag. The
        // answers are not looked at here.
        for (int i = 0; i < 5 && !ids_.empty(); ++i)
            client_.Post("/interactions", "medium=call&person_id=" + one(ids_), "application/x-www-form-urlencoded");
        harvest();
    }

    // Scrapes ids out of the page text rather than asking for them in a structured form. Persons,
    // tags, interactions and whatever else the pages show end up in one list, so a route is often
    // given a well-formed id of the wrong kind.
    void harvest() {
        // Matches lower-case version 4 UUIDs only: the third group must begin with 4 and the
        // fourth with 8, 9, a or b. Ids in another form are passed over.
        static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
        // Starting from the known ids means the list only grows. Ids of rows deleted meanwhile
        // stay in it, and requests go on aiming at them.
        std::set<std::string> found(ids_.begin(), ids_.end());
        for (const char* page : {"/people?per_page=250", "/tags", "/interactions", "/views", "/settings/backup"}) {
            auto res = client_.Get(page);
            if (!res) continue;
            for (std::sregex_iterator it(res->body.begin(), res->body.end(), uuid), end; it != end; ++it)
                found.insert(it->str());
        }
        // The set has removed duplicates and sorted the ids, so an index drawn later depends on
        // which ids exist and not on the order in which the pages showed them.
        ids_.assign(found.begin(), found.end());
        // Guarantees that ids_ is never empty after a harvest, even if no page answered. The
        // stand-by id has the version 4 form, so it passes a format check.
        if (ids_.empty()) ids_.push_back("00000000-0000-4000-8000-000000000000");
    }

    // Draws one value: 2% are a long run of one letter, a quarter of the rest (24.5% of all) are
    // harvested ids, and what remains is split evenly between plausible and hostile text. The
    // plausible half matters because a request refused at the first check never reaches the code
    // behind it.
    std::string text_value() {
        static const std::vector<std::string> plain = {"Ann",          "Ann Example", "ann@example.com",
                                                       "2024-01-31",   "#12ab34",     "true",
                                                       "false",        "1",           "0",
                                                       "yes",          "work",        "personal",
                                                       "call",         "meeting",     "person",
                                                       "organization", "asc",         "desc",
                                                       "full_name",    "both",        "quorvella_only",
                                                       "google_only",  "People",      "Firm Category",
                                                       "daily",        "manual",      "30",
                                                       "1.0.0",        "20",          "250"};
        // Text that tends to break parsers, queries and pages: malformed UTF-8, markup, quoting,
        // path climbing, impossible dates such as 2024-02-30, and numbers just past a limit, such
        // as -9223372036854775809, one below the smallest 64-bit integer. The value with a zero
        // byte is given its length of 3, since the constructor would otherwise stop after the a.
        static const std::vector<std::string> hostile = {"",
                                                         " ",
                                                         "\xff",
                                                         std::string("a\0b", 3),
                                                         "\xc3\x28",
                                                         "\xed\xa0\x80",
                                                         "\xf4\x90\x80\x80",
                                                         "'; DROP TABLE persons;--",
                                                         "<script>alert(1)</script>",
                                                         "\"><img src=x onerror=alert(1)>",
                                                         "../../../etc/passwd",
                                                         "..%2f..%2fetc",
                                                         "0000-00-00",
                                                         "2024-02-30",
                                                         "0001-01-01",
                                                         "99999-01-01",
                                                         "9999999999999999999999",
                                                         "-1",
                                                         "-9223372036854775809",
                                                         "1e309",
                                                         "NaN",
                                                         "😀😀😀",
                                                         "e\xcc\x81",
                                                         "\r\nX-Injected: 1",
                                                         "{\"a\":1}",
                                                         "[1,2,3]",
                                                         "null",
                                                         "%00",
                                                         "%ff",
                                                         "red;background:url(x)",
                                                         "javascript:alert(1)",
                                                         "http://127.0.0.1:1/x",
                                                         std::string(300, 'x')};
        // The length runs from 0 to 199999, so this branch can also give an empty string.
        if (chance(0.02)) return std::string(static_cast<std::size_t>(pick(200000)), 'n');
        if (!ids_.empty() && chance(0.25)) return one(ids_);
        return chance(0.5) ? one(plain) : one(hostile);
    }

    // Returns a value for one path parameter, chosen by the type named in the pattern. Types other
    // than uuid, int and path, and parameters without a type, get encoded free text. The values of
    // the three named types may hold escapes such as %ff already, and fill decides whether to
    // encode them.
    std::string path_value(const std::string& type) {
        if (type == "uuid") {
            if (chance(0.7)) return one(ids_);
            // The other 30% are malformed ids: wrong letters, escaped bytes, 5000 characters, and
            // parent directory steps both plain and escaped.
            static const std::vector<std::string> bad = {
                "not-a-uuid",           "%ff", "%00",   "00000000-0000-0000-0000-00000000000g",
                std::string(5000, 'a'), "..",  "%2e%2e"};
            return one(bad);
        }
        if (type == "int") {
            // Includes the first values that no longer fit: 2147483648 for a signed 32-bit integer
            // and 9223372036854775808 for a signed 64-bit one. The value just before the latter
            // still fits.
            static const std::vector<std::string> ints = {"1",
                                                          "2",
                                                          "3",
                                                          "0",
                                                          "-1",
                                                          "2147483648",
                                                          "9223372036854775807",
                                                          "9223372036854775808",
                                                          "99999999999999999999",
                                                          "1.5",
                                                          "x",
                                                          "%ff"};
            return one(ints);
        }
        if (type == "path") {
            // Slashes and dots in these values must reach the server as they are, so fill leaves
            // them unencoded.
            static const std::vector<std::string> paths = {"2024-01-01_120000_manual.zip",
                                                           "../config.yaml",
                                                           "a/b.zip",
                                                           "README.md",
                                                           "getting-started",
                                                           "%00.zip",
                                                           "x.zip",
                                                           "%ff"};
            return one(paths);
        }
        return url_encode(text_value());
    }

    // Copies the pattern and replaces each placeholder. With /people/{id:uuid}/edit it copies
    // /people/, adds a value, moves last past the closing brace and finally appends /edit.
    std::string fill(const std::string& pattern) {
        // Group 1 is the parameter's name and group 2 its optional type, so {id:uuid} gives uuid
        // and {name} leaves group 2 unmatched.
        static const std::regex param(R"(\{([A-Za-z0-9_]+)(?::([a-z]+))?\})");
        std::string out;
        std::size_t last = 0;
        for (std::sregex_iterator it(pattern.begin(), pattern.end(), param), end; it != end; ++it) {
            out += pattern.substr(last, static_cast<std::size_t>(it->position()) - last);
            const std::string type = (*it)[2].matched ? (*it)[2].str() : "";
            std::string v = path_value(type);
            if (type == "uuid" || type == "int" || type == "path") {
                // Already in URL form; encode only raw bytes that are not.
                if (v.find('%') == std::string::npos && type != "path") v = url_encode(v);
            }
            // A value that already holds a percent sign goes in unchanged: encoding %ff again
            // would give %25ff, and the server would decode that to harmless text instead of the
            // raw byte.
            out += v;
            last = static_cast<std::size_t>(it->position() + it->length());
        }
        return out + pattern.substr(last);
    }

    // Yields 0 to 5 name and value pairs, used for queries, forms, multipart parts and JSON keys
    // alike. A name may come up twice, which forms and queries send twice, while a JSON object
    // keeps one entry for it.
    std::vector<std::pair<std::string, std::string>> fields() {
        static const std::vector<std::string> names = {"full_name",
                                                       "first_name",
                                                       "last_name",
                                                       "name",
                                                       "email",
                                                       "phone",
                                                       "notes",
                                                       "birthday",
                                                       "title",
                                                       "color",
                                                       "category",
                                                       "subcategory",
                                                       "tag_ids",
                                                       "ids",
                                                       "merge_ids",
                                                       "keep_id",
                                                       "person_id",
                                                       "label",
                                                       "is_primary",
                                                       "medium",
                                                       "interaction_date",
                                                       "entity_type",
                                                       "filters_q",
                                                       "sort_by",
                                                       "sort_order",
                                                       "is_default",
                                                       "code",
                                                       "category_id",
                                                       "type_id",
                                                       "option_type",
                                                       "is_active",
                                                       "display_order",
                                                       "default_color",
                                                       "old_name",
                                                       "new_name",
                                                       "backup_enabled",
                                                       "backup_frequency",
                                                       "retention_days",
                                                       "check_for_updates",
                                                       "page",
                                                       "per_page",
                                                       "q",
                                                       "scope",
                                                       "force",
                                                       "contacted",
                                                       "company_name",
                                                       "db_port",
                                                       "database_type",
                                                       "data_directory"};
        std::vector<std::pair<std::string, std::string>> out;
        const int n = pick(6);
        // Names are drawn without regard to the route, so many fields are unknown to the handler
        // that gets them. About 3% of the names are themselves arbitrary text.
        for (int i = 0; i < n; ++i) out.emplace_back(chance(0.97) ? one(names) : text_value(), text_value());
        return out;
    }

    // Builds a random JSON value by calling itself. Arrays and objects can start at depths 0, 1
    // and 2; from depth 3 on the draw covers the five scalar cases only, which is what ends the
    // recursion.
    nlohmann::json json_value(int depth = 0) {
        switch (pick(depth > 2 ? 5 : 7)) {
        case 0: return text_value();
        case 1: return pick(1000) - 500;
        case 2: return nullptr;
        case 3: return chance(0.5);
        case 4: return 1e300;
        case 5: {
            auto a = nlohmann::json::array();
            for (int i = pick(5); i > 0; --i)
                a.push_back(chance(0.6) && !ids_.empty() ? nlohmann::json(one(ids_)) : json_value(depth + 1));
            return a;
        }
        default: {
            auto o = nlohmann::json::object();
            // Only the keys of the drawn pairs are used; the values are drawn again as JSON, so a
            // field expected to be text may hold a number, null or a list.
            for (auto& [k, v] : fields()) o[k] = json_value(depth + 1);
            return o;
        }
        }
    }

    // Roughly 86% of the bodies (0.95 three times over) are well-formed objects with random
    // fields. The rest are written as raw text, because the JSON library would not produce them.
    std::string json_body() {
        // 100000 nested arrays, closed in half of the cases, test how deep a parser is willing to
        // go.
        if (chance(0.05)) return std::string(100000, '[') + std::string(chance(0.5) ? 100000 : 0, ']');
        if (chance(0.05)) return std::string("{\"ids\": [\"\xff\"]}");
        if (chance(0.05)) return "{\"ids\": [1, 2";
        auto o = nlohmann::json::object();
        for (auto& [k, v] : fields()) o[k] = json_value();
        for (const char* list : {"person_ids", "tag_ids", "ids", "order"})
            if (chance(0.3)) o[list] = json_value(1);
        // Random values may hold malformed UTF-8, on which dump throws by default. The replace
        // handler substitutes the bad bytes, so these bodies stay valid and only the hand-written
        // one above carries a raw bad byte.
        return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    // What main needs to judge one request: the time in milliseconds covers a repeated attempt
    // too, and the text describes the request for the failure list.
    struct Outcome {
        int status = 0;  // 0: no answer
        double ms = 0;
        std::string what;
    };

    // Assembles one request for the route, sends it through the shared client and times it. HTTP
    // errors are not judged here; main decides by status and time.
    Outcome send_one(const Route& r) {
        std::string target = fill(r.pattern);
        if (chance(0.5)) {
            target += '?';
            for (auto& [k, v] : fields()) target += url_encode(k) + "=" + url_encode(v) + "&";
        }
        httplib::Headers headers;
        if (chance(0.05)) headers.emplace("Origin", chance(0.5) ? "http://evil.example" : "null");
        if (chance(0.05)) headers.emplace("HX-Request", "true");
        std::string body, type;
        // Every method but GET gets a body, DELETE included.
        const bool with_body = r.method != "GET";
        if (with_body) {
            // Of six equal draws, two give a form, two JSON, one multipart and one free text under
            // an odd type or none.
            switch (pick(6)) {
            case 0:
            case 1: {
                type = "application/x-www-form-urlencoded";
                for (auto& [k, v] : fields()) body += url_encode(k) + "=" + url_encode(v) + "&";
                break;
            }
            case 2:
            case 3:
                type = chance(0.9) ? "application/json" : "application/json; charset=utf-8";
                body = json_body();
                break;
            case 4: {
                const std::string boundary = "fuzzboundary";
                type = "multipart/form-data; boundary=" + boundary;
                // Names and values go in unescaped, so a quote or line break among them also
                // damages the part headers.
                for (auto& [k, v] : fields())
                    body +=
                        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
                if (chance(0.5))
                    body += "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                            "Content-Type: image/png\r\n\r\n\x89PNG\xff\x00\r\n";
                // One multipart body in ten lacks its closing boundary, as if the upload had been
                // cut off.
                body += chance(0.9) ? "--" + boundary + "--\r\n" : "";
                break;
            }
            default: {
                static const std::vector<std::string> types = {"text/plain", "", "application/xml",
                                                               "garbage/garbage;;;"};
                type = one(types);
                body = text_value();
            }
            }
            // One body in a hundred grows by 2097152 bytes, whatever its type.
            if (chance(0.01)) body.append(2 * 1024 * 1024, 'x');
        }
        httplib::Request req;
        req.method = r.method;
        req.path = target;
        req.headers = headers;
        req.body = std::move(body);
        if (!type.empty()) req.set_header("Content-Type", type);
        // The clock starts before the first attempt and is read after the last, so a request that
        // was repeated is charged for both.
        const auto start = Clock::now();
        auto res = client_.send(req);
        if (!res) {
            // The kept-alive connection may have timed out in between, or was
            // closed after a refused body: once more, on a fresh one.
            client_.stop();
            // A request can therefore arrive twice if the server acted on the first but its answer
            // was lost. Only a second failure counts as no answer.
            res = client_.send(req);
        }
        Outcome o;
        o.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        o.status = res ? res->status : 0;
        // The target is cut to 160 characters, since a single value may run to hundreds of
        // thousands once encoded.
        o.what = r.method + " " + target.substr(0, 160) + (type.empty() ? "" : " [" + type + "]");
        if (res && res->status >= 500) o.what += " -> " + res->body.substr(0, 200);
        return o;
    }

    // A request whose framing is broken on purpose; true when the server
    // answered (or closed) within `limit`.
    bool broken_framing(std::chrono::milliseconds limit, std::string& what) {
        // Written as raw bytes because an HTTP client would correct them. The body announced as
        // 1000 bytes holds 14, and the chunk announced as 5 bytes holds 2; in both cases the
        // server waits for data that never comes until its own timeout ends the wait.
        static const std::vector<std::string> requests = {
            "POST /people HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\n\r\nfull_name=x",
            "POST /people HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n",
            "POST /people HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\nfull_name=slow",
            "PUT /people/00000000-0000-4000-8000-000000000000 HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
            "chunked\r\n\r\n5\r\nab",
            "GET /people HTTP/1.1\r\n\r\n",
            "GET /people HTTP/1.1\r\nHost: 127.0.0.1.nip.io\r\n\r\n",
            "GARBAGE\r\n\r\n",
            "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
        };
        const auto& request = one(requests);
        what = request.substr(0, 60);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection returns false like a hang does, so main lists it as a failure too.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return false;
        }
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // The socket stays open during the wait, so it is the server that has to end a half-sent
        // request. poll returns 0 once the limit has passed with nothing to read.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        char buf[256];
        // recv gives 0 when the server closed the connection in order, and that counts as an
        // answer as much as bytes do. An error on the socket does not.
        const bool answered = ready > 0 && ::recv(fd, buf, sizeof buf, 0) >= 0;
        ::close(fd);
        return answered;
    }

    // A body of `size` bytes to a route that takes far less.
    Outcome huge_body(const Route& r, const std::string& payload) {
        // A path the server takes (a longer one is refused before its body, with the connection).
        std::string target = fill(r.pattern);
        while (target.size() > 1024) target = fill(r.pattern);
        // Timing starts after the path is settled, so redrawing long paths does not count.
        const auto start = Clock::now();
        auto res = client_.Post(target, payload, "application/x-www-form-urlencoded");
        if (!res) {
            // The kept-alive connection may have timed out in between: once more, on a fresh one.
            client_.stop();
            res = client_.Post(target, payload, "application/x-www-form-urlencoded");
        }
        Outcome o;
        o.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        o.status = res ? res->status : 0;
        // Shifting by 20 bits turns bytes into whole MB: 62914560 becomes 60.
        o.what = "POST " + target.substr(0, 100) + " with " + std::to_string(payload.size() >> 20) + " MB -> " +
                 std::to_string(o.status);
        return o;
    }

    httplib::Client& client() { return client_; }

private:
    int port_;
    std::mt19937 rng_;
    httplib::Client client_;
    // Sorted, without duplicates and never empty once harvest has run.
    std::vector<std::string> ids_;
};

}  // namespace

// Seeds rows, runs the request loop while collecting failures, then checks health and memory and
// prints a summary. Exit code 0 means a pass, 1 a failed run and 2 an unusable route list; the
// option parser ends the program itself on bad arguments.
int main(int argc, char** argv) {
    CLI::App cli{"Fuzzes a running Quorvella server"};
    int port = 0, pid = 0, requests = 3000, large = 24;
    unsigned seed = 1;
    long read_timeout_ms = 5000, max_rss_mb = 100;
    std::string routes_file;
    cli.add_option("--port", port, "server port")->required();
    cli.add_option("--routes", routes_file, "route list (quorvella-server --routes)")->required();
    cli.add_option("--requests", requests, "number of mutated requests");
    cli.add_option("--seed", seed, "random seed");
    cli.add_option("--pid", pid, "server process, for its resident memory and liveness");
    cli.add_option("--read-timeout-ms", read_timeout_ms, "the server's read timeout");
    cli.add_option("--large-bodies", large, "60 MB bodies to send, spread over the run");
    cli.add_option("--max-rss-mb", max_rss_mb, "resident memory the server may reach");
    bool trace = false;
    cli.add_flag("--trace-memory", trace, "print each request after which resident memory grew by 2 MB or more");
    CLI11_PARSE(cli, argc, argv);

    // The server closes connections whose body it will not read; a write to
    // one must fail, not end the fuzzer.
    ::signal(SIGPIPE, SIG_IGN);
    const auto routes = read_routes(routes_file);
    if (routes.empty()) {
        std::cerr << "no routes in " << routes_file << "\n";
        return 2;
    }
    Fuzzer f(port, seed);
    f.seed_rows();

    // Taken after the seeding, so the starting figure belongs to a server that has already handled
    // requests.
    const long rss_start = rss_mb(pid);
    long rss_max = rss_start;
    std::map<int, int> by_class;
    std::vector<std::string> failures;
    int no_answer = 0, slow = 0, framing = 0, framing_hung = 0;
    double slowest = 0;
    std::string slowest_what;
    // The 2 seconds on top leave the server time to notice its own timeout and answer: with the
    // default of 5000 ms a request counts as hung after 7000 ms.
    const double hang_ms = static_cast<double>(read_timeout_ms) + 2000;
    // Built once, outside the loop, so that filling 60 MB is not repeated for each large body.
    const std::string sixty_mb(60u << 20, 'x');
    // Spreads the large bodies evenly: 3000 requests and 24 bodies give one every 125. With fewer
    // requests than bodies the division gives 0, and the lower bound of 1 keeps the remainder
    // below from dividing by zero. A value of 0 turns large bodies off.
    const int large_every = large > 0 ? std::max(1, requests / large) : 0;
    int large_sent = 0;
    const auto begin = Clock::now();

    for (int i = 0; i < requests; ++i) {
        // Requests create and delete rows as they go, so the ids are refreshed every 200 rounds.
        if (i % 200 == 0) f.harvest();
        if (f.chance(0.01)) {
            std::string what;
            ++framing;
            if (!f.broken_framing(std::chrono::milliseconds(static_cast<long>(hang_ms)), what)) {
                ++framing_hung;
                failures.push_back("no answer within the read timeout: " + what);
            }
            // These rounds yield no Outcome, so they skip the status, time and memory checks
            // below. A large body due in such a round is not made up for, which is why the number
            // sent is counted.
            continue;
        }
        const auto& route = f.one(routes);
        Fuzzer::Outcome o;
        if (large_every && i % large_every == 0 && large_sent < large) {
            ++large_sent;
            o = f.huge_body(route, sixty_mb);
        } else {
            o = f.send_one(route);
        }
        // Integer division groups by class: 404 goes to 4, 503 to 5 and a missing answer to 0.
        ++by_class[o.status / 100];
        if (o.status == 0) {
            ++no_answer;
            failures.push_back("no answer: " + o.what);
        } else if (o.status >= 500) {
            failures.push_back(std::to_string(o.status) + ": " + o.what);
        }
        if (o.ms > slowest) {
            slowest = o.ms;
            slowest_what = o.what;
        }
        // Independent of the status check, so one request can add two failures, for instance a 503
        // that took 8 seconds.
        if (o.ms > hang_ms) {
            ++slow;
            failures.push_back("took " + std::to_string(static_cast<long>(o.ms)) + " ms: " + o.what);
        }
        // Tracing reads the memory after each request to tie growth to its cause. Without it every
        // 50th round is enough for the maximum and costs less.
        if (trace) {
            static long last = rss_start;
            const long now = rss_mb(pid);
            if (now - last >= 2)
                std::printf("  rss %ld -> %ld MB after %s\n", last, now, o.what.substr(0, 120).c_str());
            last = now;
            rss_max = std::max(rss_max, now);
        } else if (i % 50 == 0) {
            rss_max = std::max(rss_max, rss_mb(pid));
        }
        // Stops at once, as every later request would only add another missing answer.
        if (!alive(pid)) {
            failures.push_back("the server died after " + std::to_string(i) + " requests");
            break;
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
    rss_max = std::max(rss_max, rss_mb(pid));
    // A last plain request shows whether the server still serves, which a living process alone
    // does not prove.
    auto health = f.client().Get("/health");
    const long rss_end = rss_mb(pid);

    std::printf("requests        %d in %.1f s over %zu routes (seed %u)\n", requests, secs, routes.size(), seed);
    std::printf("answers         1xx-3xx %d, 4xx %d, 5xx %d, none %d\n", by_class[1] + by_class[2] + by_class[3],
                by_class[4], by_class[5], no_answer);
    std::printf("broken framing  %d sent, %d left hanging\n", framing, framing_hung);
    std::printf("60 MB bodies    %d sent\n", large_sent);
    std::printf("slowest answer  %.0f ms (%s)\n", slowest, slowest_what.substr(0, 100).c_str());
    std::printf("resident memory start %ld MB, max %ld MB, end %ld MB (limit %ld MB)\n", rss_start, rss_max, rss_end,
                max_rss_mb);
    std::printf("server          %s, /health %d\n", alive(pid) ? "alive" : "DEAD", health ? health->status : 0);
    // Prints the first 30 failures at most; the verdict below still rests on the whole list.
    for (std::size_t i = 0; i < failures.size() && i < 30; ++i) std::printf("  FAIL %s\n", failures[i].c_str());
    // The memory limit applies only when a pid was given, since rss_max is otherwise just -1.
    const bool ok = failures.empty() && slow == 0 && alive(pid) && health && health->status == 200 &&
                    (pid <= 0 || rss_max <= max_rss_mb);
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
