#pragma once
// Registering the program as a per-user start-up item: the Run key of the
// Windows registry, a launch agent on macOS; elsewhere there is nothing to
// register and only the setting changes.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qv::desktop {

// Adds or removes the start-up item; throws std::exception subclasses on failure.
class StartupItem {
public:
    virtual ~StartupItem() = default;
    virtual void add(const std::filesystem::path& executable) = 0;
    virtual void remove() = 0;
};

// Systems without a per-user start-up item of ours: nothing to do.
class SettingOnlyStartup : public StartupItem {
public:
    void add(const std::filesystem::path&) override {}
    void remove() override {}
};

// ---- macOS ----

inline constexpr const char* kLaunchAgentLabel = "com.quorvella.app";

// The launch agent's property list: Label, ProgramArguments (the program
// alone) and RunAtLoad true, in Apple's XML format 1.0.
std::string launch_agent_plist(const std::filesystem::path& executable);

// ~/Library/LaunchAgents/com.quorvella.app.plist under `home`.
class MacLaunchAgent : public StartupItem {
public:
    explicit MacLaunchAgent(std::filesystem::path home) : home_(std::move(home)) {}
    std::filesystem::path plist_path() const;
    // Writes the file (creating the folder) and prints "Added to macOS login items".
    void add(const std::filesystem::path& executable) override;
    // Deletes the file when present and prints "Removed from macOS login items".
    void remove() override;

private:
    std::filesystem::path home_;
};

// ---- Windows ----

// The current user's registry, as far as the Run key needs it. Errors throw.
class RegistryApi {
public:
    virtual ~RegistryApi() = default;
    virtual void set_string(std::string_view subkey, std::string_view name, std::string_view value) = 0;
    // False when the value did not exist.
    virtual bool delete_value(std::string_view subkey, std::string_view name) = 0;
};

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "Quorvella";

// The value "Quorvella" under the current user's Run key: the quoted program path.
class WindowsRunKey : public StartupItem {
public:
    explicit WindowsRunKey(RegistryApi& registry) : registry_(registry) {}
    // Prints "Added to Windows startup".
    void add(const std::filesystem::path& executable) override;
    // Prints "Removed from Windows startup"; a missing value is no error.
    void remove() override;

private:
    RegistryApi& registry_;
};

// The start-up item of the system this program runs on (macOS: under $HOME).
std::unique_ptr<StartupItem> platform_startup_item();

}  // namespace qv::desktop
