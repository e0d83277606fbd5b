/*
 * Merges explicit values, the process environment, config.yaml and a .env file into one typed
 * settings object, and writes settings back as YAML. A loaded YAML tree is flattened to
 * environment-style names, so one table of fields serves the lookups in all these sources.
 * ConfigManager finds the file, parses it and remembers the result and its path under one mutex.
 * ConfigStore then holds the live settings as immutable snapshots: a reader takes a shared
 * pointer, a writer copies the current object, changes the copy and swaps it in. The process-wide
 * store is seeded from ConfigManager::load() on first use unless one was set before.
 */
#include "core/config.hpp"

#include "core/crypto.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

#include <yaml-cpp/yaml.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <variant>

// POSIX leaves this declaration to the program; walking the array is what lets
// environment_by_name() match names in any letter case, which getenv() cannot do.
extern char** environ;

namespace qv::core {
namespace fs = std::filesystem;

namespace {

using Member = std::variant<std::string QuorvellaConfig::*, std::optional<std::string> QuorvellaConfig::*,
                            int QuorvellaConfig::*, bool QuorvellaConfig::*>;
// Ties a setting's name to the member that holds it. The alternative held by the variant tells
// assign() which parser to use, so a new setting of an existing kind needs only a new row in
// kFields.
struct Field {
    const char* name;
    Member member;
};

using C = QuorvellaConfig;
// The lower-case name is the key for explicit values, and upper-cased it is the key for the other
// sources: "db_host" is looked up as DB_HOST. A member without a row here keeps its default
// whatever the sources say. build() goes through the rows in order, so with two bad values the
// earlier row is the one reported.
const Field kFields[] = {
    {"database_type", &C::database_type},
    {"database_path", &C::database_path},
    {"db_host", &C::db_host},
    {"db_port", &C::db_port},
    {"db_name", &C::db_name},
    {"db_user", &C::db_user},
    {"db_password", &C::db_password},
    {"db_ssl", &C::db_ssl},
    {"secret_key", &C::secret_key},
    {"encryption_key", &C::encryption_key},
    {"debug", &C::debug},
    {"data_directory", &C::data_directory},
    {"network_mode", &C::network_mode},
    {"network_host", &C::network_host},
    {"network_port", &C::network_port},
    {"network_public_host", &C::network_public_host},
    {"google_client_id", &C::google_client_id},
    {"google_client_secret", &C::google_client_secret},
    {"google_redirect_uri", &C::google_redirect_uri},
    {"ai_default_provider", &C::ai_default_provider},
    {"ai_max_context_tokens", &C::ai_max_context_tokens},
    {"ai_streaming_enabled", &C::ai_streaming_enabled},
    {"openai_api_key", &C::openai_api_key},
    {"anthropic_api_key", &C::anthropic_api_key},
    {"google_ai_api_key", &C::google_ai_api_key},
    {"brave_api_key", &C::brave_api_key},
    {"youtube_api_key", &C::youtube_api_key},
    {"backup_enabled", &C::backup_enabled},
    {"backup_frequency", &C::backup_frequency},
    {"backup_retention_days", &C::backup_retention_days},
    {"backup_directory", &C::backup_directory},
    {"start_with_system", &C::start_with_system},
    {"check_for_updates", &C::check_for_updates},
    {"theme", &C::theme},
    {"google_api_base_url", &C::google_api_base_url},
    {"anthropic_base_url", &C::anthropic_base_url},
    {"openai_base_url", &C::openai_base_url},
    {"gemini_base_url", &C::gemini_base_url},
    {"brave_search_base_url", &C::brave_search_base_url},
    {"listen_notes_base_url", &C::listen_notes_base_url},
    {"release_api_base_url", &C::release_api_base_url},
    {"release_document_url", &C::release_document_url},
};

// Integer fields that hold a TCP port.
bool is_port_field(std::string_view name) { return name == "db_port" || name == "network_port"; }

// config.yaml keys (joined with "_") whose environment name is not simply the upper-cased key.
const std::map<std::string, std::string> kYamlEnvNames = {
    {"database_type", "DATABASE_TYPE"},
    {"database_host", "DB_HOST"},
    {"database_port", "DB_PORT"},
    {"database_name", "DB_NAME"},
    {"database_user", "DB_USER"},
    {"database_password", "DB_PASSWORD"},
    {"database_ssl", "DB_SSL"},
    {"database_path", "DATABASE_PATH"},
    {"network_mode", "NETWORK_MODE"},
    {"network_host", "NETWORK_HOST"},
    {"network_port", "NETWORK_PORT"},
    {"network_public_host", "NETWORK_PUBLIC_HOST"},
    {"google_client_id", "GOOGLE_CLIENT_ID"},
    {"google_client_secret", "GOOGLE_CLIENT_SECRET"},
    {"google_redirect_uri", "GOOGLE_REDIRECT_URI"},
    {"ai_default_provider", "AI_DEFAULT_PROVIDER"},
    {"ai_openai_key", "OPENAI_API_KEY"},
    {"ai_anthropic_key", "ANTHROPIC_API_KEY"},
    {"ai_google_key", "GOOGLE_AI_API_KEY"},
    {"ai_brave_key", "BRAVE_API_KEY"},
    {"backup_enabled", "BACKUP_ENABLED"},
    {"backup_frequency", "BACKUP_FREQUENCY"},
    {"backup_retention_days", "BACKUP_RETENTION_DAYS"},
    {"backup_directory", "BACKUP_DIRECTORY"},
    {"app_start_with_system", "START_WITH_SYSTEM"},
    {"app_check_for_updates", "CHECK_FOR_UPDATES"},
    {"app_theme", "THEME"},
    {"app_debug", "DEBUG"},
    {"secret_key", "SECRET_KEY"},
    {"encryption_key", "ENCRYPTION_KEY"},
    {"ai_anthropic_base_url", "ANTHROPIC_BASE_URL"},
    {"ai_openai_base_url", "OPENAI_BASE_URL"},
    {"ai_gemini_base_url", "GEMINI_BASE_URL"},
    {"ai_brave_search_base_url", "BRAVE_SEARCH_BASE_URL"},
    {"ai_listen_notes_base_url", "LISTEN_NOTES_BASE_URL"},
    {"app_release_api_base_url", "RELEASE_API_BASE_URL"},
    {"app_release_document_url", "RELEASE_DOCUMENT_URL"},
};

// Guards the loaded object, its storage and the remembered path.
std::mutex g_state_mutex;
// Serialises writes of config.yaml files with each other.
std::mutex g_settings_mutex;
// Every object load() built; a deque keeps references stable as it grows.
std::deque<QuorvellaConfig> g_store;
// Points into g_store; null makes the next load() build a new object.
const QuorvellaConfig* g_loaded = nullptr;
// Filled when load() finds a file or by set_config_path(). A load() that finds no file leaves the
// earlier value in place.
std::optional<fs::path> g_config_path;

std::string upper(std::string_view s) { return to_upper_ascii(s); }
std::string lower(std::string_view s) { return to_lower_ascii(s); }

// Process environment by upper-cased name; an exactly upper-case name wins over other spellings.
std::map<std::string, std::string> environment_by_name() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        // An entry without "=" or with nothing before it has no usable name.
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string name(kv.substr(0, eq)), key = upper(name);
        std::string value(kv.substr(eq + 1));
        // Assignment overwrites while emplace() keeps what is there, so the order of the entries
        // does not matter: with db_host=a and DB_HOST=b the result is b either way. Between two
        // spellings that are both not upper-case, the first one met stays.
        if (name == key)
            out[key] = std::move(value);
        else
            out.emplace(std::move(key), std::move(value));
    }
    return out;
}

