/*
 * Sends HTTP requests through libcurl and turns the outcome into a Response or an Error.
 * Client::send makes one easy handle per call, attaches the process-wide connection share and lets
 * on_header and on_data fill a Transfer while curl_easy_perform runs; the get and JSON helpers
 * only build a Request and end in the same send. BearerClient wraps a Client, adds the token to a
 * copy of the request and repeats it once after a 401. Its token and renewal count are guarded by
 * a mutex that is not held during network calls or the refresh callback.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "core/logging.hpp"
#include "core/text.hpp"

namespace qv::core::http {

namespace chr = std::chrono;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = logger("core.http");
    return l;
}

// Called by the Client constructor, so libcurl is set up once before the first handle is made,
// even when several threads construct clients at the same time.
void global_init() {
    static std::once_flag ready;
    std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One cache of open connections, name lookups and TLS sessions for every
// request of the process, so that a run of calls to one service (hundreds of
// Gmail message reads) reuses its connection instead of a new TCP and TLS
// handshake per call. libcurl asks for the locks; each kind of data has its own.
struct ConnectionShare {
    CURLSH* handle = nullptr;
    // Indexed directly by curl_lock_data; the LAST enumerator gives the array its size.
    std::mutex locks[CURL_LOCK_DATA_LAST];

    ConnectionShare() {
        handle = curl_share_init();
        // The null handle stays: send() then skips CURLOPT_SHARE and requests run without shared
        // connections.
        if (!handle) return;
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
        // libcurl keeps this pointer for the callbacks, so the object must not move or die while
        // the share is in use.
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // The access mode is ignored and readers lock exclusively too; unlock is not told the mode, so
    // a plain mutex fits both calls.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<ConnectionShare*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<ConnectionShare*>(user)->locks[data].unlock();
    }
};

CURLSH* connection_share() {
    // Kept to the end of the process: handles of late requests may still use it.
    static ConnectionShare* share = new ConnectionShare();
    return share->handle;
}

// State of one curl_easy_perform, passed to both callbacks. The request is borrowed; the two flags
// record why on_data refused data, because libcurl itself reports just a write error.
struct Transfer {
    const Request* request;
    std::size_t limit;
    Response response;
    bool too_large = false;
    bool stopped = false;
};

// Returning anything other than n makes libcurl abort the transfer, which is how both refusals
// below end it; send() then reads the flags to learn the reason.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Error answers are kept whole even when streaming, so their text can be reported.
    if (t.request->on_body && t.response.status < 400) {
        if (!t.request->on_body(std::string_view(data, n))) {
            t.stopped = true;
            return 0;
        }
        return n;
    }
    // The limit counts decompressed bytes, as libcurl decodes before it calls here. A body of
    // exactly the limit passes: with a limit of 10 and 6 bytes held, a chunk of 4 is taken and one
    // of 5 refused.
    if (t.response.body.size() + n > t.limit) {
        t.too_large = true;
        return 0;
    }
    t.response.body.append(data, n);
    return n;
}

// libcurl calls this with one complete header line at a time, status line included, before the
// body arrives. That order lets on_data rely on the status when it chooses between streaming and
// keeping.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after a redirect or a 100 Continue): start over.
        t.response.headers.clear();
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            // Three digits after the version; anything else leaves no status.
            const std::string_view code = line.substr(sp + 1, 3);
            long status = 0;
            const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
            // "HTTP/2 404" gives 404; for "HTTP/1.1 40x" the parse stops after 40, short of the
            // end, so the status is 0.
            t.response.status = ec == std::errc() && end == code.data() + code.size() ? status : 0;
        }
        return n;
    }
    // The blank line that ends the headers has no colon and is skipped. Splitting at the first
    // colon leaves later ones, as in a time of day, in the value. Repeated headers stay separate
    // entries.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t.response.headers.emplace_back(to_lower_ascii(trim_view(line.substr(0, colon))),
                                        std::string(trim_view(line.substr(colon + 1))));
    return n;
}

// Codes that mean an answer came but could not be used map to invalid_response. Whatever is not
// listed, such as failed name lookups, refused connections and TLS errors, counts as unreachable.
Error::Kind classify(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return Error::Kind::timeout;
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL: return Error::Kind::invalid_response;
    default: return Error::Kind::unreachable;
    }
}

std::string status_message(const std::string& method, const std::string& url, long status) {
    return "HTTP " + std::to_string(status) + " from " + method + " " + loggable_url(url);
}

// A null `body` sends none and leaves out Content-Type. The headers added here go after the
// caller's and replace nothing, so a caller's own Accept stays in the list.
Request json_request(const std::string& method, const std::string& url, const nlohmann::json* body,
                     const Headers& headers) {
    Request r;
    r.method = method;
    r.url = url;
    r.headers = headers;
    if (body) {
        r.headers.emplace_back("Content-Type", "application/json");
        // Invalid UTF-8 in a string is replaced by U+FFFD; with the default handler dump() would
        // throw.
        r.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    r.headers.emplace_back("Accept", "application/json");
    return r;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::optional<std::string> Response::header(std::string_view name) const {
    // on_header stores names in lower case, so folding the wanted name is enough. Of repeated
    // headers the first received is returned.
    const std::string wanted = to_lower_ascii(name);
    for (const auto& [k, v] : headers)
        if (k == wanted) return v;
    return std::nullopt;
}

nlohmann::json Response::json() const {
    // Without exceptions a parse failure gives a discarded value, which becomes this client's own
    // Error with the status and body attached. An empty body fails the same way.
    nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) throw Error(Error::Kind::invalid_response, "the answer is not JSON", status, body);
    return j;
}

// "h/api/" and "/v1" give "h/api/v1". A path that is empty or only slashes gives the base without
// its trailing slashes; an empty base leaves "/v1".
std::string join_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return std::string(base);
    return std::string(base) + "/" + std::string(path);
}

std::string loggable_url(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    std::string out(url.substr(0, cut));
    // user:password@ before the host never shows either.
    const auto scheme = out.find("://");
    const auto host_start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto slash = out.find('/', host_start);
    const auto at = out.rfind('@', slash == std::string::npos ? out.size() : slash);
    if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
    return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += url_encode(k) + "=" + url_encode(v);
    }
    return out;
}

// ---------------------------------------------------------------- Client

Client::Client(ClientOptions options) : options_(std::move(options)) { global_init(); }

// Each call has its own handle and Transfer, so calls on one Client have only the options and the
// connection share in common.
Response Client::send(const Request& request) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw Error(Error::Kind::unreachable, "cannot start an HTTP request");
    CURL* c = handle.get();

    curl_slist* list = nullptr;
    bool has_agent = false;
    for (const auto& [name, value] : request.headers) {
        if (iequals_ascii(name, "User-Agent")) has_agent = true;
        // curl_slist_append copies the text, so the temporary string may go at once.
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    if (!has_agent) list = curl_slist_append(list, ("User-Agent: " + options_.user_agent).c_str());
    // libcurl does not copy the list, so it must live until the transfer is done; this owner frees
    // it also when an Error is thrown below.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);

    Transfer t{&request, options_.max_body_bytes, {}, false, false};
    char error[CURL_ERROR_SIZE] = {};
    const auto connect = request.connect_timeout.value_or(options_.connect_timeout);
    const auto total = request.timeout.value_or(options_.timeout);

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets are held to the same two schemes, so a Location header cannot lead to
    // another protocol libcurl speaks, such as file.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // With max_redirects at 0 or less nothing is followed and the 3xx answer itself is returned.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    // Keeps libcurl from using signals for its time-outs, since signals act on the whole process
    // and do not mix with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (CURLSH* share = connection_share()) curl_easy_setopt(c, CURLOPT_SHARE, share);
    // Compressed answers, gzip or deflate: every service called offers gzip, and a
    // server that answers with brotli (the test fakes) spends a millisecond per small answer.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const std::string method = to_upper_ascii(request.method);
    if (method == "HEAD") {
        // Without this libcurl would wait for a body that the answer to a HEAD does not have.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !request.body.empty()) {
        // POSTFIELDS below turns the transfer into a POST, so any other method only swaps the
        // verb. A GET with a body comes this way too, and a DELETE without one sends a body of
        // length 0.
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        // The explicit size lets a body with zero bytes in it go out whole; libcurl would
        // otherwise measure it as a C string. The data is not copied, so request.body must stay
        // unchanged until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }

    const auto started = chr::steady_clock::now();
    const CURLcode rc = curl_easy_perform(c);
    const auto ms = chr::duration_cast<chr::milliseconds>(chr::steady_clock::now() - started).count();
    const std::string where = method + " " + loggable_url(request.url);
    if (rc != CURLE_OK) {
        Error::Kind kind = classify(rc);
        // The buffer stays empty when libcurl had no detail to add; the general text for the code
        // then serves.
        std::string reason = *error ? error : curl_easy_strerror(rc);
        // A refusal by on_data arrives as a plain write error, so the flags supply the real
        // reason.
        if (t.too_large) {
            kind = Error::Kind::invalid_response;
            reason = "the answer is larger than " + std::to_string(options_.max_body_bytes) + " bytes";
        } else if (t.stopped) {
            kind = Error::Kind::invalid_response;
            reason = "the answer was not taken whole";
        }
        log()->debug("{} failed after {} ms: {}", where, ms, reason);
        throw Error(kind, where + ": " + reason);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The parsed status served on_data during the transfer; libcurl's own value for the last
    // answer is the one reported.
    t.response.status = status;
    log()->debug("{} -> {} ({} ms)", where, status, ms);
    if (status >= 400 && !request.accept_error_status)
        throw Error(Error::Kind::status, status_message(method, request.url, status), status, t.response.body);
    // A member of a local is not moved implicitly; without std::move the whole body would be
    // copied.
    return std::move(t.response);
}

Response Client::get(const std::string& url, const Headers& headers) const {
    Request r;
    r.url = url;
    r.headers = headers;
    return send(r);
}

nlohmann::json Client::get_json(const std::string& url, const Headers& headers) const {
    return send(json_request("GET", url, nullptr, headers)).json();
}

nlohmann::json Client::send_json(const std::string& method, const std::string& url, const nlohmann::json& body,
                                 const Headers& headers) const {
    return send(json_request(method, url, &body, headers)).json();
}

// ---------------------------------------------------------------- BearerClient

BearerClient::BearerClient(const Client& http, std::string access_token, Refresh refresh)
    : http_(http), refresh_(std::move(refresh)), token_(std::move(access_token)) {}

std::string BearerClient::access_token() const {
    std::lock_guard lock(mu_);
    return token_;
}

int BearerClient::refreshes() const {
    std::lock_guard lock(mu_);
    return refreshes_;
}

// Works on a copy, so the caller's request never carries the token and a retry does not hold two
// Authorization headers. Error statuses are accepted here so that send() gets to see the 401.
Response BearerClient::send_once(Request request, const std::string& token) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.accept_error_status = true;
    // http_ is a reference: the Client must outlive this object.
    return http_.send(request);
}

Response BearerClient::send(const Request& request) {
    const bool accept_errors = request.accept_error_status;
    const std::string used = access_token();
    Response r = send_once(request, used);
    // Without a refresh function a 401 is handled like any other error status.
    if (r.status == 401 && refresh_) {
        std::string fresh;
        {
            std::lock_guard lock(mu_);
            fresh = token_;
        }
        // Another call may have renewed it meanwhile: then that token is tried.
        if (fresh == used) {
            // Runs unlocked, so the callback may take its time or call access_token(), which locks
            // the same non-recursive mutex. If it throws, the exception reaches the caller and the
            // token and count stay as they were.
            fresh = refresh_();
            std::lock_guard lock(mu_);
            token_ = fresh;
            ++refreshes_;
        }
        log()->debug("{} {}: access token renewed after 401", to_upper_ascii(request.method),
                     loggable_url(request.url));
        // The one retry: a second 401 falls through to the check below. A streaming on_body has
        // seen nothing of the first answer, because on_data keeps error texts out of it.
        r = send_once(request, fresh);
    }
    // send_once does not throw for a status, so the error Client::send would have raised is raised
    // here.
    if (r.status >= 400 && !accept_errors)
        throw Error(Error::Kind::status, status_message(to_upper_ascii(request.method), request.url, r.status),
                    r.status, r.body);
    return r;
}

Response BearerClient::get(const std::string& url, const Headers& headers) {
    Request r;
    r.url = url;
    r.headers = headers;
    return send(r);
}

nlohmann::json BearerClient::get_json(const std::string& url, const Headers& headers) {
    return send(json_request("GET", url, nullptr, headers)).json();
}

nlohmann::json BearerClient::send_json(const std::string& method, const std::string& url, const nlohmann::json& body,
                                       const Headers& headers) {
    return send(json_request(method, url, &body, headers)).json();
}

}  // namespace qv::core::http
