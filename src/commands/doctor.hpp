#pragma once
// `qvl doctor`: whether this profile is ready for break-glass work, checked
// without decrypting anything.
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace qvl {

// Prints every check, then throws the first failed check's error marked as
// reported (only its exit code matters). Errors that stop the checks early
// (team list, identity, --team) are thrown unreported and nothing is printed.
void run_doctor_command(const cli::Doctor& args, const std::optional<std::string>& profile, bool json);

}  // namespace qvl
