// Gmail threads of the fake Google: the mailbox's messages grouped by thread
// id, searched by the from:/to: terms the per-person history sends.
#include <algorithm>

#include "core/text.hpp"
#include "fakes/fake_google.hpp"

namespace qv::testing {

namespace {

using nlohmann::json;

// The value of the first header with this name, ignoring case; empty when there is none.
std::string header_of(const FakeGmailMessage& m, const std::string& name) {
    for (const auto& [n, v] : m.headers)
        if (core::iequals_ascii(n, name)) return v;
    return {};
}

// "from:a OR to:b …": a message matches when any term's address is in its From or To header.
bool matches(const FakeGmailMessage& m, const std::string& q) {
    // A blank query selects every message.
    if (core::trim(q).empty()) return true;
    const auto from = core::to_lower_ascii(header_of(m, "From"));
    const auto to = core::to_lower_ascii(header_of(m, "To"));
    std::size_t pos = 0;
    // Each round takes the text up to the next " OR " and then skips those 4 characters. For
    // "from:ann OR to:bob" the terms start at 0 and 12; after the last one pos is 18 + 4, past the
    // end, and the loop stops.
    while (pos <= q.size()) {
        auto end = q.find(" OR ", pos);
        if (end == std::string::npos) end = q.size();
        const auto term = core::to_lower_ascii(core::trim(q.substr(pos, end - pos)));
        // The address only has to occur somewhere in the header, so a display name around it does
        // no harm. Terms with other prefixes match nothing.
        if (term.starts_with("from:") && from.find(term.substr(5)) != std::string::npos) return true;
        if (term.starts_with("to:") && to.find(term.substr(3)) != std::string::npos) return true;
        pos = end + 4;
    }
    return false;
}

}  // namespace

// Status 0 has to erase the entry, because the route fails on any entry it finds without looking
// at its value.
void FakeGoogle::fail_thread_list(const std::string& email, int status) {
    auto l = lock();
    if (status == 0)
        failing_thread_lists_.erase(email);
    else
        failing_thread_lists_[email] = status;
}

// Keyed by thread id alone, so the failure applies whichever user asks. As above, 0 must erase the
// entry.
void FakeGoogle::fail_thread(const std::string& id, int status) {
    auto l = lock();
    if (status == 0)
        failing_threads_.erase(id);
    else
        failing_threads_[id] = status;
}

void FakeGoogle::add_thread_routes() {
    api_route("GET", "/gmail/v1/users/me/threads", [this](const GoogleCall& call) {
        const int max = std::clamp(call.int_param("maxResults", 100), 1, 500);
        const auto q = call.param("q");
        auto l = lock();
        if (auto f = failing_thread_lists_.find(call.user); f != failing_thread_lists_.end())
            return google_error(f->second, "Backend Error", "backendError");
        auto& box = mailbox(call.user);
        std::vector<std::string> ids;  // newest thread first
        // Walking backwards gives each thread the place of its last matching message, and the
        // search in ids keeps it from being listed twice: messages of threads t1, t2, t1 give t1,
        // t2.
        for (auto it = box.messages.rbegin(); it != box.messages.rend(); ++it)
            if (matches(*it, q) && std::find(ids.begin(), ids.end(), it->thread_id) == ids.end())
                ids.push_back(it->thread_id);
        json threads = json::array();
        for (std::size_t i = 0; i < ids.size() && static_cast<int>(i) < max; ++i)
            threads.push_back({{"id", ids[i]}, {"historyId", std::to_string(box.history_id)}});
        // The estimate counts every matching thread, also those cut off by maxResults: with 3
        // matches and a maximum of 2 it says 3. No page token is sent for the rest.
        json body = {{"resultSizeEstimate", ids.size()}};
        if (!threads.empty()) body["threads"] = threads;
        return FakeService::json(body);
    });

    api_route("GET", "/gmail/v1/users/me/threads/([^/]+)", [this](const GoogleCall& call) {
        const std::string id = call.path.at(0);
        std::vector<std::string> wanted;
        // Lower-cased here and compared with lower-cased names below, as header names ignore case.
        // Without this parameter all headers are returned.
        for (const auto& h : call.params_of("metadataHeaders")) wanted.push_back(core::to_lower_ascii(h));
        auto l = lock();
        // Checked before the lookup, so an injected 404 looks exactly like a thread that does not
        // exist, even when its messages are there.
        if (auto f = failing_threads_.find(id); f != failing_threads_.end())
            return google_error(f->second, f->second == 404 ? "Requested entity was not found." : "Backend Error",
                                f->second == 404 ? "notFound" : "backendError");
        auto& box = mailbox(call.user);
        // Pointers into the mailbox, which spare copying the messages; they hold only while the
        // lock is kept and no message is added.
        std::vector<const FakeGmailMessage*> members;
        for (const auto& m : box.messages)
            if (m.thread_id == id) members.push_back(&m);
        if (members.empty()) return google_error(404, "Requested entity was not found.", "notFound");
        // Oldest message first. The stable sort keeps messages with equal dates in mailbox order,
        // so the answer does not vary between runs.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto* a, const auto* b) { return a->internal_date_ms < b->internal_date_ms; });
        json messages = json::array();
        for (const auto* m : members) {
            json headers = json::array();
            for (const auto& [name, value] : m->headers)
                if (wanted.empty() ||
                    std::find(wanted.begin(), wanted.end(), core::to_lower_ascii(name)) != wanted.end())
                    headers.push_back({{"name", name}, {"value", value}});
            messages.push_back({{"id", m->id},
                                {"threadId", m->thread_id},
                                {"labelIds", m->labels},
                                {"snippet", m->snippet},
                                {"internalDate", std::to_string(m->internal_date_ms)},
                                {"payload", {{"headers", headers}}}});
        }
        // After the sort the last member is the newest, so the thread shows its snippet. back()
        // relies on the 404 above having ruled out an empty list.
        return FakeService::json({{"id", id},
                                  {"historyId", std::to_string(box.history_id)},
                                  {"snippet", members.back()->snippet},
                                  {"messages", messages}});
    });
}

}  // namespace qv::testing
