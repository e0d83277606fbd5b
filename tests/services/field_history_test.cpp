/*
 * Runs the change history and the record snapshots against a real schema, once for each database
 * the suite is instantiated with. Values go in through FieldHistoryService or plain SQL and come
 * back through its read methods, so both the stored text and the decoded form are checked.
 * Snapshots are built from records loaded again by id, and their JSON is compared down to the
 * order of the keys. The tests share no rows by name: each one works with ids it has just created
 * and commits before reading back.
 */
#include "services/field_history_service.hpp"

#include <gtest/gtest.h>

#include "app/application.hpp"
#include "core/logging.hpp"
#include "models/record_snapshot.hpp"
#include "support/builders.hpp"
#include "support/test_env.hpp"

using namespace qv;
using namespace qv::models;
using services::FieldHistoryService;

namespace {

// The base class supplies the session s that the tests write through and commit.
class FieldHistory : public qv::testing::SchemaSession {};
QV_BOTH_DATABASES(FieldHistory);

TEST_P(FieldHistory, ValuesAreStoredAsAsciiJsonAndDecodedBack) {
    FieldHistoryService history(*s);
    const auto id = db::Uuid::new_v4();
    core::LogCapture log;
    auto row = history.record_change("person", id, "first_name", nullptr, "Zo\xC3\xAB",
                                     core::DataSourceType::update_form, "token-1", db::Json{{"request", "r1"}}, "self");
    EXPECT_TRUE(log.contains("Recorded field change: person:" + id.str() + " first_name changed via update_form"));
    s->commit();
    auto stored = s->query_one(
        "SELECT old_value, new_value, changed_by, source_type FROM field_change_history WHERE id = ?", {row.id});
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->is_null(0));
    EXPECT_EQ(stored->get<std::string>(1), R"("Zo\u00eb")");
    EXPECT_EQ(stored->get<std::string>(2), "self");
    EXPECT_EQ(stored->get<std::string>(3), "update_form");

    // A value another tool stored as plain text is shown as that text.
    s->exec(
        "INSERT INTO field_change_history (id, entity_type, entity_id, field_name, old_value, new_value, "
        "source_type, changed_by, created_at) VALUES (?, 'person', ?, 'title', 'not json', '42', 'import', "
        "'robot', ?)",
        {db::Uuid::new_v4(), id, db::next_timestamp()});
    s->commit();

    // The row inserted by SQL has the later timestamp and comes first. Its old value does not
    // parse as JSON and is returned as text, while 42 does parse and comes back as a number.
    const auto records = history.get_history_with_decoded_values("person", id);
    ASSERT_EQ(records.size(), 2u);
    const auto& newest = records[0];
    EXPECT_EQ(newest["field_name"], "title");
    EXPECT_EQ(newest["old_value"], "not json");
    EXPECT_EQ(newest["new_value"], 42);
    EXPECT_EQ(newest["source_icon"], "\U0001F4E5");
    EXPECT_EQ(newest["source_label"], "Import");
    // A changed_by value without a label of its own is shown as it is stored.
    EXPECT_EQ(newest["changed_by_label"], "robot");
    const auto& first = records[1];
    EXPECT_EQ(first["old_value"], nullptr);
    EXPECT_EQ(first["new_value"], "Zo\xC3\xAB");
    EXPECT_EQ(first["source_label"], "Contact Update Form");
    EXPECT_EQ(first["changed_by_label"], "Contact (self-reported)");
    EXPECT_EQ(first["source_reference"], "token-1");
    // The keys are expected in the order they were added, not sorted, so the order in which the
    // service fills the record is part of its output.
    std::vector<std::string> keys;
    for (const auto& [k, _] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "field_name", "old_value", "new_value", "source_type",
                                              "source_label", "source_icon", "source_reference", "changed_by",
                                              "changed_by_label", "created_at"}));
    // The 'T' between date and time tells the ISO form from one separated by a space.
    EXPECT_NE(first["created_at"].get<std::string>().find('T'), std::string::npos);

    // Not JSON-representable: refused before anything is written.
    EXPECT_THROW(history.record_change("person", id, "x", nullptr, std::nan(""), core::DataSourceType::manual),
                 std::invalid_argument);
    // Still the two rows from above: the refused NaN left nothing behind.
    EXPECT_EQ(history.get_history_count("person", id), 2);
}

TEST_P(FieldHistory, NewestFirstWithLimitOffsetAndBulkOrder) {
    FieldHistoryService history(*s);
    const auto id = db::Uuid::new_v4(), other = db::Uuid::new_v4();
    std::vector<services::FieldChange> changes;
    // Field i changes from i to i + 1, so the number in a field name also gives its place in the
    // batch.
    for (int i = 0; i < 25; ++i) changes.push_back({"field" + std::to_string(i), i, i + 1});
    const auto rows = history.record_changes_bulk("person", id, changes, core::DataSourceType::manual);
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows[0].field_name, "field0");
    // The next two rows share either the id or the entity type with the batch, but not both. The
    // count of 25 below proves that reads filter on the two together.
    history.record_change("organization", id, "name", "a", "b", core::DataSourceType::api);
    history.record_change("person", other, "name", "a", "b", core::DataSourceType::api);
    s->commit();

    // Newest first, a limit of 20 gives field24 down to field5, and an offset of 20 gives the
    // remaining field4 to field0. This needs the rows of one bulk call to keep their input order
    // in time.
    const auto page = history.get_history("person", id, 20);
    ASSERT_EQ(page.size(), 20u);
    EXPECT_EQ(page.front().field_name, "field24");
    EXPECT_EQ(page.back().field_name, "field5");
    EXPECT_EQ(history.get_history_count("person", id), 25);
    const auto rest = history.get_history("person", id, 20, 20);
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_EQ(rest.back().field_name, "field0");

    // Rows of one instant come back newest id first, the same on both databases.
    s->exec("UPDATE field_change_history SET created_at = ? WHERE entity_id = ?", {db::next_timestamp(), id});
    s->commit();
    const auto tied = history.get_history("person", id, 25);
    for (std::size_t i = 1; i < tied.size(); ++i) EXPECT_GT(tied[i - 1].id.str(), tied[i].id.str());
}

