/*
 * Holds the table of MCP tools, publishes it and looks tools up by name. Each row joins the
 * published texts and hints to a function pointer of one common signature, made by a template
 * wrapper that deals with the arguments and calls the tool's body. The listing leaves out write
 * tools when the server does not allow writing, but the lookup does not filter, so finding a tool
 * says nothing about whether it may run.
 */
#include "mcp/catalogue.hpp"

#include <array>

#include "mcp/tools.hpp"

namespace qvl::mcp {

namespace {

// Tools that take no arguments never look at what they are sent.
template <json (*Body)(const McpServer&, const CancelToken&)>
json run_ignoring_args(const McpServer& server, const SecureJson*, const CancelToken& cancel) {
    // A call to lock with stray keys therefore still runs, although its published schema allows
    // none.
    return Body(server, cancel);
}

// Body is a template argument, so each instantiation is a plain function that fits the same table
// column as run_ignoring_args.
template <class Args, json (*Body)(const McpServer&, const Args&, const CancelToken&)>
json run_with_args(const McpServer& server, const SecureJson* args, const CancelToken& cancel) {
    // Bad arguments throw here, before the body has had any effect. The record may view text
    // inside args, so args must outlive the call to Body.
    Args record = Args::deserialize(args);
    return Body(server, record, cancel);
}

// The flags are positional booleans, so two swapped ones still compile. The size must follow the
// rows: one too many fails to compile, one too few leaves a blank last entry that tool_list would
// try to publish. request_access and lock end with an extra text on what may already have
// happened; the other rows omit it. Row order is the published order.
const std::array<ToolSpec, 12> kTools = {{
    {"qvl_status",
     "Login, token scope/teams and unlock-lease state (leaseExpiresInSeconds). Never reveals secrets.",
     &NoArgs::spec, true, false, false, false, &run_ignoring_args<&tool_qvl_status>},
    {"list_teams", "Teams this CLI token can access, as { teams: [...] }.", &NoArgs::spec, true, false, false, false,
     &run_ignoring_args<&tool_list_teams>},
    {"search_assets",
     "Search vault assets by name, website, instructions text or attachment name; every word must match (max 25 "
     "results). Returns ids, untrusted snippets and your access to each.",
     &SearchArgs::spec, true, false, false, false, &run_with_args<SearchArgs, &tool_search_assets>},
    {"get_asset",
     "Asset metadata, its recovery guide as Markdown (untrusted content written by team members), attachments, your "
     "viewerAccess and suggested nextSteps. Does not reveal secrets and needs no unlock.",
     &AssetArgs::spec, true, false, false, false, &run_with_args<AssetArgs, &tool_get_asset>},
    {"read_secret",
     "Decrypt and verify the asset's secret and return the plaintext to the agent (requires the user to have run "
     "`qvl unlock`). Every call is a fresh server read, audited and notified (the team owner is emailed when someone "
     "else reads) exactly like a read in the web app, so read a secret once rather than repeatedly. Only enabled "
     "when the server runs with --allow-reveal.",
     &AssetArgs::spec, false, false, true, false, &run_with_args<AssetArgs, &tool_read_secret>},
    {"export_attachment",
     "Decrypt one attachment into the private export directory and return its path, size and sha256 (never the "
     "bytes). Every call is a fresh server read, audited and notified like read_secret. Only enabled with "
     "--allow-reveal.",
     &ExportArgs::spec, false, false, true, false, &run_with_args<ExportArgs, &tool_export_attachment>},
    {"request_access",
     "As a Successor, request access to an asset (reuses a pending request; Custodians are emailed). Returns "
     "approval timing, DNS TXT details and the approver's web link.",
     &RequestAccessArgs::spec, false, false, true, false,
     &run_with_args<RequestAccessArgs, &tool_request_access>,
     "The access request may have been made on the server; call list_access_requests before requesting again."},
    {"list_access_requests", "Your access requests with their status and next steps.", &ListRequestsArgs::spec, true,
     false, false, false, &run_with_args<ListRequestsArgs, &tool_list_access_requests>},
    {"verify_dns",
     "Check the TXT record of a pending DNS-verification access request; pass exactly one of assetId or requestId. "
     "A match can approve the request.",
     &VerifyDnsArgs::spec, false, false, true, false, &run_with_args<VerifyDnsArgs, &tool_verify_dns>},
    {"lock", "Revoke the unlock lease, delete it locally and wipe every attachment exported under it.", &NoArgs::spec,
     false, true, false, false, &run_ignoring_args<&tool_lock>,
     "The lock may have deleted the lease locally without revoking it on the server; tell the user it stays valid "
     "on the server until it expires, and that they can revoke the CLI token in Account Security."},
    {"create_asset",
     "Create an asset (write-scope token required). Content is encrypted locally to the Custodian and owner escrow.",
     &CreateArgs::spec, false, false, false, true, &run_with_args<CreateArgs, &tool_create_asset>},
    {"update_asset",
     "Edit an asset you created. Pass expectedUpdatedAt from get_asset. Changing the secret or attachments "
     "re-encrypts the complete payload and needs an unlock.",
     &UpdateArgs::spec, false, true, false, true, &run_with_args<UpdateArgs, &tool_update_asset>},
}};

// record is called here, not while the table is built, so the table needs nothing from the records
// at start-up. The JSON library makes an object of a braced list only if each element is a pair
// starting with a string; one entry of another shape would turn the whole list into an array.
json definition(const ToolSpec& t) {
    return {{"name", t.name},
            {"description", t.description},
            {"inputSchema", tool_input_schema(t.record())},
            {"annotations",
             {{"readOnlyHint", t.readOnlyHint}, {"destructiveHint", t.destructiveHint}, {"openWorldHint", t.openWorldHint}}}};
}

}  // namespace

// The view covers the whole table, write tools included, and stays valid because the table is
// static.
std::span<const ToolSpec> tool_specs() { return kTools; }

const ToolSpec* find_tool(std::string_view name) {
    // The match is exact and case-sensitive, and the first row wins, so names must be unique. The
    // returned pointer refers to the static table and must not be freed.
    for (const auto& t : kTools) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

json tool_list(const McpServer& server) {
    // Starts as an array because a default json value is null; with nothing to publish the result
    // would still be [].
    json tools = json::array();
    for (const auto& t : kTools) {
        // Only writing hides a tool: read_secret and export_attachment stay listed whatever the
        // reveal setting, and their descriptions name the flag they need.
        if (t.writeTool && !server.allowWrite) continue;
        tools.push_back(definition(t));
    }
    return tools;
}

}  // namespace qvl::mcp
