#pragma once
// The body of `qvl unlock`: option checks, the unlock, and its output.
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace qvl::cli {

// Synchronous; the runner runs it on the blocking pool. Throws CliError.
void run_unlock(const UnlockArgs& args, const std::optional<std::string>& profile, bool json);

}  // namespace qvl::cli
