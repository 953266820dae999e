#pragma once
// What every child process is started with: posix_spawn attributes and file
// actions destroyed on every path, and an environment without qvl's own
// variables (tokens, session strings).
#include <spawn.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvl::platform {

struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool attr_ok = false;
    bool actions_ok = false;
    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (attr_ok) posix_spawnattr_destroy(&attr);
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    }
};

// A name starting with QVL_ in any letter case: qvl's own variables.
bool is_own_variable(std::string_view name) noexcept;

// The NAME=VALUE entries of this process's environment, in order, without
// qvl's own variables and without entries that hold no "=".
std::vector<std::string> environment_without_own_variables();

}  // namespace qvl::platform
