#pragma once
// Opening an address in the user's default browser (core/browser.hpp).
#include "core/browser.hpp"

namespace qv::desktop {

using core::is_openable_url;
using core::open_url;

}  // namespace qv::desktop