// NAME=value lines of a .env file by upper-cased name; a missing file gives nothing.
std::map<std::string, std::string> read_dotenv(const fs::path& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (bool first = true; std::getline(in, line); first = false) {
        // A UTF-8 byte order mark would otherwise become part of the first name, and that setting
        // would not be found.
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // Accepts lines written for a shell, so "export DB_PORT=5433" reads as DB_PORT.
        if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string name = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
        if (name.empty()) continue;
        if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
            const char q = value[0];
            std::string inner;
            std::size_t i = 1;
            // Stops at the closing quote or at the end of the text; the position of i afterwards
            // tells which of the two it was.
            for (; i < value.size() && value[i] != q; ++i) {
                // Backslash escapes count only inside double quotes. \n and \t become control
                // characters, and another escaped character stands for itself, so \" does not end
                // the value. In single quotes a backslash is plain text.
                if (q == '"' && value[i] == '\\' && i + 1 < value.size()) {
                    char n = value[++i];
                    inner += n == 'n' ? '\n' : n == 't' ? '\t' : n;
                } else {
                    inner += value[i];
                }
            }
            // What follows the closing quote is dropped, so "abc" # note gives abc.
            if (i < value.size()) value = std::move(inner);  // unterminated quotes keep the raw text
        } else if (auto hash = value.find(" #"); hash != std::string::npos) {
            // A comment needs a space before the "#": pass#1 stays whole, while pass #1 becomes
            // pass.
            value = trim(value.substr(0, hash));
        }
        // When a name appears twice, the later line wins.
        out[upper(name)] = std::move(value);
    }
    return out;
}

