/*
 * Checks pending contacts and key-value settings against a fixture parameterized by database
 * backend. Tests write through the fixture's session, commit, and read the rows back with fresh
 * lookups. Where a second session or thread takes part, it opens its own session from the same
 * database and sees the first one's rows only once they are committed. The final test relies on
 * that to make several writers compete for one settings key.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/application.hpp"
#include "db/schema.hpp"
#include "models/pending_contact.hpp"
#include "models/setting.hpp"
#include "support/test_env.hpp"

using namespace qv;
using models::PendingContact;
using models::Setting;
using Status = core::PendingContactStatus;

namespace {

class PendingAndSettings : public qv::testing::BothDatabases {
protected:
    // The derived SetUp carries on even when the base one has skipped the test, so it must leave
    // by itself before touching the database.
    void SetUp() override {
        BothDatabases::SetUp();
        if (IsSkipped()) return;
        s.emplace(database->session());
        app::prepare_schema(*s);
    }
    db::Session& db() { return *s; }

    // The starting count can be set directly, which spares the ordering test from recording
    // repeated sightings. Nothing is committed here.
    PendingContact add(const std::string& email, long long seen = 1) {
        PendingContact p;
        p.email = email;
        p.name = "Attendee";
        p.occurrence_count = seen;
        p.insert(db());
        return p;
    }
    db::Uuid add_person(const std::string& name) {
        auto id = db::Uuid::new_v4();
        db().exec("INSERT INTO persons (id, full_name) VALUES (?, ?)", {id, name});
        return id;
    }

    // Used by the test's own thread alone; the other threads below open sessions of their own.
    std::optional<db::Session> s;
};
QV_BOTH_DATABASES(PendingAndSettings);

// ------------------------------------------------------------ pending contacts

TEST_P(PendingAndSettings, DefaultsOfARowWrittenByAddressAlone) {
    auto id = db::Uuid::new_v4();
    // Only id and address are given, so what the checks below find was filled in by the column
    // defaults.
    db().exec("INSERT INTO pending_contacts (id, email) VALUES (?, ?)", {id, "a@example.com"});
    db().commit();
    auto p = PendingContact::find(db(), id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->occurrence_count, 1);
    EXPECT_EQ(p->status, Status::pending);
    EXPECT_TRUE(p->is_pending());
    EXPECT_FALSE(p->name);
    EXPECT_FALSE(p->source_event_id);
    EXPECT_NE(p->first_seen_at, db::Timestamp{});
    EXPECT_NE(p->created_at, db::Timestamp{});
    EXPECT_NE(p->updated_at, db::Timestamp{});
}

// Status changes and sightings are independent: an ignored entry goes on counting and stays
// ignored.
TEST_P(PendingAndSettings, StatusChangesAndSightingsAreWritten) {
    auto person = add_person("Made From Entry");
    auto created = add("c@example.com");
    auto ignored = add("i@example.com");
    db().commit();
    // Copied now because the update below may move the stamp on the object itself.
    const auto stamp = created.updated_at;

    created.mark_created(db(), person);
    ignored.mark_ignored(db());
    // The entry starts at 1, so two sightings bring it to 3, both in the row and on the object.
    ignored.increment_occurrence(db());
    ignored.increment_occurrence(db());
    db().commit();

    auto c = PendingContact::find(db(), created.id);
    EXPECT_TRUE(c->is_created());
    EXPECT_FALSE(c->is_pending());
    EXPECT_EQ(c->created_person_id, person);
    EXPECT_GT(c->updated_at, stamp);
    auto i = PendingContact::find(db(), ignored.id);
    EXPECT_TRUE(i->is_ignored());
    EXPECT_EQ(i->occurrence_count, 3);  // sightings still count while ignored
    EXPECT_EQ(ignored.occurrence_count, 3);

    // Sightings from another session add up instead of overwriting.
    auto other = database->session();
    // This copy reads 3 and raises the row to 4, while the first session's object still holds 3.
    auto copy = *PendingContact::find(other, ignored.id);
    copy.increment_occurrence(other);
    // Both sessions run on this one thread, so the commit has to come first: an update waiting for
    // the other session's open change could never be released.
    other.commit();
    ignored.increment_occurrence(db());
    db().commit();
    // The count is 3 + 1 + 1 = 5. Writing the stale object's 3 + 1 would have left 4 and lost a
    // sighting.
    EXPECT_EQ(PendingContact::find(db(), ignored.id)->occurrence_count, 5);
    EXPECT_EQ(PendingContact::find(db(), ignored.id)->status, Status::ignored);
}

TEST_P(PendingAndSettings, OneRowPerAddress) {
    add("dup@example.com");
    db().commit();
    try {
        add("dup@example.com");
        ADD_FAILURE() << "second entry for the address was accepted";
    } catch (const db::DatabaseError& e) {
        EXPECT_EQ(e.kind(), db::DatabaseError::Kind::unique_violation) << e.what();
        if (GetParam() == db::Backend::postgresql) {
            EXPECT_NE(std::string(e.what()).find("uq_pending_contacts_email"), std::string::npos) << e.what();
        }
    }
    // The refused insert leaves the transaction unusable on PostgreSQL, so it is rolled back
    // before the lookup.
    db().rollback();
    // A refused duplicate does not count as a sighting; the first entry stays at 1.
    EXPECT_EQ(PendingContact::find_by_email(db(), "dup@example.com")->occurrence_count, 1);
}

// The created status outlives the person, so is_created does not guarantee that created_person_id
// is set, and callers must allow for null.
TEST_P(PendingAndSettings, DeletingThePersonKeepsTheEntryCreated) {
    auto person = add_person("Short Lived");
    auto p = add("gone@example.com");
    p.mark_created(db(), person);
    db().commit();
    db().exec("DELETE FROM persons WHERE id = ?", {person});
    db().commit();
    auto back = PendingContact::find(db(), p.id);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is_created());
    EXPECT_FALSE(back->created_person_id);
}

// Counts are 2, 2, 7 and 9, with the 9 ignored. Among pending entries top leads with 7, and the
// tie at 2 goes to late because it was first seen more recently than early.
TEST_P(PendingAndSettings, ListsMostSeenFirstThenMostRecentlyFirstSeen) {
    auto early = add("early@example.com", 2);
    auto late = add("late@example.com", 2);
    auto top = add("top@example.com", 7);
    auto done = add("done@example.com", 9);
    done.mark_ignored(db());
    db().commit();
    std::vector<std::string> order;
    for (const auto& p : PendingContact::list(db(), Status::pending)) order.push_back(p.email);
    EXPECT_EQ(order, (std::vector<std::string>{top.email, late.email, early.email}));
    // Without a status filter the ignored entry takes part again, and its count of 9 puts it
    // first.
    EXPECT_EQ(PendingContact::list(db()).front().email, done.email);
    // The third argument caps the number of entries returned.
    EXPECT_EQ(PendingContact::list(db(), Status::pending, 1).size(), 1u);
    EXPECT_EQ(PendingContact::count(db(), Status::pending), 3);
    EXPECT_EQ(PendingContact::count(db()), 4);
    EXPECT_TRUE(PendingContact::remove(db(), done.id));
    EXPECT_FALSE(PendingContact::find(db(), done.id));
}

// ------------------------------------------------------------ settings

TEST_P(PendingAndSettings, SavingASettingTwiceUpdatesItsOneRow) {
    // The first save inserts the row and the second finds it by key and updates it, so id and
    // created_at must stay the same while updated_at appears.
    auto first = Setting::set_json(db(), "task_list_order", db::Json::array({"a", "b"}));
    db().commit();
    EXPECT_TRUE(first.created_at);
    EXPECT_FALSE(first.updated_at);  // null until the first update
    EXPECT_FALSE(Setting::find(db(), "task_list_order")->updated_at);

    auto second = Setting::set_json(db(), "task_list_order", db::Json::array({"b", "a"}));
    db().commit();
    EXPECT_EQ(second.id, first.id);
    EXPECT_TRUE(second.updated_at);
    EXPECT_EQ(second.created_at, first.created_at);
    EXPECT_EQ(db().scalar<long long>("SELECT COUNT(*) FROM settings"), 1);
    EXPECT_EQ(Setting::get_json(db(), "task_list_order"), db::Json::array({"b", "a"}));
    // Compares the stored text itself, which is compact JSON without spaces.
    EXPECT_EQ(Setting::find(db(), "task_list_order")->value, R"(["b","a"])");
}

// A key with no row, an empty text and a null all read as unset, so a caller needs just one check
// before using its default.
TEST_P(PendingAndSettings, ReadingTreatsMissingEmptyAndBrokenValuesAsUnset) {
    Setting::set(db(), "empty", "");
    Setting::set(db(), "null", std::nullopt);
    Setting::set(db(), "broken", "[1, 2");
    Setting::set(db(), "update_form_expiry_days", "14");
    db().commit();
    for (const char* key : {"missing", "empty", "null"}) {
        EXPECT_FALSE(Setting::get(db(), key)) << key;
        EXPECT_FALSE(Setting::get_json(db(), key)) << key;
    }
    // Broken JSON is still returned as raw text, but the JSON reader gives nothing instead of
    // throwing.
    EXPECT_EQ(Setting::get(db(), "broken"), "[1, 2");
    EXPECT_FALSE(Setting::get_json(db(), "broken"));
    EXPECT_EQ(Setting::get(db(), "update_form_expiry_days"), "14");
    EXPECT_FALSE(Setting::get(db(), "UPDATE_FORM_EXPIRY_DAYS"));  // keys match exactly
    EXPECT_TRUE(Setting::remove(db(), "broken"));
    EXPECT_FALSE(Setting::find(db(), "broken"));
}

TEST_P(PendingAndSettings, ConcurrentSavesOfOneKeyNeverCollide) {
    // The first writer holds its new row uncommitted while a second session
    // saves the same key; the second waits and then updates that row.
    Setting::set(db(), "dashboard_section_order", "[\"first\"]");
    // An exception leaving a thread function ends the process, so the message is kept here and
    // read after the join.
    std::optional<std::string> error;
    std::thread other([&] {
        try {
            auto s2 = database->session();
            Setting::set(s2, "dashboard_section_order", "[\"second\"]");
            s2.commit();
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    // Gives the other thread time to reach its save while this row is still uncommitted. The
    // checks below also hold if it arrives later; the two saves then simply do not overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    db().commit();
    other.join();
    // The message is dereferenced only when the check fails, which is when an error is present.
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(db().scalar<long long>("SELECT COUNT(*) FROM settings"), 1);
    EXPECT_EQ(Setting::get(db(), "dashboard_section_order"), "[\"second\"]");
    // A set updated_at shows that the second save became an update of the first row and not a
    // fresh insert.
    EXPECT_TRUE(Setting::find(db(), "dashboard_section_order")->updated_at);

    // Many writers of one new key at once.
    std::vector<std::thread> writers;
    // Atomic because several writers may fail at the same moment.
    std::atomic<int> failures{0};
    // Six writers save the same key ten times each, 60 saves in all. The writer number is captured
    // by value because the loop goes on changing it; writer 3 in round 7 stores 307.
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([&, w] {
            try {
                auto sw = database->session();
                for (int i = 0; i < 10; ++i) {
                    Setting::set(sw, "race", std::to_string(w * 100 + i));
                    // Committing after each save ends the transaction, so other writers get their
                    // turn between rounds.
                    sw.commit();
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    // Must come before the count is read and before the vector is destroyed, since destroying a
    // thread that is still joinable ends the process.
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Only the number of rows is checked, because which writer saves last is not determined.
    EXPECT_EQ(db().scalar<long long>("SELECT COUNT(*) FROM settings WHERE key = ?", {"race"}), 1);
}

}  // namespace
