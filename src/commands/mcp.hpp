#pragma once
// The body of `mcp`: the MCP server on stdin and stdout until the client
// closes stdin. Synchronous; the runner runs it on the blocking pool.
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace qvl {

void run_mcp_command(const cli::McpArgs& args, const std::optional<std::string>& profile);

}  // namespace qvl
