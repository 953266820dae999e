#pragma once
// The bodies of `teams`, `list`, `show` and `verify`. Synchronous: the runner
// runs them on the blocking pool. The first three read metadata only and
// work while the vault is locked.
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "cli/cli.hpp"

namespace qvl {

void run_teams_command(const std::optional<std::string>& profile, bool json);
void run_list_command(const cli::List& args, const std::optional<std::string>& profile, bool json);
void run_show_command(const cli::Show& args, const std::optional<std::string>& profile, bool json);
void run_verify_command(const cli::Verify& args, const std::optional<std::string>& profile, bool json);

// The list of teams as one JSON array, keys "id", "name", "slug", "role".
void print_teams_json(const std::vector<api::Team>& teams);

}  // namespace qvl
