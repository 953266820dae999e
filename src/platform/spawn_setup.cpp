/*
 * Filters this process's environment by variable name, so that a child can be started without the
 * entries qvl keeps for itself.
 */
#include "platform/spawn_setup.hpp"

extern char** environ;

namespace qvl::platform {

bool is_own_variable(std::string_view name) noexcept {
    constexpr std::string_view kPrefix = "QVL_";
    if (name.size() < kPrefix.size()) return false;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        char c = name[i];
        // Folds ASCII letters only, whatever the locale: qvl_x matches as QVL_X does.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kPrefix[i]) return false;
    }
    return true;
}

std::vector<std::string> environment_without_own_variables() {
    std::vector<std::string> out;
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
        const std::string_view entry(*p);
        const auto eq = entry.find('=');
        // An entry such as "=x" has an empty name and is kept.
        if (eq == std::string_view::npos || is_own_variable(entry.substr(0, eq))) continue;
        out.emplace_back(entry);
    }
    return out;
}

}  // namespace qvl::platform
