#pragma once
// tools/call: every outcome, a bad name or bad arguments included, becomes a
// tool result, never a JSON-RPC error.
#include <string_view>

#include "error/error.hpp"
#include "lease/untold.hpp"
#include "platform/cancel.hpp"
#include "platform/secure.hpp"
#include "mcp/server.hpp"
#include "mcp/args.hpp"

namespace qvl::mcp {

// The agent-facing texts of the error rewrites.
inline constexpr std::string_view kLoginText =
    "Ask the user to run `qvl login` in their own terminal (never in this chat). Then retry.";
inline constexpr std::string_view kUnlockText =
    "Ask the user to run `qvl unlock` in their own terminal (never in this chat). Then retry.";
inline constexpr std::string_view kKeyringUnlockText =
    "Ask the user to run `qvl unlock` in their own terminal (never in this chat), or, when a team vault key covers "
    "this asset, `qvl unlock --keyring <label> --team <team>` and approve it in the browser. Then retry.";
inline constexpr std::string_view kRawSessionText =
    "The vault was unlocked with `qvl unlock --raw`, whose session key never reaches this MCP server. Ask the user "
    "to run `qvl unlock` (without --raw) in their own terminal. Then retry.";
inline constexpr std::string_view kReadOnlyTokenText =
    "This CLI token is read-only. Ask the user to run `qvl login --scope write` in their own terminal (never in this "
    "chat). Then retry.";
inline constexpr std::string_view kNotRecipientHint =
    "Your own identity isn't a recipient of this asset. If a team vault key (keyring) covers it, run `qvl unlock "
    "--keyring <label> --team <team>` in your own terminal and approve it in the browser with that key.";

// The compact JSON text of v in a wiped buffer. The serializer's own
// scratch buffer is wiped too: results carry secrets.
SecretString dump_wiped(const json& v);
// The same text added to the end of `out`; a value of a request (an id)
// goes there from where the request holds it, without a copy of its own.
void append_wiped(SecretString& out, const json& v);
void append_wiped(SecretString& out, const SecureJson& v);

// A tools/call result: {content: [{type: "text", text}], isError, structuredContent}.
json tool_result(json structured, bool is_error);

// The error result of a failure, its code, message and hint reworded for an agent.
json tool_error_result(const CliError& error);

// The warnings of the tool call running on this thread: those left standing
// when memory fails the call are told in its error. Outside a call, none
// are kept.
UntoldWarnings* call_warnings() noexcept;

// Matches the tool, reads its arguments (nullptr: none), runs it under its
// request's `cancel`. A failure also writes "qvl mcp: {tool} failed: {code}"
// on stderr. Never throws.
json call_tool(const McpServer& server, std::string_view name, const SecureJson* args,
               const CancelToken& cancel = CancelToken::none());

}  // namespace qvl::mcp
