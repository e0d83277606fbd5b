/*
 * Tests how settings are gathered from several sources, written to config.yaml and shared inside
 * the process. For each field, explicit values beat the environment, which beats config.yaml, then
 * .env, then the defaults. ConfigManager remembers the loaded configuration and the file's path
 * between calls, so the fixture resets both and gives each test its own HOME and working
 * directory. The later tests turn to ConfigStore, which publishes snapshots to readers and saves
 * each update to the file.
 */
#include "core/config.hpp"
#include "core/crypto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

// The fixture walks the whole environment to find variables to remove, which getenv cannot do.
extern char** environ;

namespace qv::core {
namespace {
namespace fs = std::filesystem;

// Creates missing parent folders first. The stream is a temporary, so the text is flushed and the
// file closed before the function returns.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the bytes unchanged, or an empty string when the file cannot be opened.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string upper(std::string s) {
    // toupper is undefined for negative values, hence the detour through unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every test runs with a fresh HOME and working directory and without any
// configuration variable in the environment.
class ConfigTest : public ::testing::Test {
protected:
    // home and work both lie under root, so removing root cleans up everything a test wrote there.
    fs::path root, home, work, original_cwd;

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the string must be writable and afterwards
        // holds the real folder name.
        std::string tmpl = (fs::temp_directory_path() / "qv-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        home = root / "home";
        work = root / "work";
        fs::create_directories(home);
        fs::create_directories(work);
        // Must be read before the change of directory below; TearDown goes back to it.
        original_cwd = fs::current_path();
        fs::current_path(work);
        ::setenv("HOME", home.c_str(), 1);
        clear_config_environment();
        // The loaded configuration and the remembered path live in ConfigManager's static state
        // and would otherwise leak from one test into the next.
        ConfigManager::forget_loaded();
        ConfigManager::set_config_path(std::nullopt);
    }

    void TearDown() override {
        // Leave the folder before it is deleted, or the process would be left with a working
        // directory that no longer exists.
        fs::current_path(original_cwd);
        // With an error_code, a failed clean-up does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Removes every variable that names a field or was copied from a config.yaml of a test.
    static void clear_config_environment() {
        std::set<std::string> names;
        for (const auto& f : QuorvellaConfig::field_names()) names.insert(upper(f));
        // Names are gathered first and removed afterwards, because unsetenv changes the array that
        // the loop is walking.
        std::vector<std::string> doomed;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e), name = kv.substr(0, kv.find('='));
            // Compared in upper case because variables such as Db_User count as settings too. The
            // two prefixes catch names that match no field, for example APP_NO_SUCH_SETTING.
            if (names.count(upper(name)) || upper(name).rfind("APP_", 0) == 0 || upper(name).rfind("AI_", 0) == 0)
                doomed.push_back(name);
        }
        for (const auto& n : doomed) ::unsetenv(n.c_str());
    }

    // Where the application keeps its data when nothing else is configured; it lies under the
    // test's temporary HOME.
    fs::path default_dir() const { return home / "Documents" / "Quorvella"; }