// The whole trimmed text has to be a number: "80a" fails because parsing stops before the end, and
// a value too large for int fails through the error code. Empty text throws as well, so a variable
// that is set but empty is an error for an integer field, not a request for the default.
int parse_int(const std::string& field, const std::string& text) {
    std::string t = trim(text);
    std::string_view digits(t);
    // from_chars() accepts a leading "-" but not "+", so the plus is removed first. The check on
    // the next character keeps "+-5" from passing as -5.
    if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw ConfigError("Invalid value for " + field + ": expected a whole number, got '" + text + "'");
    if (is_port_field(field) && (value < 1 || value > 65535))
        throw ConfigError("Invalid value for " + field + ": a port is a number from 1 to 65535, got '" + text + "'");
    return value;
}

// Ignores case and surrounding blanks. Empty text matches neither list and throws, as in
// parse_int().
bool parse_bool(const std::string& field, const std::string& text) {
    const std::string t = lower(trim(text));
    if (t == "true" || t == "yes" || t == "on" || t == "1" || t == "t" || t == "y") return true;
    if (t == "false" || t == "no" || t == "off" || t == "0" || t == "f" || t == "n") return false;
    throw ConfigError("Invalid value for " + field + ": expected a boolean, got '" + text + "'");
}

// Picks the conversion at compile time from the member's type. Plain and optional strings take the
// text unchanged, so an empty value still fills the optional; that is why data_dir(),
// sqlite_path() and backup_dir() test for empty as well as for absent.
void assign(QuorvellaConfig& c, const Field& f, const std::string& text) {
    std::visit(
        [&](auto member) {
            using T = std::remove_reference_t<decltype(c.*member)>;
            if constexpr (std::is_same_v<T, int>)
                c.*member = parse_int(f.name, text);
            else if constexpr (std::is_same_v<T, bool>)
                c.*member = parse_bool(f.name, text);
            else
                c.*member = text;
        },
        f.member);
}

// A plain (unquoted) YAML scalar as the text the environment receives: booleans as
// "True"/"False", integers in decimal, everything else as written.
std::string resolve_plain(const std::string& s) {
    // Only these exact spellings count; "tRUE" passes through as text.
    static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    for (const char* w : kTrue)
        if (s == w) return "True";
    for (const char* w : kFalse)
        if (s == w) return "False";
    std::string_view v(s);
    bool negative = false;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    int base = 10;
    // Handles the YAML prefixes: 0x1F becomes "31" and 0o17 becomes "15". A bare "0x" is too short
    // for this branch, fails as a decimal and is returned as written.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
        base = v[1] == 'x' ? 16 : 8;
        v.remove_prefix(2);
    }
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
    // Text that is not wholly an integer, or does not fit in 64 bits, is returned untouched with
    // its sign and prefix, because s itself was not altered.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return s;
    // Leading zeros are lost here, so an unquoted 007 arrives as "7", and -0 becomes "0". A value
    // that must keep its digits has to be quoted in the file.
    return (negative && n != 0 ? "-" : "") + std::to_string(n);
}

// A YAML null becomes nullopt, which build() treats as not set. yaml-cpp tags plain scalars "?",
// so an unquoted yes turns into "True" while a quoted "yes" stays as it is.
std::optional<std::string> leaf_text(const YAML::Node& node) {
    if (node.IsNull()) return std::nullopt;
    if (node.IsScalar()) return node.Tag() == "?" ? resolve_plain(node.Scalar()) : node.Scalar();
    YAML::Emitter out;  // a sequence: kept as its flow-style text
    out << YAML::Flow << node;
    return std::string(out.c_str());
}

// Falls back from HOME to the user's passwd entry, then to the working directory, so processes
// started without HOME still get a folder.
fs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return fs::current_path();
}

