#pragma once
// Opening an address in the user's default browser.
#include <string>
#include <string_view>

namespace qv::core {

// Only two kinds of address are ever handed to the browser: https addresses,
// and this program's own server on http://localhost or http://127.0.0.1
// (with an optional port and path). Control characters and spaces are refused.
bool is_openable_url(std::string_view url);

// Starts the system's opener (xdg-open; `open` on macOS) with the address as
// its one argument, directly and never through a shell, with the standard
// streams on the null device and the quit signals unblocked. False when the
// address is refused or the opener could not be started.
bool open_url(const std::string& url);

}  // namespace qv::core
