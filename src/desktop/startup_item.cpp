/*
 * Makes the operating system start the program at login, or stops it from doing so.
 * platform_startup_item picks the implementation at compile time, and callers work through the
 * StartupItem interface. On macOS the item is a property list file, written anew on each add; on
 * Windows it is a registry value reached through RegistryApi, which keeps WindowsRunKey itself
 * free of Win32 calls. Failures leave as exceptions, and the console message is printed only after
 * the change succeeded.
 */
#include "desktop/startup_item.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::desktop {
namespace fs = std::filesystem;

namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again: "A&B"
// becomes "A&amp;B". Bytes of multi-byte characters pass through unchanged.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

#ifdef _WIN32
// Both methods open an existing key under HKEY_CURRENT_USER with write access to its values only,
// and neither creates a missing key. They copy the views into std::string because the Win32 calls
// need terminated strings.
class Win32Registry : public RegistryApi {
public:
    void set_string(std::string_view subkey, std::string_view name, std::string_view value) override {
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExA(HKEY_CURRENT_USER, std::string(subkey).c_str(), 0, KEY_SET_VALUE, &key);
        if (rc != ERROR_SUCCESS)
            throw std::runtime_error("cannot open registry key (error " + std::to_string(rc) + ")");
        const std::string v(value);
        // The size of a REG_SZ value includes the terminating null, hence the + 1.
        rc = RegSetValueExA(key, std::string(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                            static_cast<DWORD>(v.size() + 1));
        // Closed before the result is checked, so the throw below does not leak the handle.
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS)
            throw std::runtime_error("cannot set registry value (error " + std::to_string(rc) + ")");
    }
    bool delete_value(std::string_view subkey, std::string_view name) override {
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExA(HKEY_CURRENT_USER, std::string(subkey).c_str(), 0, KEY_SET_VALUE, &key);
        if (rc != ERROR_SUCCESS)
            throw std::runtime_error("cannot open registry key (error " + std::to_string(rc) + ")");
        rc = RegDeleteValueA(key, std::string(name).c_str());
        RegCloseKey(key);
        // An absent value is an ordinary outcome and must be told apart from real errors, which
        // throw.
        if (rc == ERROR_FILE_NOT_FOUND) return false;
        if (rc != ERROR_SUCCESS)
            throw std::runtime_error("cannot delete registry value (error " + std::to_string(rc) + ")");
        return true;
    }
};
#endif

}  // namespace

// The path is a single element of the ProgramArguments array, so spaces in it do not split it; it
// is escaped because a file name may contain characters such as & that would break the XML.
std::string launch_agent_plist(const fs::path& executable) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n"
               "<dict>\n"
               "\t<key>Label</key>\n"
               "\t<string>") +
           kLaunchAgentLabel +
           "</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" +
           xml_escape(executable.string()) +
           "</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "</dict>\n"
           "</plist>\n";
}

fs::path MacLaunchAgent::plist_path() const {
    return home_ / "Library" / "LaunchAgents" / (std::string(kLaunchAgentLabel) + ".plist");
}

void MacLaunchAgent::add(const fs::path& executable) {
    const fs::path file = plist_path();
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << launch_agent_plist(executable);
    // Buffered data may reach the disk only on close, so the stream is tested afterwards; this one
    // test also catches a failed open or write.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    std::cout << "Added to macOS login items" << std::endl;
}

void MacLaunchAgent::remove() {
    fs::remove(plist_path());  // throws on errors other than "not there"
    std::cout << "Removed from macOS login items" << std::endl;
}

void WindowsRunKey::add(const fs::path& executable) {
    // The Run key holds a command line, so the quotes keep a path such as C:\My Apps\q.exe
    // together as one program name.
    registry_.set_string(kRunKey, kRunValueName, "\"" + executable.string() + "\"");
    std::cout << "Added to Windows startup" << std::endl;
}

void WindowsRunKey::remove() {
    registry_.delete_value(kRunKey, kRunValueName);
    std::cout << "Removed from Windows startup" << std::endl;
}

std::unique_ptr<StartupItem> platform_startup_item() {
#if defined(_WIN32)
    // Static because WindowsRunKey keeps only a reference, which must stay valid after this
    // function returns.
    static Win32Registry registry;
    return std::make_unique<WindowsRunKey>(registry);
#elif defined(__APPLE__)
    const char* home = std::getenv("HOME");
    return std::make_unique<MacLaunchAgent>(home ? fs::path(home) : fs::path());
#else
    return std::make_unique<SettingOnlyStartup>();
#endif
}

}  // namespace qv::desktop