    // A fresh load as at a new start, reading config.yaml from the working directory.
    const QuorvellaConfig& fresh_load() {
        // Variables a test has set are dropped here as well. A test that wants to see its own
        // variable calls ConfigManager::load(true) instead.
        clear_config_environment();
        // Without this, load could return the configuration it already holds and the changed files
        // would not be read.
        ConfigManager::forget_loaded();
        return ConfigManager::load();
    }
};

TEST_F(ConfigTest, DefaultsWithoutAnySource) {
    EXPECT_EQ(ConfigManager::find_config_file(), std::nullopt);
    const QuorvellaConfig& c = ConfigManager::load();
    // A new field changes this number, a reminder to add its default to the list below.
    EXPECT_EQ(QuorvellaConfig::field_names().size(), 42u);
    EXPECT_EQ(c.database_type, "sqlite");
    EXPECT_EQ(c.database_path, std::nullopt);
    EXPECT_EQ(c.db_host, "localhost");
    EXPECT_EQ(c.db_port, 5432);
    EXPECT_EQ(c.db_name, "quorvella");
    EXPECT_EQ(c.db_user, "quorvella");
    EXPECT_EQ(c.db_password, "");
    EXPECT_FALSE(c.db_ssl);
    EXPECT_EQ(c.secret_key, "set-own-value-before-go");
    EXPECT_EQ(c.encryption_key, "");
    EXPECT_FALSE(c.debug);
    EXPECT_EQ(c.data_directory, std::nullopt);
    EXPECT_EQ(c.network_mode, "localhost");
    EXPECT_EQ(c.network_host, "localhost");
    EXPECT_EQ(c.network_port, 8000);
    EXPECT_EQ(c.google_client_id, "");
    EXPECT_EQ(c.google_client_secret, "");
    EXPECT_EQ(c.google_redirect_uri, "");
    EXPECT_EQ(c.ai_default_provider, "anthropic");
    EXPECT_EQ(c.ai_max_context_tokens, 4000);
    EXPECT_TRUE(c.ai_streaming_enabled);
    // The joined text is empty only if all five keys are empty.
    EXPECT_EQ(c.openai_api_key + c.anthropic_api_key + c.google_ai_api_key + c.brave_api_key + c.youtube_api_key, "");
    EXPECT_TRUE(c.backup_enabled);
    EXPECT_EQ(c.backup_frequency, "daily");
    EXPECT_EQ(c.backup_retention_days, 30);
    EXPECT_EQ(c.backup_directory, std::nullopt);
    EXPECT_FALSE(c.start_with_system);
    EXPECT_TRUE(c.check_for_updates);
    EXPECT_EQ(c.theme, "system");
    EXPECT_EQ(c.google_api_base_url, "https://www.googleapis.com");
    EXPECT_EQ(c.anthropic_base_url, "https://api.anthropic.com");
    EXPECT_EQ(c.openai_base_url, "https://api.openai.com");
    EXPECT_EQ(c.gemini_base_url, "https://generativelanguage.googleapis.com");
    EXPECT_EQ(c.brave_search_base_url, "https://api.search.brave.com");
    EXPECT_EQ(c.listen_notes_base_url, "https://listen-api.listennotes.com");
    EXPECT_EQ(c.release_api_base_url, "https://api.github.com");
    EXPECT_EQ(c.release_document_url, "https://quorvella.app/updates/latest.json");

    EXPECT_EQ(get_default_data_dir(), default_dir());
    // Working out the default path must not create the folder.
    EXPECT_FALSE(fs::exists(default_dir()));
    EXPECT_EQ(c.data_dir(), default_dir());
    EXPECT_EQ(c.sqlite_path(), default_dir() / "quorvella.db");
    // The path is absolute, so the URL ends up with four slashes: three from the scheme and one
    // from the path.
    EXPECT_EQ(c.database_url(), "sqlite:///" + (default_dir() / "quorvella.db").string());
    EXPECT_EQ(c.backup_dir(), default_dir() / "backups");
    EXPECT_TRUE(c.is_standalone());
    EXPECT_FALSE(c.google_oauth_configured());
    EXPECT_FALSE(c.encryption_configured());
    EXPECT_EQ(ConfigManager::config_path(), std::nullopt);
}

TEST_F(ConfigTest, EnvironmentBeatsConfigFileAndKeepsItsValue) {
    write_file(work / "config.yaml", "network:\n  port: 9000\n  host: example\n");
    ::setenv("NETWORK_PORT", "51820", 1);
    const QuorvellaConfig& c = ConfigManager::load();
    // Ranking works per field: the port comes from the environment (51820 over 9000), while the
    // host is still taken from the file.
    EXPECT_EQ(c.network_port, 51820);
    EXPECT_STREQ(std::getenv("NETWORK_PORT"), "51820");
    EXPECT_EQ(c.network_host, "example");
    EXPECT_EQ(ConfigManager::config_path(), work / "config.yaml");
}

TEST_F(ConfigTest, PublicHostIsKeptWithTheNetworkKeys) {
    EXPECT_EQ(fresh_load().network_public_host, "");
    write_file(work / "config.yaml", "network:\n  public_host: update.example.com\n");
    // A copy, since it is changed and saved below and the configuration is loaded again in
    // between.
    QuorvellaConfig c = fresh_load();
    EXPECT_EQ(c.network_public_host, "update.example.com");
    c.network_public_host = "forms.example.org";
    ConfigManager::save_yaml(c);
    EXPECT_NE(read_file(work / "config.yaml").find("public_host: \"forms.example.org\""), std::string::npos);
    EXPECT_EQ(fresh_load().network_public_host, "forms.example.org");
    ::setenv("NETWORK_PUBLIC_HOST", "env.example.net", 1);
    // A plain reload, because fresh_load would first clear the variable that was just set.
    EXPECT_EQ(ConfigManager::load(/*reload=*/true).network_public_host, "env.example.net");
    ::unsetenv("NETWORK_PUBLIC_HOST");
    // Left empty, it is not written at all.
    c.network_public_host.clear();
    ConfigManager::save_yaml(c);
    EXPECT_EQ(read_file(work / "config.yaml").find("public_host"), std::string::npos);
}

TEST_F(ConfigTest, ConfigFileBeatsDotenvWhichBeatsDefaults) {
    write_file(work / ".env", "DB_HOST=from-dotenv\n");
    write_file(work / "config.yaml", "database:\n  host: from-yaml\n");
    EXPECT_EQ(ConfigManager::load().db_host, "from-yaml");

    // Taking away the higher source uncovers the value from .env, which was present all along.
    fs::remove(work / "config.yaml");
    EXPECT_EQ(fresh_load().db_host, "from-dotenv");
}

TEST_F(ConfigTest, NullInConfigFileLeavesLowerSources) {
    // YAML spells null in two ways. Both mean "not set here", not an empty text that would hide a
    // value from a lower source.
    write_file(work / "config.yaml", "google:\n  client_id: null\n  client_secret: ~\n");
    EXPECT_EQ(ConfigManager::load().google_client_id, "");
    EXPECT_EQ(std::getenv("GOOGLE_CLIENT_ID"), nullptr);

    write_file(work / ".env", "GOOGLE_CLIENT_ID=from-dotenv\n");
    EXPECT_EQ(fresh_load().google_client_id, "from-dotenv");
}

// Only data_directory is given; the database file and the backup folder have to follow it.
TEST_F(ConfigTest, DataDirectoryMovesDerivedPaths) {
    const fs::path data = root / "elsewhere";
    write_file(work / "config.yaml", "data_directory: " + data.string() + "\n");
    const QuorvellaConfig& c = ConfigManager::load();
    EXPECT_EQ(c.data_directory, data.string());
    EXPECT_EQ(c.data_dir(), data);
    EXPECT_EQ(c.database_url(), "sqlite:///" + (data / "quorvella.db").string());
    EXPECT_EQ(c.backup_dir(), data / "backups");
}

// The file's values reach the configuration only: the process environment
// is never written (threads may read it at any time).
TEST_F(ConfigTest, ConfigFileValuesReachTheConfigurationButNotTheEnvironment) {
    // Unquoted yes and Off are YAML booleans, and 0x1E is hexadecimal: 1 × 16 + 14 = 30. The
    // unknown keys must not stop the load.
    write_file(work / "config.yaml",
               "app:\n  no_such_setting: 3\n  start_with_system: yes\n"
               "backup:\n  enabled: Off\n  retention_days: 0x1E\n"
               "ai:\n  extra:\n    deep: '007'\n");
    const QuorvellaConfig& c = ConfigManager::load();
    EXPECT_TRUE(c.start_with_system);
    EXPECT_FALSE(c.backup_enabled);
    EXPECT_EQ(c.backup_retention_days, 30);
    // The names that the file's keys would have as variables, both for real fields and for the two
    // unknown keys.
    for (const char* name :
         {"APP_NO_SUCH_SETTING", "START_WITH_SYSTEM", "BACKUP_ENABLED", "BACKUP_RETENTION_DAYS", "AI_EXTRA_DEEP"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    // Ranked as before: a variable still beats the file.
    ::setenv("BACKUP_RETENTION_DAYS", "9", 1);
    EXPECT_EQ(ConfigManager::load(/*reload=*/true).backup_retention_days, 9);
}

// Service addresses: environment or config.yaml; saved only when set.
TEST_F(ConfigTest, ServiceAddressesAreReadAndSavedOnlyWhenSet) {
    const fs::path path = work / "config.yaml";
    // With every address at its default, none of these keys may appear in the file.
    ConfigManager::save_yaml(QuorvellaConfig{}, path);
    EXPECT_EQ(read_file(path).find("base_url"), std::string::npos);
    EXPECT_EQ(read_file(path).find("release_"), std::string::npos);

    write_file(path,
               "google:\n  api_base_url: http://127.0.0.1:1\n"
               "ai:\n  anthropic_base_url: http://127.0.0.1:2\n  openai_base_url: http://127.0.0.1:3\n"
               "  gemini_base_url: http://127.0.0.1:4\n  brave_search_base_url: http://127.0.0.1:5\n"
               "  listen_notes_base_url: http://127.0.0.1:6\n"
               "app:\n  release_api_base_url: http://127.0.0.1:7\n  release_document_url: http://127.0.0.1:8/l.json\n");
    ::setenv("OPENAI_BASE_URL", "http://127.0.0.1:33", 1);
    // Copied, because the configuration is loaded again below and then compared with this one. The
    // reload keeps OPENAI_BASE_URL set.
    const QuorvellaConfig c = ConfigManager::load(/*reload=*/true);
    EXPECT_EQ(c.google_api_base_url, "http://127.0.0.1:1");
    EXPECT_EQ(c.anthropic_base_url, "http://127.0.0.1:2");
    EXPECT_EQ(c.openai_base_url, "http://127.0.0.1:33");  // the environment wins
    EXPECT_EQ(c.gemini_base_url, "http://127.0.0.1:4");
    EXPECT_EQ(c.brave_search_base_url, "http://127.0.0.1:5");
    EXPECT_EQ(c.listen_notes_base_url, "http://127.0.0.1:6");
    EXPECT_EQ(c.release_api_base_url, "http://127.0.0.1:7");
    EXPECT_EQ(c.release_document_url, "http://127.0.0.1:8/l.json");
    ::unsetenv("OPENAI_BASE_URL");

    ConfigManager::save_yaml(c, path);
    // The variable is gone by now, so port 33 can only come from the file: the save wrote the
    // value in effect, not the 3 that the file held before.
    const QuorvellaConfig& back = fresh_load();
    using Text = std::string QuorvellaConfig::*;
    // Pointers to members let one loop compare the same field in both objects.
    for (Text field : {&QuorvellaConfig::google_api_base_url, &QuorvellaConfig::anthropic_base_url,
                       &QuorvellaConfig::openai_base_url, &QuorvellaConfig::gemini_base_url,
                       &QuorvellaConfig::brave_search_base_url, &QuorvellaConfig::listen_notes_base_url,
                       &QuorvellaConfig::release_api_base_url, &QuorvellaConfig::release_document_url})
        EXPECT_EQ(back.*field, c.*field);
}

// Wherever a port is read, a value outside 1-65535 is an error (never wrapped round).
TEST_F(ConfigTest, PortsOutsideTheirRangeAreErrors) {
    for (const char* field : {"db_port", "network_port"}) {
        // 65536 would become 0 in 16 bits, and 4295022728 is 2^32 + 55432, which would pass as
        // port 55432 if it were cut to 32 bits. The range must therefore be checked before any
        // narrowing.
        for (const char* bad : {"0", "-1", "65536", "4295022728"}) {
            SCOPED_TRACE(std::string(field) + "=" + bad);
            EXPECT_THROW(QuorvellaConfig::build({{field, bad}}), ConfigError);
        }
        // Picks the member that belongs to the field name, so both ports share the checks. 1 and
        // 65535 are the accepted limits.
        EXPECT_EQ(QuorvellaConfig::build({{field, "1"}}).*
                      (std::string(field) == "db_port" ? &QuorvellaConfig::db_port : &QuorvellaConfig::network_port),
                  1);
        EXPECT_NO_THROW(QuorvellaConfig::build({{field, "65535"}}));
    }
}

TEST_F(ConfigTest, FlattenMapsSectionKeysToEnvironmentNames) {
    // Names do not follow one pattern: under database, host becomes DB_HOST but type becomes
    // DATABASE_TYPE, and openai_key under ai becomes OPENAI_API_KEY. Keys at the top level are
    // simply put in upper case.
    const FlatConfig flat = ConfigManager::_flatten_config(
        YAML::Load("database: {type: postgresql, host: h, port: 5, path: /x.db}\n"
                   "ai: {openai_key: k, google_key: ~, max_context_tokens: 10}\n"
                   "app: {debug: true, theme: dark}\nyoutube_api_key: y\nsecret_key: s\n"),
        "");
    // A null stays in the map as nullopt instead of being dropped, and the boolean true becomes
    // the text True.
    const FlatConfig expected = {
        {"DATABASE_TYPE", "postgresql"}, {"DB_HOST", "h"},        {"DB_PORT", "5"},
        {"DATABASE_PATH", "/x.db"},      {"OPENAI_API_KEY", "k"}, {"GOOGLE_AI_API_KEY", std::nullopt},
        {"AI_MAX_CONTEXT_TOKENS", "10"}, {"DEBUG", "True"},       {"THEME", "dark"},
        {"YOUTUBE_API_KEY", "y"},        {"SECRET_KEY", "s"},
    };
    EXPECT_EQ(flat, expected);
}

TEST_F(ConfigTest, UnreadableConfigFileWarnsAndIsStillRemembered) {
    // The first text is not valid YAML; the second is, but its top level is a list and not a
    // mapping. Both must be handled the same way.
    for (const std::string bad : {"network: [unclosed\n", "- a list\n- at the top\n"}) {
        SCOPED_TRACE(bad);
        write_file(work / "config.yaml", bad);
        testing::internal::CaptureStdout();
        QuorvellaConfig c = fresh_load();
        const std::string out = testing::internal::GetCapturedStdout();
        // Only the start is compared, since the reason after the colon differs between the two
        // cases.
        EXPECT_EQ(out.rfind("Warning: Could not load config from " + (work / "config.yaml").string() + ": ", 0), 0u)
            << out;
        // The bad file contributes nothing, so the default port applies and loading does not
        // throw.
        EXPECT_EQ(c.network_port, 8000);
        EXPECT_EQ(ConfigManager::config_path(), work / "config.yaml");

        c.network_port = 8123;
        // The path was remembered although the file could not be read, so saving replaces the
        // broken file in place instead of writing to the default folder.
        EXPECT_EQ(ConfigManager::save_yaml(c), work / "config.yaml");
        EXPECT_EQ(fresh_load().network_port, 8123);
    }
}

TEST_F(ConfigTest, EmptyConfigFileIsAnEmptyMapping) {
    // A file with only a comment parses to null. Unlike the list above, that counts as no settings
    // and prints no warning.
    write_file(work / "config.yaml", "# nothing here\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ConfigManager::load_yaml_config(work / "config.yaml").empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ConfigTest, FindConfigFileSearchOrder) {
    // The files are added from the lowest place in the search order to the highest, so each new
    // one must win over those already there. Empty files will do, because the search only looks
    // for their presence.
    write_file(home / ".quorvella" / "config.yaml", "");
    EXPECT_EQ(ConfigManager::find_config_file(), home / ".quorvella" / "config.yaml");
    write_file(default_dir() / "config.yaml", "");
    EXPECT_EQ(ConfigManager::find_config_file(), default_dir() / "config.yaml");
    write_file(work / "config.yaml", "");
    EXPECT_EQ(ConfigManager::find_config_file(), work / "config.yaml");
}

TEST_F(ConfigTest, ConversionErrorsNameTheField) {
    struct Case {
        const char *name, *value, *field;
    };
    // "80.5" must not be cut to 80, an empty text does not fall back to the default, 99999999999
    // does not fit in 32 bits, and of the digits only 0 and 1 are booleans.
    const Case cases[] = {
        {"NETWORK_PORT", "eighty", "network_port"},
        {"NETWORK_PORT", "80.5", "network_port"},
        {"NETWORK_PORT", "", "network_port"},
        {"DB_PORT", "99999999999", "db_port"},
        {"DB_SSL", "maybe", "db_ssl"},
        {"BACKUP_ENABLED", "2", "backup_enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // Removes the variable of the previous case; otherwise its error could be the one that is
        // caught here.
        clear_config_environment();
        ::setenv(c.name, c.value, 1);
        try {
            QuorvellaConfig::build();
            // Reached only when build did not throw.
            ADD_FAILURE() << "no error";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
    clear_config_environment();
    // The same conversion error also comes out of load when the text is in the file, unlike a file
    // that cannot be parsed, which only warns.
    write_file(work / "config.yaml", "network:\n  port: eight\n");
    EXPECT_THROW(ConfigManager::load(), ConfigError);
}

TEST_F(ConfigTest, BooleanAndIntegerForms) {
    // Each word appears in some mix of cases, since the comparison ignores case.
    const std::vector<std::pair<std::string, bool>> words = {
        {"true", true},   {"TRUE", true},   {"Yes", true}, {"on", true},   {"1", true},  {"t", true},  {"Y", true},
        {"false", false}, {"False", false}, {"NO", false}, {"off", false}, {"0", false}, {"F", false}, {"n", false},
    };
    for (const auto& [word, expected] : words) {
        SCOPED_TRACE(word);
        EXPECT_EQ(QuorvellaConfig::build({{"db_ssl", word}}).db_ssl, expected);
    }
    // Spaces around the number and a plus sign are accepted.
    EXPECT_EQ(QuorvellaConfig::build({{"network_port", " 42 "}}).network_port, 42);
    EXPECT_EQ(QuorvellaConfig::build({{"network_port", "+7"}}).network_port, 7);
    // The range check for ports does not apply here, so a negative number passes.
    EXPECT_EQ(QuorvellaConfig::build({{"backup_retention_days", "-3"}}).backup_retention_days, -3);
}

TEST_F(ConfigTest, SourcesRankAndNamesIgnoreCase) {
    // The .env syntax under test: comment and blank lines, an export prefix, spaces around the
    // equals sign, both kinds of quotes, a # kept inside quotes but starting a comment outside
    // them, and a name that is no field.
    write_file(work / ".env",
               "# comment\n\nexport THEME=dark\nnetwork_mode = 'port' \nDB_NAME=\"a # b\" # trailing\n"
               "DB_USER=bob # note\nNOT_A_FIELD=1\n");
    ::setenv("network_port", "1234", 1);
    ::setenv("Db_User", "from-env", 1);
    // The unknown explicit name is ignored, just as NOT_A_FIELD is.
    QuorvellaConfig c = QuorvellaConfig::build({{"theme", "light"}, {"unknown", "x"}});
    EXPECT_EQ(c.theme, "light");        // explicit beats .env
    EXPECT_EQ(c.network_port, 1234);    // lower-case variable name
    EXPECT_EQ(c.db_user, "from-env");   // environment beats .env
    EXPECT_EQ(c.network_mode, "port");  // lower-case name in .env, quotes removed
    EXPECT_EQ(c.db_name, "a # b");

    ::setenv("NETWORK_PORT", "51820", 1);  // the exact upper-case name wins
    // network_port=1234 is still set as well, so two variables now name the same field.
    EXPECT_EQ(QuorvellaConfig::build().network_port, 51820);
    // An explicit value wins over both variables.
    EXPECT_EQ(QuorvellaConfig::build({{"network_port", "7"}}).network_port, 7);
}

TEST_F(ConfigTest, PostgresUrlAndDerivedFlags) {
    QuorvellaConfig c = QuorvellaConfig::build({{"database_type", "postgresql"},
                                                {"db_host", "db.local"},
                                                {"db_port", "6543"},
                                                {"db_user", "u"},
                                                {"db_password", "p"},
                                                {"db_name", "n"},
                                                {"google_client_id", "id"},
                                                {"encryption_key", generate_encryption_key()}});
    EXPECT_FALSE(c.is_standalone());
    // Without db_ssl the URL carries no sslmode at all.
    EXPECT_EQ(c.database_url(), "postgresql://u:p@db.local:6543/n");
    // The URL is put together from the current fields at each call, so a change shows at once.
    c.db_ssl = true;
    EXPECT_EQ(c.database_url(), "postgresql://u:p@db.local:6543/n?sslmode=require");
    // The client id alone is not enough; the secret has to be there too.
    EXPECT_FALSE(c.google_oauth_configured());
    c.google_client_secret = "secret";
    EXPECT_TRUE(c.google_oauth_configured());
    EXPECT_TRUE(c.encryption_configured());

    QuorvellaConfig s = QuorvellaConfig::build({{"database_path", "/srv/q.db"}, {"backup_directory", "/b"}});
    // An explicit database_path is used as it stands, without the data directory.
    EXPECT_EQ(s.database_url(), "sqlite:////srv/q.db");
    EXPECT_EQ(s.backup_dir(), fs::path("/b"));
}

TEST_F(ConfigTest, SavedSqliteFileHasExactKeysInOrder) {
    // Built directly and not through load, so no file path is remembered and the save goes to the
    // default folder.
    QuorvellaConfig c;
    c.db_host = "ignored";  // not written for SQLite
    c.google_client_id = "cid";
    c.anthropic_api_key = "sk-ant";
    c.secret_key = "s3cret";
    const fs::path written = ConfigManager::save_yaml(c);
    EXPECT_EQ(written, default_dir() / "config.yaml");
    // Compares the whole text, so a change to key order, quoting or indentation fails here. Texts
    // are always quoted; the unset client secret and API keys are written as null, but the
    // encryption key as an empty text.
    EXPECT_EQ(read_file(written),
              "database:\n"
              "  type: \"sqlite\"\n"
              "network:\n"
              "  mode: \"localhost\"\n"
              "  host: \"localhost\"\n"
              "  port: 8000\n"
              "google:\n"
              "  client_id: \"cid\"\n"
              "  client_secret: null\n"
              "ai:\n"
              "  default_provider: \"anthropic\"\n"
              "  openai_key: null\n"
              "  anthropic_key: \"sk-ant\"\n"
              "  google_key: null\n"
              "  brave_key: null\n"
              "backup:\n"
              "  enabled: true\n"
              "  frequency: \"daily\"\n"
              "  retention_days: 30\n"
              "app:\n"
              "  start_with_system: false\n"
              "  check_for_updates: true\n"
              "  theme: \"system\"\n"
              "secret_key: \"s3cret\"\n"
              "encryption_key: \"\"\n");
}

TEST_F(ConfigTest, SavedPostgresFileWritesServerKeysAfterType) {
    QuorvellaConfig c = QuorvellaConfig::build(
        {{"database_type", "postgresql"}, {"db_host", "db"}, {"db_password", ""}, {"db_ssl", "yes"}});
    const fs::path path = root / "out" / "config.yaml";
    ConfigManager::save_yaml(c, path);
    const std::string text = read_file(path);
    // Cuts the text off before the network section; the rest is covered by the SQLite test above.
    // The empty password is written as "", not null.
    EXPECT_EQ(text.substr(0, text.find("network:")),
              "database:\n"
              "  type: \"postgresql\"\n"
              "  host: \"db\"\n"
              "  port: 5432\n"
              "  name: \"quorvella\"\n"
              "  user: \"quorvella\"\n"
              "  password: \"\"\n"
              "  ssl: true\n");
}

TEST_F(ConfigTest, SaveDropsReadOnlyKeysButObjectKeepsThem) {
    write_file(work / "config.yaml",
               "backup:\n  directory: /mnt/backups\n  enabled: false\napp:\n  debug: true\n"
               "data_directory: " +
                   (root / "d").string() + "\nyoutube_api_key: yt\n");
    const QuorvellaConfig& c = ConfigManager::load();
    // The file is written anew from the fields that save_yaml knows, so keys that are only read
    // disappear from it, while the object in memory keeps their values.
    ConfigManager::save_yaml(c);
    const std::string text = read_file(work / "config.yaml");
    // The entry "directory" also rules out the backup folder's key, whose name it is.
    for (const char* gone : {"directory", "debug", "data_directory", "youtube", "path", "redirect_uri"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    EXPECT_EQ(c.backup_directory, "/mnt/backups");
    EXPECT_EQ(c.backup_dir(), fs::path("/mnt/backups"));
    // The neighbouring key in the same section is still saved, with its value from the file.
    EXPECT_NE(text.find("  enabled: false\n"), std::string::npos);
}

TEST_F(ConfigTest, AwkwardTextsRoundTrip) {
    // Each text would mean something else, or be an error, if written without quotes: a boolean,
    // null, a number, a comment, a list, a tag, an alias or a document marker.
    const std::vector<std::string> texts = {
        "yes",        "No",        "on",     "OFF",      "true",       "False",
        "null",       "~",         "0123",   "1e3",      "0x10",       ".inf",
        "12:30",      "a: b",      "#x",     "x #y",     "",           " lead and trail ",
        "- item",     "[1, 2]",    "{a: 1}", "'single'", "\"double\"", "back\\slash",
        "two\nlines", "tab\there", "@at",    "%pct",     "!tag",       "&anchor",
        "*alias",     "|",         ">",      "?",        "ünïcödé ✓",  "---",
        "...",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE("[" + t + "]");
        QuorvellaConfig c;
        c.theme = t;
        c.secret_key = t;
        // For the empty text this matters most: it has to be written as "" because a null would
        // bring back the default, localhost.
        c.network_host = t;
        // When empty, this key and the client secret are saved as null and still read back as
        // empty, since that is their default.
        c.openai_api_key = t;
        c.google_client_secret = t;
        ConfigManager::save_yaml(c, work / "config.yaml");
        const QuorvellaConfig& back = fresh_load();
        EXPECT_EQ(back.theme, t);
        EXPECT_EQ(back.secret_key, t);
        EXPECT_EQ(back.network_host, t);
        EXPECT_EQ(back.openai_api_key, t);
        EXPECT_EQ(back.google_client_secret, t);
    }
}

TEST_F(ConfigTest, SavedFileIsOwnerOnlyAndReplacedWhole) {
    const fs::path path = work / "config.yaml";
    write_file(path, "old: content\n");
    ::chmod(path.c_str(), 0644);
    // Saves over a file that others could read, so both the content and the permissions have to
    // change.
    ConfigManager::save_yaml(QuorvellaConfig{}, path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path).find("old"), std::string::npos);
    // A default-constructed directory_iterator marks the end, so this collects every entry in the
    // folder.
    const std::vector<fs::path> entries{fs::directory_iterator(work), fs::directory_iterator()};
    EXPECT_EQ(entries, std::vector<fs::path>{path});  // no temporary file left behind
}

TEST_F(ConfigTest, ConcurrentSavesLeaveACompleteFile) {
    const fs::path path = work / "config.yaml";
    // Gives the readers a complete file from the start, with the default port 8000.
    ConfigManager::save_yaml(QuorvellaConfig{}, path);
    // Each thread saves its own port again and again, so the port read below tells which save the
    // file came from.
    auto writer = [&](int port) {
        QuorvellaConfig c;
        c.network_port = port;
        for (int i = 0; i < 40; ++i) ConfigManager::save_yaml(c, path);
    };
    std::thread a(writer, 1111), b(writer, 2222);
    for (int i = 0; i < 40; ++i) {
        // Reads while both writers are busy. A half-written file would fail to parse or lack a
        // key.
        const YAML::Node n = YAML::Load(read_file(path));
        const int port = n["network"]["port"].as<int>();
        EXPECT_TRUE(port == 8000 || port == 1111 || port == 2222) << port;
        // encryption_key is the last key written, so finding it shows that the end of the file was
        // there too.
        EXPECT_EQ(n["encryption_key"].as<std::string>(), "");
    }
    a.join();
    b.join();
}

TEST_F(ConfigTest, SaveTargetsRememberedPathThenDefault) {
    const fs::path remembered = root / "nested" / "dir" / "config.yaml";
    ConfigManager::set_config_path(remembered);
    // Missing parent folders are created by the save.
    EXPECT_EQ(ConfigManager::save_yaml(QuorvellaConfig{}), remembered);
    EXPECT_TRUE(fs::exists(remembered));
    // Forgetting the path makes the next save fall back to the default folder.
    ConfigManager::set_config_path(std::nullopt);
    EXPECT_EQ(ConfigManager::save_yaml(QuorvellaConfig{}), default_dir() / "config.yaml");
}

TEST_F(ConfigTest, EnsureDataDirectoryCreatesSubfoldersInsideDataDir) {
    QuorvellaConfig c = QuorvellaConfig::build(
        {{"data_directory", (root / "data" / "deep").string()}, {"backup_directory", (root / "bk").string()}});
    // Returns the data directory, creating the missing folders above it as well.
    EXPECT_EQ(ConfigManager::ensure_data_directory(c), root / "data" / "deep");
    // The backups folder is made inside the data directory even though backup_directory points
    // elsewhere.
    for (const char* sub : {"backups", "uploads", "logs"}) EXPECT_TRUE(fs::is_directory(root / "data" / "deep" / sub));
    // Made here: the user's alone. Folders above it are left as the system makes them.
    for (const fs::path& dir :
         {root / "data" / "deep", root / "data" / "deep" / "backups", root / "data" / "deep" / "logs"})
        EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
    // The separate backup folder is not created by this call.
    EXPECT_FALSE(fs::exists(root / "bk"));
    write_file(root / "data" / "deep" / "uploads" / "keep.txt", "x");
    // A second call on existing folders must neither fail nor touch what is in them.
    EXPECT_NO_THROW(ConfigManager::ensure_data_directory(c));
    EXPECT_TRUE(fs::exists(root / "data" / "deep" / "uploads" / "keep.txt"));
}

// get_settings hands out snapshots of the process store: a change publishes
// a new one and never alters what a reader already holds.
TEST_F(ConfigTest, GetSettingsShowsTheStoreAndSnapshotsNeverChange) {
    // Without a process store, get_settings has to set one up itself, which here yields the
    // defaults.
    ConfigStore::set_process(nullptr);
    const QuorvellaConfig& first = get_settings();
    // The same address shows that repeated calls share one snapshot and do not load again.
    EXPECT_EQ(&get_settings(), &first);
    const QuorvellaConfig& reloaded = ConfigManager::load(true);
    EXPECT_NE(&reloaded, &first);
    EXPECT_EQ(&get_settings(), &first);  // a reload alone changes nothing

    // The setup wizard's sequence: write, then hand the result to the store.
    QuorvellaConfig wizard = QuorvellaConfig::build({{"network_port", "9191"}, {"theme", "dark"}});
    const fs::path path = ConfigManager::save_yaml(wizard, work / "config.yaml");
    ConfigManager::set_config_path(path);
    // This is the step that publishes: after it get_settings shows the new values, while first
    // still refers to the old snapshot.
    replace_settings(ConfigManager::load(true));
    EXPECT_EQ(get_settings().network_port, 9191);
    EXPECT_EQ(get_settings().theme, "dark");
    EXPECT_EQ(first.network_port, 8000);  // what a reader held stays as it was

    // A later run-time change saves on top of the new values, not the stale ones.
    ConfigStore::process()->update([](QuorvellaConfig& c) { c.backup_enabled = false; });
    const YAML::Node saved = YAML::LoadFile(path.string());
    // Would be 8000 again if the update had started from the snapshot that was current before
    // replace_settings.
    EXPECT_EQ(saved["network"]["port"].as<int>(), 9191);
    EXPECT_EQ(saved["app"]["theme"].as<std::string>(), "dark");
    EXPECT_FALSE(saved["backup"]["enabled"].as<bool>());
    EXPECT_FALSE(get_settings().backup_enabled);
    // The store belongs to the whole process, so it is cleared to keep later tests from seeing
    // these settings.
    ConfigStore::set_process(nullptr);
}

// Two settings saves at the same moment both land, in memory and in the file.
TEST_F(ConfigTest, ConcurrentStoreUpdatesLoseNothing) {
    const fs::path path = work / "config.yaml";
    ConfigStore store(QuorvellaConfig{}, path);
    const int rounds = 60;
    std::thread a([&] {
        // The threads change different fields of one object. If reading, changing and publishing
        // were not one step, an update would put back the old value of the other thread's field.
        for (int i = 0; i < rounds; ++i) store.update([](QuorvellaConfig& c) { ++c.backup_retention_days; });
    });
    std::thread b([&] {
        for (int i = 0; i < rounds; ++i) store.update([](QuorvellaConfig& c) { ++c.ai_max_context_tokens; });
    });
    a.join();
    b.join();
    // 60 updates each: 30 becomes 90 and 4000 becomes 4060. One lost update would leave a lower
    // number.
    EXPECT_EQ(store.get()->backup_retention_days, 30 + rounds);
    EXPECT_EQ(store.get()->ai_max_context_tokens, 4000 + rounds);
    EXPECT_EQ(YAML::LoadFile(path.string())["backup"]["retention_days"].as<int>(), 30 + rounds);

    // A save that cannot be written publishes nothing.
    ConfigStore broken(QuorvellaConfig{}, work / "no" / "such" / "dir" / "x" / "config.yaml");
    fs::create_directories(work / "no");
    // "such" is now a regular file, so the folders below it cannot be created and the save must
    // fail.
    write_file(work / "no" / "such", "a file where a folder should be");
    EXPECT_ANY_THROW(broken.update([](QuorvellaConfig& c) { c.theme = "dark"; }));
    // The change was made to a copy, so readers still get the old theme after the failed save.
    EXPECT_EQ(broken.get()->theme, "system");
}

TEST_F(ConfigTest, GeneratedKeys) {
    const std::string secret = generate_secret_key(), key = generate_encryption_key();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters. The encryption
    // key adds one = as padding to reach 44, a multiple of 4.
    EXPECT_EQ(secret.size(), 43u);
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    // The URL-safe base64 alphabet, with - and _ in place of + and /.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    EXPECT_EQ(secret.find_first_not_of(alphabet), std::string::npos);
    // Leaves out the padding character, which is not part of the alphabet.
    EXPECT_EQ(key.substr(0, 43).find_first_not_of(alphabet), std::string::npos);
    EXPECT_EQ(base64url_decode(secret).value().size(), 32u);
    EXPECT_EQ(base64url_decode(key).value().size(), 32u);
    // Two calls must differ; with 32 random bytes an accidental match is practically impossible.
    EXPECT_NE(generate_secret_key(), secret);
    EXPECT_NE(generate_encryption_key(), key);
}

}  // namespace
}  // namespace qv::core
