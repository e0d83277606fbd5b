// quorvella-fake-google: the fake Google as a program of its own, for tests
// that run the real server process (the browser tests). It listens on a free
// loopback port, prints "PORT <n>" on a line of its own, and serves until its
// standard input is closed.
//
//   quorvella-fake-google [--user EMAIL] [--name NAME] [--messages N] [--inbox-demo 1] [--contacts N] [--meetings 1]
//                        [--tasks 1] [--task-lists 1]
//
// --user/--name: who signs in on the consent page; --messages: that many
// messages in the user's mailbox; --inbox-demo: a small mailbox of threads with
// ada@example.org (one subject is markup, one thread comes through a list at
// lists.example.com), a sent message and Gmail labels; --contacts: that many
// saved contacts ("Contact <k> Person", contact<k>@example.org, in the label "Friends");
// --meetings: three events in the user's calendar around the current time
// (see add_sample_meetings); --tasks: two task lists with tasks overdue, due
// today, due in two days and undated (see add_sample_tasks).
// --task-lists: the task lists "Work" (Call Ada, due today; Send deck with its
// subtask Slides; Book venue) and "Home" (Water plants).
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include "db/timestamp.hpp"
#include "fakes/fake_google.hpp"
#include "models/calendar_event.hpp"

namespace {

std::string iso(std::chrono::system_clock::time_point t) {
    return qv::models::format_offset_instant(std::chrono::floor<std::chrono::microseconds>(t), 0);
}

// "Standup" running now (started today, UTC), "Planning" tomorrow at 10:00
// UTC, "Project sync" three days ago at 10:00 UTC; Bob is invited to all,
// a stranger to the last one.
void add_sample_meetings(qv::testing::FakeGoogle& google, const std::string& user) {
    using namespace std::chrono;
    const auto now = floor<minutes>(system_clock::now());
    const auto today = floor<days>(now);
    auto standup = now - minutes(30);
    if (floor<days>(standup) != today) standup = now;
    const nlohmann::json bob{{"email", "bob@example.com"}, {"displayName", "Bob Builder"}};
    const nlohmann::json self{{"email", user}, {"self", true}};
    google.add_calendar_event(user, {{"summary", "Standup"},
                                     {"location", "https://meet.google.com/abc-defg-hij"},
                                     {"start", {{"dateTime", iso(standup)}}},
                                     {"end", {{"dateTime", iso(standup + hours(1))}}},
                                     {"attendees", {self, bob}}});
    google.add_calendar_event(user, {{"summary", "Planning"},
                                     {"start", {{"dateTime", iso(today + days(1) + hours(10))}}},
                                     {"end", {{"dateTime", iso(today + days(1) + hours(11))}}},
                                     {"attendees", {self, bob}}});
    google.add_calendar_event(
        user, {{"summary", "Project sync"},
               {"start", {{"dateTime", iso(today - days(3) + hours(10))}}},
               {"end", {{"dateTime", iso(today - days(3) + hours(11))}}},
               {"attendees", {self, bob, {{"email", "stranger@example.com"}, {"displayName", "Stranger"}}}}});
}

// "Work": "File the report" due three days ago, "Call the bank" today, "Plan the
// offsite" in two days (dates of UTC today); "Home": "Fix the shelf", undated.
void add_sample_tasks(qv::testing::FakeGoogle& google, const std::string& user) {
    using namespace std::chrono;
    const auto today = floor<days>(system_clock::now());
    const auto due = [&](int offset) {  // a date-only due, as Google writes it
        return qv::db::format_date(today + days(offset)) + "T00:00:00.000Z";
    };
    const auto work = google.add_task_list(user, "Work");
    google.add_task(user, work, {{"title", "File the report"}, {"due", due(-3)}});
    google.add_task(user, work, {{"title", "Call the bank"}, {"due", due(0)}});
    google.add_task(user, work, {{"title", "Plan the offsite"}, {"due", due(2)}});
    google.add_task(user, google.add_task_list(user, "Home"), {{"title", "Fix the shelf"}});
}

}  // namespace

