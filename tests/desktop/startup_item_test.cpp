/*
 * Checks the two ways of starting the program at login: a property list written below a given home
 * folder, and a registry value reached through an interface. Both tests add once and remove twice
 * while standard output is captured, which pins the stored text, the printed lines and the rule
 * that removing a missing entry is no error. The first works on real files in a temporary folder,
 * the second on a map that takes the registry's place.
 */
#include <gtest/gtest.h>

#include <map>

#include "desktop/startup_item.hpp"
#include "support/test_env.hpp"

using namespace qv::desktop;

TEST(MacLaunchAgent, WritesAndRemovesThePlistUnderHome) {
    qv::testing::TempDir home;
    MacLaunchAgent agent(home.path());
    const auto file = home.path() / "Library" / "LaunchAgents" / "com.quorvella.app.plist";
    EXPECT_EQ(agent.plist_path(), file);
    ::testing::internal::CaptureStdout();
    // The ampersand in this path must reach the file as `&amp;`, since a bare one is not
    // well-formed XML.
    agent.add("/Applications/Quorvella & Co.app/Contents/MacOS/Quorvella");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Added to macOS login items\n");
    EXPECT_EQ(
        qv::testing::read_file(file),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>Label</key>\n"
        "\t<string>com.quorvella.app</string>\n"
        "\t<key>ProgramArguments</key>\n"
        "\t<array>\n"
        "\t\t<string>/Applications/Quorvella &amp; Co.app/Contents/MacOS/Quorvella</string>\n"
        "\t</array>\n"
        "\t<key>RunAtLoad</key>\n"
        "\t<true/>\n"
        "</dict>\n"
        "</plist>\n");
    ::testing::internal::CaptureStdout();
    agent.remove();
    agent.remove();  // already gone: no error
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Removed from macOS login items\nRemoved from macOS login items\n");
    EXPECT_FALSE(std::filesystem::exists(file));
}

namespace {
class FakeRegistry : public RegistryApi {
public:
    void set_string(std::string_view key, std::string_view name, std::string_view value) override {
        // Key and name are joined with `|`, so one map entry stands for one value and setting the
        // same pair again overwrites it.
        values[std::string(key) + "|" + std::string(name)] = std::string(value);
    }
    bool delete_value(std::string_view key, std::string_view name) override {
        // `erase` returns how many entries went away, so a second removal gives 0 and reports
        // false instead of throwing.
        return values.erase(std::string(key) + "|" + std::string(name)) > 0;
    }
    std::map<std::string, std::string> values;
};
}  // namespace

TEST(WindowsRunKey, QuotedProgramPathUnderTheRunKey) {
    FakeRegistry registry;
    WindowsRunKey run_key(registry);
    ::testing::internal::CaptureStdout();
    // The path holds a space, so the stored command has to be quoted; unquoted, Windows could cut
    // it at `C:\Program`.
    run_key.add("C:\\Program Files\\Quorvella\\Quorvella.exe");
    EXPECT_EQ(registry.values,
              (std::map<std::string, std::string>{{"Software\\Microsoft\\Windows\\CurrentVersion\\Run|Quorvella",
                                                   "\"C:\\Program Files\\Quorvella\\Quorvella.exe\""}}));
    run_key.remove();
    run_key.remove();  // a missing value is ignored
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Added to Windows startup\nRemoved from Windows startup\nRemoved from Windows startup\n");
    EXPECT_TRUE(registry.values.empty());
}
