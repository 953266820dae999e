#pragma once
// The body of `mcp`: the MCP server on stdin and stdout until the client
// closes stdin. Synchronous; the runner runs it on the blocking pool.
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "platform/output_watch.hpp"

namespace qvl {

// `watch`: stdout's watch, run by a thread of the caller's; ended on return.
void run_mcp_command(const cli::McpArgs& args, const std::optional<std::string>& profile,
                     platform::OutputWatch& watch);

}  // namespace qvl