namespace {

void add_inbox_demo(qv::testing::FakeGoogle& google, const std::string& user) {
    const long long day = 86'400'000, now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
    auto message = [&](std::string id, std::string thread, std::vector<std::string> labels, std::string from,
                       std::string to, std::string subject, std::string snippet, long long at) {
        qv::testing::FakeGmailMessage m;
        m.id = std::move(id);
        m.thread_id = std::move(thread);
        m.labels = std::move(labels);
        m.headers = {{"From", std::move(from)},
                     {"To", std::move(to)},
                     {"Subject", std::move(subject)},
                     {"Date", "Mon, 10 Mar 2025 09:00:00 +0000"}};
        m.snippet = std::move(snippet);
        m.internal_date_ms = at;
        google.add_message(user, std::move(m));
    };
    message("a1", "18c1a", {"INBOX", "Label_1"}, "Ada Lovelace <ada@example.org>", user, "Budget for the engine",
            "Here are the numbers &amp; the plan", now - 3 * day);
    message("a2", "18c1a", {"SENT"}, user, "ada@example.org", "Re: Budget for the engine", "Thanks, looks good",
            now - 2 * day);
    message("a3", "18c2b", {"INBOX", "UNREAD"}, "Ada Lovelace <ada@example.org>", user, "<img src=x onerror=alert(1)>",
            "A subject that is markup",
            std::max(now - 3600'000, now - now % day));  // today, also just after midnight (UTC)
    message("a4", "18c3c", {"INBOX"}, "Engine News <news@lists.example.com>", "ada@example.org, " + user,
            "Engine newsletter", "This week in engines", now - day);
    google.set_labels(user, nlohmann::json::array({{{"id", "INBOX"}, {"name", "INBOX"}},
                                                   {{"id", "Label_1"}, {"name", "Clients/Engines"}},
                                                   {{"id", "Label_2"}, {"name", "Receipts"}}}));
}

}  // namespace

int main(int argc, char** argv) {
    std::string user = "user@example.com", name = "Example User";
    int messages = 0, contacts = 0;
    bool demo = false;
    bool meetings = false, tasks = false, task_lists = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--user")
            user = value;
        else if (key == "--name")
            name = value;
        else if (key == "--messages")
            messages = std::stoi(value);
        else if (key == "--inbox-demo")
            demo = value == "1";
        else if (key == "--contacts")
            contacts = std::stoi(value);
        else if (key == "--meetings")
            meetings = value == "1";
        else if (key == "--tasks")
            tasks = value == "1";
        else if (key == "--task-lists")
            task_lists = value == "1";
    }
    qv::testing::FakeGoogle google;
    google.sign_in_as(user, name);
    if (messages > 0) google.add_messages(user, messages);
    if (demo) add_inbox_demo(google, user);
    if (contacts > 0) {
        const auto friends = google.add_contact_group(user, "Friends");
        for (int k = 1; k <= contacts; ++k) {
            const auto n = std::to_string(k);
            google.add_contact(
                user, {{"names",
                        {{{"displayName", "Contact " + n + " Person"},
                          {"givenName", "Contact " + n},
                          {"familyName", "Person"}}}},
                       {"emailAddresses", {{{"value", "contact" + n + "@example.org"}, {"type", "work"}}}},
                       {"memberships", {{{"contactGroupMembership", {{"contactGroupResourceName", friends}}}}}}});
        }
    }
    if (meetings) add_sample_meetings(google, user);
    if (tasks) add_sample_tasks(google, user);
    if (task_lists) {
        const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
        const auto work = google.add_task_list(user, "Work", "list-work");
        google.add_task_list(user, "Home", "list-home");
        google.add_task(user, work, {{"id", "task-call"}, {"title", "Call Ada"}, {"due", iso(today)}});
        google.add_task(user, work, {{"id", "task-deck"}, {"title", "Send deck"}, {"notes", "The Q3 numbers"}});
        google.add_task(user, work, {{"id", "task-slides"}, {"title", "Slides"}, {"parent", "task-deck"}});
        google.add_task(user, work, {{"id", "task-venue"}, {"title", "Book venue"}});
        google.add_task(user, "list-home", {{"id", "task-plants"}, {"title", "Water plants"}});
    }
    std::cout << "PORT " << google.service().port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {}
    return 0;
}
