// The People API of the fake Google: saved contacts, other contacts and
// contact groups per signed-in user, with paging as Google pages them.
#include <algorithm>

#include "core/text.hpp"
#include "fakes/fake_google.hpp"

namespace qv::testing {

using nlohmann::json;

namespace {

// One page of `items` from the offset in "pageToken", "pageSize" long.
json page_of(const std::vector<json>& items, const GoogleCall& call, const char* key, int default_size, int max_size) {
    // The page length falls back to default_size when "pageSize" is absent and is clamped to
    // 1..max_size, so a request for 0 gives one item. With 250 items and a size of 100, the first
    // call returns items 0 to 99 and the token "100", the token "200" returns the last 50, and as
    // 300 is not below 250 no further token follows.
    const int size = std::clamp(call.int_param("pageSize", default_size), 1, max_size);
    const int offset = std::max(0, call.int_param("pageToken", 0));
    const int total = static_cast<int>(items.size());
    json body = json::object();
    json list = json::array();
    for (int i = offset; i < std::min(offset + size, total); ++i) list.push_back(items[static_cast<std::size_t>(i)]);
    // An empty page leaves the key out instead of sending an empty array, so callers must cope
    // with a body of {}.
    if (!list.empty()) body[key] = std::move(list);
    if (offset + size < total) body["nextPageToken"] = std::to_string(offset + size);
    return body;
}

// Case-insensitive (ASCII) substring search over a person's names and e-mail addresses; phone
// numbers and other fields are not looked at. An empty query would be found in any string, so the
// caller has to rule it out first.
bool mentions(const json& person, const std::string& query) {
    const auto q = core::to_lower_ascii(query);
    auto has = [&](const json& list, std::initializer_list<const char*> keys) {
        // A field stored as something other than an array counts as no match, because tests can
        // put any JSON value there through edit_contact.
        if (!list.is_array()) return false;
        for (const auto& e : list)
            for (const char* k : keys)
                if (e.contains(k) && e[k].is_string() &&
                    core::to_lower_ascii(e[k].get<std::string>()).find(q) != std::string::npos)
                    return true;
        return false;
    };
    return has(person.value("names", json::array()), {"displayName", "givenName", "familyName"}) ||
           has(person.value("emailAddresses", json::array()), {"value"});
}

// The request's JSON body; null when it is none.
json body_of(const GoogleCall& call) {
    try {
        return call.request.json();
    } catch (...) {
        // nullptr becomes a JSON null, so callers tell a bad body from a good one with
        // is_object(), which also turns away arrays and plain values.
        return nullptr;
    }
}

// Returns the first contact with that resource name, or end(). The iterator points into the user's
// book, so call this with the lock held and drop the result once the list grows or shrinks.
std::vector<json>::iterator find_contact(std::vector<json>& list, const std::string& resource) {
    return std::find_if(list.begin(), list.end(),
                        [&](const json& p) { return p.value("resourceName", std::string()) == resource; });
}

}  // namespace

// Seeds a saved contact and returns its resource name; the createContact route stores through here
// too. Values the caller supplies are kept, and nothing checks them for duplicates, so
// find_contact would see only the first of two equal names.
std::string FakeGoogle::add_contact(const std::string& email, json person) {
    auto l = lock();
    // One number serves both the name and the etag: with next_id_ at 7 the contact becomes
    // "people/c7" with "etag-7". It is used up even when the person brings its own values.
    const auto n = next_id_++;
    if (!person.contains("resourceName")) person["resourceName"] = "people/c" + std::to_string(n);
    if (!person.contains("etag")) person["etag"] = "etag-" + std::to_string(n);
    // The source entry copies the person's etag, so this must come after the etag has been filled
    // in.
    if (!person.contains("metadata"))
        person["metadata"] = {{"sources", json::array({{{"type", "CONTACT"}, {"etag", person["etag"]}}})}};
    books_[email].connections.push_back(person);
    return person["resourceName"].get<std::string>();
}

// Other contacts live in their own list and get neither an etag nor metadata. Their number comes
// from the same counter as contacts and groups.
std::string FakeGoogle::add_other_contact(const std::string& email, json person) {
    auto l = lock();
    const auto n = next_id_++;
    if (!person.contains("resourceName")) person["resourceName"] = "otherContacts/o" + std::to_string(n);
    books_[email].other.push_back(person);
    return person["resourceName"].get<std::string>();
}

// Returns the full name, such as "contactGroups/g5". The part after the slash holds only letters
// and digits, which is what the group routes' patterns accept.
std::string FakeGoogle::add_contact_group(const std::string& email, const std::string& name,
                                          const std::string& group_type) {
    auto l = lock();
    const std::string resource = "contactGroups/g" + std::to_string(next_id_++);
    books_[email].groups.push_back({{"resourceName", resource}, {"name", name}, {"groupType", group_type}});
    return resource;
}

// While set, the otherContacts route answers 403 for this user; saved contacts and groups keep
// working. Passing false lifts it.
void FakeGoogle::deny_other_contacts(const std::string& email, bool deny) {
    auto l = lock();
    books_[email].deny_other = deny;
}

// Returns a copy, so the result stays valid after the lock is released and later edits do not show
// in it. The lookup uses find rather than operator[], since a const method cannot create a book
// for an unknown user.
std::optional<json> FakeGoogle::contact(const std::string& email, const std::string& resource_name) const {
    auto l = lock();
    auto it = books_.find(email);
    if (it == books_.end()) return std::nullopt;
    for (const auto& p : it->second.connections)
        if (p.value("resourceName", std::string()) == resource_name) return p;
    return std::nullopt;
}

std::size_t FakeGoogle::contact_count(const std::string& email) const {
    auto l = lock();
    auto it = books_.find(email);
    return it == books_.end() ? 0 : it->second.connections.size();
}

// Changes a contact behind the client's back. The new etag makes a later updateContact that still
// carries the old one fail, which lets a test provoke the conflict. An unknown resource name is
// ignored.
void FakeGoogle::edit_contact(const std::string& email, const std::string& resource_name, const std::string& field,
                              json value) {
    auto l = lock();
    auto& list = books_[email].connections;
    auto it = find_contact(list, resource_name);
    if (it == list.end()) return;
    (*it)[field] = std::move(value);
    (*it)["etag"] = "etag-" + std::to_string(next_id_++);
}

// `group` is the full resource name with its "contactGroups/" prefix, as the routes look members
// up by that key. Names are appended as given: neither the group nor the contacts need to exist,
// and duplicates stay, unlike in the members:modify route.
void FakeGoogle::add_group_members(const std::string& email, const std::string& group,
                                   const std::vector<std::string>& members) {
    auto l = lock();
    auto& list = books_[email].members[group];
    list.insert(list.end(), members.begin(), members.end());
}

// An unknown user and a group without members both give an empty list.
std::vector<std::string> FakeGoogle::group_members(const std::string& email, const std::string& group) const {
    auto l = lock();
    auto it = books_.find(email);
    if (it == books_.end()) return {};
    auto m = it->second.members.find(group);
    return m == it->second.members.end() ? std::vector<std::string>{} : m->second;
}

// Registers the handlers. Each picks the book by call.user and reads or changes it under the lock;
// call.path holds what the parentheses in the route's pattern matched. The handlers capture this,
// so they must not run after the fake is gone.
void FakeGoogle::add_people_routes() {
    api_route("GET", "/v1/people/me/connections", [this](const GoogleCall& call) {
        auto l = lock();
        return FakeService::json(page_of(books_[call.user].connections, call, "connections", 100, 1000));
    });
    api_route("GET", "/v1/otherContacts", [this](const GoogleCall& call) {
        auto l = lock();
        auto& book = books_[call.user];
        if (book.deny_other)
            return google_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions");
        return FakeService::json(page_of(book.other, call, "otherContacts", 100, 1000));
    });
    api_route("GET", "/v1/contactGroups", [this](const GoogleCall& call) {
        auto l = lock();
        auto& book = books_[call.user];
        // The counts go into a copy, so the stored groups carry no memberCount that would go stale
        // when members change. A group without members gets an empty entry from operator[] and
        // counts 0.
        std::vector<json> groups = book.groups;
        for (auto& g : groups) g["memberCount"] = book.members[g["resourceName"].get<std::string>()].size();
        return FakeService::json(page_of(groups, call, "contactGroups", 30, 1000));
    });
    api_route("POST", "/v1/contactGroups", [this](const GoogleCall& call) {
        std::string name;
        // A body that is not JSON, a missing key and a name that is not a string all throw, and
        // all end in the same 400.
        try {
            name = call.request.json().at("contactGroup").at("name").get<std::string>();
        } catch (...) {
            return google_error(400, "Invalid contact group.", "badRequest");
        }
        {
            // The lock covers only the name check and is released at the end of this block,
            // because add_contact_group takes it itself. The comparison is exact, so "Friends" and
            // "friends" can both exist.
            auto l = lock();
            for (const auto& g : books_[call.user].groups)
                if (g["name"] == name) return google_error(409, "Contact group name already exists.", "alreadyExists");
        }
        const auto resource = add_contact_group(call.user, name);
        return FakeService::json({{"resourceName", resource}, {"name", name}, {"groupType", "USER_CONTACT_GROUP"}});
    });
    // Members come maxMembers at a time, later ones after pageToken (the fake pages them).
    api_route("GET", "/v1/contactGroups/([A-Za-z0-9]+)", [this](const GoogleCall& call) {
        // The pattern captures only the part after the slash, while groups and members are stored
        // under the full name, so the prefix is put back.
        const std::string resource = "contactGroups/" + call.path.at(0);
        auto l = lock();
        auto& book = books_[call.user];
        auto g = std::find_if(book.groups.begin(), book.groups.end(),
                              [&](const json& x) { return x["resourceName"] == resource; });
        if (g == book.groups.end()) return google_error(404, "Requested entity was not found.", "notFound");
        const auto& members = book.members[resource];
        json body = *g;
        body["memberCount"] = members.size();
        // Without maxMembers this is 0, and the answer then has the group and its count but no
        // member names.
        const int max = std::max(0, call.int_param("maxMembers", 0));
        const int offset = std::max(0, call.int_param("pageToken", 0));
        const int total = static_cast<int>(members.size());
        json names = json::array();
        for (int i = offset; i < std::min(total, offset + max); ++i)
            names.push_back(members[static_cast<std::size_t>(i)]);
        if (!names.empty()) body["memberResourceNames"] = std::move(names);
        // The max > 0 test matters: a page of 0 would otherwise hand back its own offset as the
        // next token and a client would loop forever. With 5 members and maxMembers 2 the tokens
        // are "2" and "4", and the last page has one name and no token.
        if (max > 0 && offset + max < total) body["nextPageToken"] = std::to_string(offset + max);
        return FakeService::json(body);
    });
    api_route("POST", "/v1/contactGroups/([A-Za-z0-9]+)/members:modify", [this](const GoogleCall& call) {
        const std::string resource = "contactGroups/" + call.path.at(0);
        const auto change = body_of(call);
        if (!change.is_object()) return google_error(400, "Invalid JSON payload received.", "badRequest");
        auto l = lock();
        auto& book = books_[call.user];
        if (std::none_of(book.groups.begin(), book.groups.end(),
                         [&](const json& g) { return g["resourceName"] == resource; }))
            return google_error(404, "Requested entity was not found.", "notFound");
        auto& members = book.members[resource];
        json not_found = json::array();
        // Additions run before removals, so a name given in both lists ends up outside the group.
        for (const auto& r : change.value("resourceNamesToAdd", json::array())) {
            const auto name = r.get<std::string>();
            // Only the user's saved contacts can join. An unknown name is collected for
            // notFoundResourceNames and the rest of the change still goes through.
            if (find_contact(book.connections, name) == book.connections.end()) {
                not_found.push_back(name);
                continue;
            }
            // Repeating an addition leaves a single entry, so the member count stays right when a
            // client retries.
            if (std::find(members.begin(), members.end(), name) == members.end()) members.push_back(name);
        }
        // Removing a name that is not a member changes nothing and is not reported.
        for (const auto& r : change.value("resourceNamesToRemove", json::array()))
            members.erase(std::remove(members.begin(), members.end(), r.get<std::string>()), members.end());
        json body = json::object();
        if (!not_found.empty()) body["notFoundResourceNames"] = std::move(not_found);
        return FakeService::json(body);
    });
    api_route("GET", "/v1/people:searchContacts", [this](const GoogleCall& call) {
        const auto query = call.param("query");
        auto l = lock();
        json results = json::array();
        // Matches come in book order and in one answer, without paging. The test for an empty
        // query is needed because mentions would otherwise match every contact that has a name or
        // address string.
        for (const auto& p : books_[call.user].connections)
            if (!query.empty() && mentions(p, query)) results.push_back({{"person", p}});
        json body = json::object();
        if (!results.empty()) body["results"] = std::move(results);
        return FakeService::json(body);
    });
    api_route("POST", "/v1/people:createContact", [this](const GoogleCall& call) {
        auto person = body_of(call);
        if (!person.is_object()) return google_error(400, "Invalid JSON payload received.", "badRequest");
        // Names and etags belong to the server: dropping the client's values makes add_contact
        // hand out fresh ones instead of keeping them.
        person.erase("resourceName");
        person.erase("etag");
        add_contact(call.user, person);
        auto l = lock();
        return FakeService::json(books_[call.user].connections.back());
    });
    api_route("GET", "/v1/people/([A-Za-z0-9_-]+)", [this](const GoogleCall& call) {
        auto l = lock();
        auto& list = books_[call.user].connections;
        auto it = find_contact(list, "people/" + call.path.at(0));
        if (it == list.end()) return google_error(404, "Requested entity was not found.", "notFound");
        return FakeService::json(*it);
    });
    api_route("PATCH", "/v1/people/([A-Za-z0-9_-]+):updateContact", [this](const GoogleCall& call) {
        const auto change = body_of(call);
        if (!change.is_object()) return google_error(400, "Invalid JSON payload received.", "badRequest");
        auto l = lock();
        auto& list = books_[call.user].connections;
        auto it = find_contact(list, "people/" + call.path.at(0));
        if (it == list.end()) return google_error(404, "Requested entity was not found.", "notFound");
        // The client must send the etag it last read. A change without one compares as an empty
        // string and so fails against a contact that has an etag.
        if (change.value("etag", std::string()) != it->value("etag", std::string()))
            return google_error(400, "Request person.etag is different than the current person.etag.",
                                "failedPrecondition");
        // Only fields named in updatePersonFields and present in the body are replaced, each as a
        // whole. With "names,phoneNumbers" and a body holding just names, the phone numbers stay
        // as they were.
        for (const auto& field : core::split_trimmed(call.param("updatePersonFields"), ","))
            if (change.contains(field)) (*it)[field] = change[field];
        (*it)["etag"] = "etag-" + std::to_string(next_id_++);
        // The answer is the whole contact with its new etag, which the client needs for its next
        // update.
        return FakeService::json(*it);
    });
    api_route("DELETE", "/v1/people/([A-Za-z0-9_-]+):deleteContact", [this](const GoogleCall& call) {
        auto l = lock();
        auto& list = books_[call.user].connections;
        auto it = find_contact(list, "people/" + call.path.at(0));
        if (it == list.end()) return google_error(404, "Requested entity was not found.", "notFound");
        list.erase(it);
        return FakeService::json(json::object());
    });
}

}  // namespace qv::testing