TEST_P(FieldHistory, DisplayValuesOfEverySource) {
    struct Case {
        std::string source, icon, label;
    };
    // The last source is not a known one: it must yield the question mark and "Unknown" rather
    // than an error, since source_type is plain text and can hold anything.
    const Case cases[] = {
        {"manual", "\u270F\uFE0F", "Manual Edit"},
        {"google_sync", "\U0001F504", "Google Sync"},
        {"update_form", "\U0001F4DD", "Contact Update Form"},
        {"ai_research", "\U0001F916", "AI Research"},
        {"import", "\U0001F4E5", "Import"},
        {"api", "\U0001F50C", "API"},
        {"carrier_pigeon", "\u2753", "Unknown"},
    };
    for (const auto& c : cases) {
        // The object is only filled in memory, never inserted; icon and label depend on
        // source_type alone.
        FieldChangeHistory h;
        h.source_type = c.source;
        EXPECT_EQ(h.source_icon(), c.icon) << c.source;
        EXPECT_EQ(h.source_label(), c.label) << c.source;
    }
    // Unlike an unknown source, an unknown author is not replaced: "assistant" comes back
    // unchanged. Naming std::pair in the first element fixes the type, so the others can be bare
    // braces.
    for (const auto& [by, label] : {std::pair{"self", "Contact (self-reported)"},
                                    {"owner", "You"},
                                    {"system", "System"},
                                    {"assistant", "assistant"}}) {
        FieldChangeHistory h;
        h.changed_by = by;
        EXPECT_EQ(h.changed_by_label(), label);
    }
}

TEST_P(FieldHistory, SnapshotImages) {
    const auto bare = qv::testing::make_person(*s, "Bare Person");
    const auto full = qv::testing::make_person(*s, "Full Person", [](Person& p) {
        p.first_name = "Full";
        p.linkedin = "https://linkedin.com/in/full";
        p.twitter = "@full";
    });
    qv::testing::make_person_email(*s, full, "full@x.com", true);
    PersonPhone phone;
    phone.person_id = full;
    phone.phone = "+1 555 0100";
    // A missing label must appear in the snapshot as an explicit null, not as an absent key.
    phone.label = std::nullopt;
    phone.insert(*s);
    const auto tag = qv::testing::make_tag(*s, "Investor");
    qv::testing::tag_person(*s, full, tag);
    s->commit();

    // The lambda only builds a snapshot and returns its JSON; nothing is inserted. That is why the
    // count further down finds a single row.
    auto image_of = [&](const db::Uuid& id) {
        auto p = Person::find(*s, id);  // loaded without collections: the snapshot reads them
        return RecordSnapshot::create_for_person(*s, *p, core::ChangeSource::ai_suggestion, "Update title")
            .snapshot_json;
    };
    // A person without emails, phones or tags gets just the nine plain keys. The lists emails,
    // phones and tag_ids are left out rather than written as empty arrays.
    const auto empty = image_of(bare);
    std::vector<std::string> keys;
    for (const auto& [k, _] : empty.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "full_name", "first_name", "last_name", "title", "email",
                                              "linkedin_url", "twitter_handle", "notes"}));
    const auto rich = image_of(full);
    EXPECT_EQ(rich["linkedin_url"], "https://linkedin.com/in/full");
    EXPECT_EQ(rich["twitter_handle"], "@full");
    EXPECT_EQ(rich["emails"], (db::Json::array({{{"email", "full@x.com"}, {"label", "work"}}})));
    EXPECT_EQ(rich["phones"], (db::Json::array({{{"phone", "+1 555 0100"}, {"label", nullptr}}})));
    EXPECT_EQ(rich["tag_ids"], (db::Json::array({tag.str()})));

    // A description longer than its column is cut to 255 characters and stored on both databases.
    auto p = Person::find(*s, full);
    // The text has 18 + 1 + 400 = 419 characters but 420 bytes, because the accented letter takes
    // two. The limit counts characters, so the 255 that remain occupy 256 bytes. The cut happens
    // when the snapshot is created, before insert.
    auto snap = RecordSnapshot::create_for_person(*s, *p, core::ChangeSource::ai_suggestion,
                                                  "Change notes from \xC3\xA9" + std::string(400, 'x'));
    EXPECT_EQ(core::utf8_length(*snap.change_description), 255u);
    snap.insert(*s);
    s->commit();
    EXPECT_EQ(s->scalar<long long>("SELECT COUNT(*) FROM record_snapshots WHERE entity_id = ?", {full}), 1);

    const auto acme = qv::testing::make_organization(*s, "Acme", [](Organization& o) {
        // An empty org_type is written as null, and the list of industries is joined with ", "
        // into one string.
        o.org_type = "";
        o.website = "https://acme.example";
        o.industry_focus = {"fintech", "health"};
    });
    auto org = Organization::find(*s, acme);
    ASSERT_TRUE(org);
    const auto o = RecordSnapshot::create_for_organization(*s, *org, core::ChangeSource::import_data).snapshot_json;
    // Comparing the dumped text, not the parsed object, also fixes the order of the keys.
    EXPECT_EQ(o.dump(), R"({"id":")" + acme.str() +
                            R"(","name":"Acme","website":"https://acme.example","industry":"fintech, health",)"
                            R"("description":null,"notes":null,"org_type":null})");
}

}  // namespace
