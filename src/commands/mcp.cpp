/*
 * Copies the parsed write, reveal and directory options into the server's own options, then runs
 * the MCP server on the calling thread until it returns.
 */
#include "commands/mcp.hpp"

#include "mcp/server.hpp"

namespace qvl {

void run_mcp_command(const cli::McpArgs& args, const std::optional<std::string>& profile,
                     platform::OutputWatch& watch) {
    mcp::McpOptions options;
    options.allowWrite = args.allow_write;
    options.allowReveal = args.allow_reveal;
    options.exportDir = args.export_dir;
    options.attachRoot = args.attach_root;
    mcp::run_mcp_server(profile, options, watch);
}

}  // namespace qvl
