#pragma once
// The twelve tools: one table gives each its name, description, argument
// record, behaviour hints and body, for tools/list and for dispatch alike.
#include <span>
#include <string_view>

#include "mcp/args.hpp"
#include "mcp/server.hpp"
#include "platform/cancel.hpp"

namespace qvl::mcp {

struct ToolSpec {
    std::string_view name;
    std::string_view description;
    RecordSpec (*record)();
    bool readOnlyHint;
    bool destructiveHint;
    bool openWorldHint;
    bool writeTool;  // listed only with --allow-write (dispatched regardless)
    // Reads the arguments into the record (absent: an empty object), then runs
    // the body. Throws CliError.
    json (*run)(const McpServer& server, const SecureJson* args, const CancelToken& cancel);
    // Added to the answer made, before the call runs, for a call that runs
    // out of memory: what it may have left standing on the service.
    std::string_view shortageNote = {};
};

// In catalogue order.
std::span<const ToolSpec> tool_specs();
// Exact, case-sensitive match; nullptr for an unknown name.
const ToolSpec* find_tool(std::string_view name);

// The tool definitions of tools/list: ten, or twelve with writing allowed.
json tool_list(const McpServer& server);

}  // namespace qvl::mcp