// The section and key names have to flatten back to names that build() looks up: openai_key under
// ai becomes ai_openai_key, which kYamlEnvNames turns into OPENAI_API_KEY. Renaming a key here
// without changing that table would lose the setting on the next load.
std::string to_yaml(const QuorvellaConfig& c) {
    YAML::Emitter out;
    out.SetNullFormat(YAML::LowerNull);
    auto text = [&](const char* key, const std::string& value) {
        // The quotes make leaf_text() return the string exactly; without them a password of 0123
        // would come back as 123.
        out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
    };
    // An empty value is written as null, so on the next load a value from .env can still fill the
    // field. An empty string would count as set and hide it.
    auto text_or_null = [&](const char* key, const std::string& value) {
        out << YAML::Key << key << YAML::Value;
        if (value.empty())
            out << YAML::Null;
        else
            out << YAML::DoubleQuoted << value;
    };
    auto section = [&](const char* key) { out << YAML::Key << key << YAML::Value << YAML::BeginMap; };

    out << YAML::BeginMap;
    section("database");
    text("type", c.database_type);
    // The connection fields are written for this type only; with another type the file carries
    // just the type.
    if (c.database_type == "postgresql") {
        text("host", c.db_host);
        out << YAML::Key << "port" << YAML::Value << c.db_port;
        text("name", c.db_name);
        text("user", c.db_user);
        text("password", c.db_password);
        out << YAML::Key << "ssl" << YAML::Value << c.db_ssl;
    }
    out << YAML::EndMap;
    section("network");
    text("mode", c.network_mode);
    text("host", c.network_host);
    out << YAML::Key << "port" << YAML::Value << c.network_port;
    if (!c.network_public_host.empty()) text("public_host", c.network_public_host);
    out << YAML::EndMap;
    section("google");
    text_or_null("client_id", c.google_client_id);
    text_or_null("client_secret", c.google_client_secret);
    // A default-constructed object supplies the built-in addresses to compare with. Leaving
    // unchanged ones out of the file lets a later change of a default take effect for existing
    // files.
    const QuorvellaConfig defaults;
    // Service addresses only when they were set to something else.
    auto address = [&](const char* key, const std::string& value, const std::string& fallback) {
        if (value != fallback) text(key, value);
    };
    address("api_base_url", c.google_api_base_url, defaults.google_api_base_url);
    out << YAML::EndMap;
    section("ai");
    text("default_provider", c.ai_default_provider);
    text_or_null("openai_key", c.openai_api_key);
    text_or_null("anthropic_key", c.anthropic_api_key);
    text_or_null("google_key", c.google_ai_api_key);
    text_or_null("brave_key", c.brave_api_key);
    address("anthropic_base_url", c.anthropic_base_url, defaults.anthropic_base_url);
    address("openai_base_url", c.openai_base_url, defaults.openai_base_url);
    address("gemini_base_url", c.gemini_base_url, defaults.gemini_base_url);
    address("brave_search_base_url", c.brave_search_base_url, defaults.brave_search_base_url);
    address("listen_notes_base_url", c.listen_notes_base_url, defaults.listen_notes_base_url);
    out << YAML::EndMap;
    section("backup");
    out << YAML::Key << "enabled" << YAML::Value << c.backup_enabled;
    text("frequency", c.backup_frequency);
    out << YAML::Key << "retention_days" << YAML::Value << c.backup_retention_days << YAML::EndMap;
    section("app");
    out << YAML::Key << "start_with_system" << YAML::Value << c.start_with_system;
    out << YAML::Key << "check_for_updates" << YAML::Value << c.check_for_updates;
    text("theme", c.theme);
    address("release_api_base_url", c.release_api_base_url, defaults.release_api_base_url);
    address("release_document_url", c.release_document_url, defaults.release_document_url);
    out << YAML::EndMap;
    // These two stand at the top level, outside the sections, so they flatten without a prefix to
    // SECRET_KEY and ENCRYPTION_KEY.
    text("secret_key", c.secret_key);
    text("encryption_key", c.encryption_key);
    out << YAML::EndMap;
    // The emitter records errors instead of throwing, so its state is checked before the text is
    // used; a malformed document then does not reach the file.
    if (!out.good()) throw std::runtime_error("cannot write configuration: " + out.GetLastError());
    return std::string(out.c_str()) + "\n";
}

}  // namespace

