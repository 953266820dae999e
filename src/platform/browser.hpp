#pragma once
// Opening a link in the user's default browser.
#include <chrono>
#include <string>

namespace qvl::platform {

// Starts `xdg-open URL` (found on PATH, never through a shell) with its
// standard streams on /dev/null, no other descriptor and no QVL_* variable,
// and waits up to `wait` for it to finish. True when it exited with status 0
// or is still running at the limit (a launcher that stays with the browser;
// it is then reaped in the background); false when it could not start or
// failed. Never throws.
bool open_in_browser(const std::string& url, std::chrono::milliseconds wait = std::chrono::seconds(5)) noexcept;

}  // namespace qvl::platform
