#pragma once
// `qvl edit`: change an asset the signed-in user created.
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace qvl {

// Synchronous; the runner runs it on the blocking pool. Throws CliError.
void run_edit_command(const cli::EditArgs& args, const std::optional<std::string>& profile, bool json);

}  // namespace qvl