// Where config.yaml is: the first of the working directory, the default data
// directory and ~/.quorvella. A file in the default data directory that only
// names another data directory (written by the setup wizard) stands for the
// config.yaml in that directory when there is one.
std::optional<ConfigManager::Located> ConfigManager::locate_config() {
    const fs::path default_file = get_default_data_dir() / "config.yaml";
    const fs::path candidates[] = {fs::current_path() / "config.yaml", default_file,
                                   home_dir() / ".quorvella" / "config.yaml"};
    for (const auto& p : candidates) {
        // With an error code, a path that cannot be examined is passed over like a missing one
        // instead of ending the search with an exception.
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        if (p == default_file) {
            if (auto dir = data_directory_pointer_target(p)) {
                const fs::path real = *dir / "config.yaml";
                // The first test covers a pointer that names its own directory. If the target has
                // no config.yaml yet, the pointer file itself is returned below, and its
                // data_directory key is then loaded like an ordinary setting.
                if (real != p && fs::exists(real, ec)) return Located{real, *dir};
            }
        }
        return Located{p, std::nullopt};
    }
    return std::nullopt;
}

// ---- QuorvellaConfig ----

QuorvellaConfig QuorvellaConfig::build(const std::map<std::string, std::string>& explicit_values,
                                       const std::map<std::string, std::optional<std::string>>& file_values) {
    // Precedence is explicit value, environment, config.yaml, .env, then the member's default.
    // With port 8080 in the YAML network section and NETWORK_PORT=9000 in the environment,
    // network_port is 9000. A variable that is set but empty still wins over the file. The first
    // value that does not parse throws ConfigError, and no object is returned.
    const auto env = environment_by_name();
    const auto dotenv = read_dotenv(fs::current_path() / ".env");
    QuorvellaConfig c;
    for (const Field& f : kFields) {
        const std::string env_name = upper(f.name);
        auto from_file = file_values.find(env_name);
        if (auto it = explicit_values.find(f.name); it != explicit_values.end())
            assign(c, f, it->second);
        else if (auto e = env.find(env_name); e != env.end())
            assign(c, f, e->second);
        else if (from_file != file_values.end() && from_file->second)
            assign(c, f, *from_file->second);
        else if (auto d = dotenv.find(env_name); d != dotenv.end())
            assign(c, f, d->second);
    }
    return c;
}

const std::vector<std::string>& QuorvellaConfig::field_names() {
    // Built once on the first call; the language makes that initialisation safe between threads,
    // and the returned reference stays valid.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const Field& f : kFields) v.emplace_back(f.name);
        return v;
    }();
    return names;
}

fs::path QuorvellaConfig::data_dir() const {
    if (data_directory && !data_directory->empty()) return *data_directory;
    return get_default_data_dir();
}

fs::path QuorvellaConfig::sqlite_path() const {
    if (database_path && !database_path->empty()) return *database_path;
    return data_dir() / "quorvella.db";
}

fs::path QuorvellaConfig::backup_dir() const {
    if (backup_directory && !backup_directory->empty()) return *backup_directory;
    return data_dir() / "backups";
}

fs::path QuorvellaConfig::uploads_dir() const { return data_dir() / "uploads"; }
fs::path QuorvellaConfig::imports_dir() const { return data_dir() / kImportsFolder; }

std::string QuorvellaConfig::database_url() const {
    if (database_type == "sqlite") return "sqlite:///" + sqlite_path().string();
    std::string url =
        "postgresql://" + db_user + ":" + db_password + "@" + db_host + ":" + std::to_string(db_port) + "/" + db_name;
    if (db_ssl) url += "?sslmode=require";
    return url;
}

// ---- ConfigManager ----

std::optional<fs::path> ConfigManager::find_config_file() {
    if (auto found = locate_config()) return found->file;
    return std::nullopt;
}

std::optional<fs::path> ConfigManager::data_directory_pointer_target(const fs::path& file) {
    try {
        const YAML::Node root = YAML::LoadFile(file.string());
        // A full configuration that happens to contain data_directory has more than one key and is
        // therefore not taken for a pointer.
        if (!root.IsMap() || root.size() != 1 || !root["data_directory"] || !root["data_directory"].IsScalar())
            return std::nullopt;
        const fs::path dir = root["data_directory"].Scalar();
        if (dir.empty()) return std::nullopt;
        return dir;
    } catch (const std::exception&) {
        // A file that cannot be read or parsed is simply no pointer; load_yaml_config() reports
        // the problem if that file is then loaded.
        return std::nullopt;
    }
}

