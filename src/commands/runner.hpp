#pragma once
// The command runner: wipes exports of ended leases, then runs the chosen
// subcommand. Included only by the entry and the runner itself (it brings
// in Asio's awaitable).
#include <string_view>

#include <asio/awaitable.hpp>

#include "cli/cli.hpp"

namespace qvl {

// Runs one parsed command to its end. A failure is thrown as CliError,
// unchanged from the command body; the runner prints nothing itself. A body
// that returns has succeeded: the runner marks its result delivered
// (mark_result_delivered) before anything else allocates.
asio::awaitable<void> run_command(Cli cli);

// The subcommand's name as typed ("login", ..., "mcp").
std::string_view command_name(const Command& command);

}  // namespace qvl
