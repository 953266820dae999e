#pragma once
// The body of `access` (request, list, verify-dns). Synchronous: the runner
// runs it on the blocking pool. Nothing is stored locally.
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace qvl {

void run_access_command(const cli::AccessCommand& args, const std::optional<std::string>& profile, bool json);

}  // namespace qvl