void ConfigManager::save_data_directory_pointer(const fs::path& data_dir) {
    std::lock_guard lock(g_settings_mutex);
    const fs::path target = get_default_data_dir() / "config.yaml";
    fs::create_directories(target.parent_path());
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "data_directory" << YAML::Value << YAML::DoubleQuoted << data_dir.string()
        << YAML::EndMap;
    // The leading line is a YAML comment, so the parsed document still has one key, as
    // data_directory_pointer_target() requires.
    write_private_file(target, "# Quorvella keeps its data in another folder.\n" + std::string(out.c_str()) + "\n");
}

// Problems with the file are printed as a warning and give an empty result, so loading continues
// with the other sources. An empty document gives the same result without a warning.
FlatConfig ConfigManager::load_yaml_config(const fs::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error(std::error_code(errno, std::generic_category()).message());
        std::stringstream buf;
        buf << in.rdbuf();
        if (in.bad()) throw std::runtime_error("read error");
        const YAML::Node root = YAML::Load(buf.str());
        if (root.IsNull()) return {};
        if (!root.IsMap()) throw std::runtime_error("the top level is not a mapping");
        return _flatten_config(root, "");
    } catch (const std::exception& e) {
        std::cout << "Warning: Could not load config from " << path.string() << ": " << e.what() << std::endl;
        return {};
    }
}

// Nested keys are joined with "_": host under database becomes database_host, which the table maps
// to DB_HOST. A name missing from the table is upper-cased, so max_context_tokens under ai becomes
// AI_MAX_CONTEXT_TOKENS. If two keys lead to the same name, the later one wins. Names that match
// no field have no effect in build().
FlatConfig ConfigManager::_flatten_config(const YAML::Node& data, const std::string& prefix) {
    FlatConfig out;
    for (const auto& item : data) {
        const std::string key = item.first.IsScalar() ? item.first.Scalar() : "";
        const std::string joined = prefix.empty() ? key : prefix + "_" + key;
        if (item.second.IsMap()) {
            for (auto& [k, v] : _flatten_config(item.second, joined)) out[k] = std::move(v);
            continue;
        }
        auto named = kYamlEnvNames.find(joined);
        out[named != kYamlEnvNames.end() ? named->second : upper(joined)] = leaf_text(item.second);
    }
    return out;
}

// A reload adds a new object and leaves the old ones in g_store, so references from earlier calls
// stay valid but keep showing the old values. If build() throws, g_loaded is unchanged, though
// g_config_path may already name the file just found.
const QuorvellaConfig& ConfigManager::load(bool reload) {
    std::lock_guard lock(g_state_mutex);
    if (!reload && g_loaded) return *g_loaded;
    FlatConfig flat;
    if (auto found = locate_config()) {
        g_config_path = found->file;
        flat = load_yaml_config(found->file);
        // Reaching the file through a pointer implies its data directory, but a data_directory key
        // in the real file takes precedence.
        if (found->data_dir && !flat.count("DATA_DIRECTORY")) flat["DATA_DIRECTORY"] = found->data_dir->string();
    }
    g_store.push_back(QuorvellaConfig::build({}, flat));
    g_loaded = &g_store.back();
    return *g_loaded;
}

fs::path ConfigManager::save_yaml(const QuorvellaConfig& config, std::optional<fs::path> path) {
    // config_path() takes g_state_mutex while this lock is held. Code that holds g_state_mutex
    // must therefore not ask for g_settings_mutex, or the two could deadlock.
    std::lock_guard lock(g_settings_mutex);
    const fs::path target = path ? *path : config_path().value_or(get_default_data_dir() / "config.yaml");
    // A bare file name has no parent, and there is no directory to create for it.
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    write_private_file(target, to_yaml(config));
    return target;
}

fs::path ConfigManager::ensure_data_directory(const QuorvellaConfig& config) {
    const fs::path dir = config.data_dir();
    create_data_folders(dir);
    return dir;
}

std::optional<fs::path> ConfigManager::config_path() {
    std::lock_guard lock(g_state_mutex);
    return g_config_path;
}

void ConfigManager::set_config_path(std::optional<fs::path> path) {
    std::lock_guard lock(g_state_mutex);
    g_config_path = std::move(path);
}

// The object itself stays in g_store, so references to it remain valid; the remembered path is
// kept too.
void ConfigManager::forget_loaded() {
    std::lock_guard lock(g_state_mutex);
    g_loaded = nullptr;
}

// ---- free functions ----

// ---- ConfigStore ----

