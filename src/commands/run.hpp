#pragma once
// The body of `qvl run`; synchronous, run on the blocking pool.
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace qvl {

void run_run_command(const cli::RunArgs& args, const std::optional<std::string>& profile, bool json);

}  // namespace qvl
