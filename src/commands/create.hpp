#pragma once
// `qvl create` and the output that `create` and `edit` share.
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "write/write.hpp"

namespace qvl {

// Synchronous; the runner runs it on the blocking pool. Throws CliError.
void run_create_command(const cli::CreateArgs& args, const std::optional<std::string>& profile, bool json);

// The warnings on stderr, then one JSON document or one text line with `label`.
void print_write_outcome(bool json, std::string_view label, const write::WriteOutcome& outcome);

}  // namespace qvl