ConfigStore::ConfigStore(QuorvellaConfig initial, std::optional<fs::path> file)
    : current_(std::make_shared<const QuorvellaConfig>(std::move(initial))), file_(std::move(file)) {}

// The lock covers only the copy of the pointer. The caller can then read its snapshot without a
// lock, even while a newer one is published.
ConfigSnapshot ConfigStore::get() const {
    std::lock_guard lock(read_mu_);
    return current_;
}

std::optional<fs::path> ConfigStore::file() const {
    std::lock_guard lock(read_mu_);
    return file_;
}

ConfigSnapshot ConfigStore::publish(QuorvellaConfig next) {
    // The object is built before the lock is taken, so readers do not wait for it.
    auto snapshot = std::make_shared<const QuorvellaConfig>(std::move(next));
    std::lock_guard lock(read_mu_);
    current_ = snapshot;
    return snapshot;
}

ConfigSnapshot ConfigStore::update(const std::function<void(QuorvellaConfig&)>& change) {
    // Held from the copy to the publish, so two concurrent writers cannot each start from the same
    // snapshot and lose one change. The callback runs under this lock, while readers can still
    // call get().
    std::lock_guard lock(write_mu_);
    QuorvellaConfig next = *get();
    change(next);
    // Saving comes before publishing: if the callback or the write throws, the current snapshot
    // stays as it was.
    ConfigManager::save_yaml(next, file());
    return publish(std::move(next));
}

// Works like update() but touches memory only, so the change is gone after a restart.
ConfigSnapshot ConfigStore::adjust(const std::function<void(QuorvellaConfig&)>& change) {
    std::lock_guard lock(write_mu_);
    QuorvellaConfig next = *get();
    change(next);
    return publish(std::move(next));
}

void ConfigStore::replace(QuorvellaConfig config, std::optional<fs::path> file) {
    std::lock_guard lock(write_mu_);
    {
        // The inner scope releases read_mu_ before publish(), which locks it again.
        std::lock_guard read(read_mu_);
        file_ = std::move(file);
    }
    publish(std::move(config));
}

namespace {
// Guards only which store is the process-wide one; the store's contents have their own locks.
std::mutex g_process_store_mu;
std::shared_ptr<ConfigStore> g_process_store;
}  // namespace

std::shared_ptr<ConfigStore> ConfigStore::process() {
    std::lock_guard lock(g_process_store_mu);
    // The store gets its own copy of the loaded object, so later changes to the store do not show
    // through ConfigManager::load().
    if (!g_process_store) g_process_store = std::make_shared<ConfigStore>(ConfigManager::load());
    return g_process_store;
}

// Code that already holds the earlier store keeps using it. Passing null makes the next process()
// call create a new one.
void ConfigStore::set_process(std::shared_ptr<ConfigStore> store) {
    std::lock_guard lock(g_process_store_mu);
    g_process_store = std::move(store);
}

// ---- free functions ----

const QuorvellaConfig& get_settings() {
    ConfigSnapshot current = ConfigStore::process()->get();
    // Every snapshot handed out here stays alive, so the reference stays valid.
    static std::mutex mu;
    static std::vector<ConfigSnapshot> handed_out;
    std::lock_guard lock(mu);
    // Repeated calls between two changes add nothing, because the newest entry is compared first.
    // The list grows as the settings change and is not trimmed.
    if (handed_out.empty() || handed_out.back() != current) handed_out.push_back(current);
    return *current;
}

// Replaces the whole object through adjust(), so config.yaml is not written.
void replace_settings(const QuorvellaConfig& config) {
    ConfigStore::process()->adjust([&config](QuorvellaConfig& c) { c = config; });
}

fs::path get_default_data_dir() {
#ifdef _WIN32
    // Without a usable USERPROFILE, control falls through to the home_dir() path below.
    if (const char* profile = std::getenv("USERPROFILE"); profile && *profile)
        return fs::path(profile) / "Documents" / "Quorvella";
#endif
    return home_dir() / "Documents" / "Quorvella";
}

// 32 bytes give 43 characters here: 30 bytes fill ten groups of four, and the last two bytes take
// three characters.
std::string generate_secret_key() { return base64url_encode(random_bytes(32), /*pad=*/false); }

// The padding adds one "=", which makes 44 characters.
std::string generate_encryption_key() { return base64url_encode(random_bytes(32), /*pad=*/true); }

}  // namespace qv::core
