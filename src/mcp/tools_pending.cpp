// Tools that are listed and whose arguments are read, but whose bodies this
// build does not have yet.
#include <string>

#include "error/error.hpp"
#include "mcp/tools.hpp"

namespace qvl::mcp {

namespace {

// Answers a tool call by throwing a general CliError that names the tool, so the call fails openly
// and gives no empty or invented result. The helper never returns, which is why the bodies that
// call it need no return value of their own.
[[noreturn]] void not_available(const char* tool) {
    throw CliError::general(std::string("The ") + tool + " tool is not available in this build yet.");
}

}  // namespace

// The string is the name put into the message: this one gives "The get_asset tool is not available
// in this build yet."
json tool_get_asset(const McpServer&, const AssetArgs&) { not_available("get_asset"); }
json tool_read_secret(const McpServer&, const AssetArgs&) { not_available("read_secret"); }
json tool_export_attachment(const McpServer&, const ExportArgs&) { not_available("export_attachment"); }
json tool_request_access(const McpServer&, const RequestAccessArgs&) { not_available("request_access"); }
json tool_list_access_requests(const McpServer&, const ListRequestsArgs&) { not_available("list_access_requests"); }
json tool_verify_dns(const McpServer&, const VerifyDnsArgs&) { not_available("verify_dns"); }
json tool_create_asset(const McpServer&, const CreateArgs&) { not_available("create_asset"); }
json tool_update_asset(const McpServer&, const UpdateArgs&) { not_available("update_asset"); }

}  // namespace qvl::mcp
