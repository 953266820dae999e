// create_asset and update_asset, the only tools that change the vault: the
// write gate, then the checks of this side, then the write area's functions,
// which validate, seal and send. Nothing is asked of the service to change
// before every check has passed.
#include <string>
#include <utility>

#include "api/teams.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "lease/liveness.hpp"
#include "mcp/attach_files.hpp"
#include "mcp/tools.hpp"
#include "write/validate.hpp"
#include "write/write.hpp"

namespace qvl::mcp {

namespace {

// The signed-in user's id, when writing is switched on and the token, as the
// service reports it now, may write.
std::string require_write(const McpServer& server, SessionContext& session, const api::ApiClient& client,
                          const CancelToken& cancel) {
    // Tested first because it needs only the local flag: with writing switched off the call ends
    // here, before fetch_whoami runs.
    if (!server.allowWrite)
        throw CliError(ErrorKind::Access, "write_disabled",
                       "Writes are disabled for this MCP server. The user must add `--allow-write` to the qvl MCP "
                       "server command in their MCP client configuration and log in with `qvl login --scope write`.");
    Profile who = fetch_whoami(session, client, cancel);
    // An exact match, so any other scope string is refused as well, not just a read-only one.
    if (who.scope != "write")
        throw CliError(ErrorKind::Access, "write_scope_required",
                       "This CLI token is read-only. Ask the user to run `qvl login --scope write` in their own "
                       "terminal (never in this chat). Then retry.");
    // A member of a local is not moved implicitly on return; the explicit move spares a copy, and
    // `who` ends here anyway.
    return std::move(who.userId);
}

// A missing time becomes JSON null, so the `updatedAt` key is present in both tools' results.
json updated_at(const api::Asset& asset) { return asset.updatedAt ? json(*asset.updatedAt) : json(nullptr); }

}  // namespace

json tool_create_asset(const McpServer& server, const CreateArgs& args, const CancelToken& cancel) {
    SessionContext session = resolve_mcp_session(server);
    const api::ApiClient client = api_client_for_session(session);
    const std::string userId = require_write(server, session, client, cancel);
    bool known = false;
    // Once true, `known` stays true for the rest of the loop. An empty team list leaves it false,
    // so the call is refused below.
    for (const auto& team : api::fetch_teams(client, cancel)) known = known || team.id == args.teamId;
    if (!known) throw CliError::usage("Unknown team id " + args.teamId + "; use list_teams.");

    write::NewAsset input;
    input.teamId = args.teamId;
    input.name = args.name;
    input.website = args.website;
    if (args.instructionsMarkdown) input.instructionsMarkdown = std::string(*args.instructionsMarkdown);
    if (args.secret) input.secret = SecretString(*args.secret);
    // The last argument is empty because a new asset has no earlier attachments; tool_update_asset
    // passes the kept ones there.
    input.attachments = load_attach_files(server, args.attachFiles, {});
    const write::WriteOutcome outcome = write::write_new_asset(client, session, userId, std::move(input), cancel);
    return {{"assetId", outcome.asset.id}, {"updatedAt", updated_at(outcome.asset)}, {"warnings", outcome.warnings}};
}

json tool_update_asset(const McpServer& server, const UpdateArgs& args, const CancelToken& cancel) {
    SessionContext session = resolve_mcp_session(server);
    const api::ApiClient client = api_client_for_session(session);
    const std::string userId = require_write(server, session, client, cancel);
    // Looked up once and used twice: its attachments feed the attachment step, and the whole
    // result goes to write_asset_edit.
    const assets::ResolvedAsset resolved = find_asset_in_teams(client, args.assetId, cancel);

    write::AssetEdit input;
    // An absent flag counts as false, so a secret sent with `clearSecret: false` is accepted and
    // replaces the old one; only true together with a secret is refused.
    const bool clear = args.clearSecret.value_or(false);
    if (clear && args.secret) throw CliError::usage("Pass either secret or clearSecret, not both");
    // With neither a secret nor the clear flag, `secretChange` keeps its default value.
    if (args.secret) {
        input.secretChange = SecretString(*args.secret);
    } else if (clear) {
        input.secretChange = write::SecretClear{};
    }
    // Must be filled before the attachments are loaded, since kept_attachments reads this list; an
    // absent argument gives an empty one.
    input.removeAttachments = args.removeAttachments.value_or(std::vector<std::string>{});
    input.refuseUnmatchedRemovals = false;
    input.addAttachments = load_attach_files(
        server, args.attachFiles, write::kept_attachments(resolved.asset.attachments, input.removeAttachments));
    input.name = args.name;
    input.website = args.website;
    if (args.instructionsMarkdown) input.instructionsMarkdown = std::string(*args.instructionsMarkdown);
    // Handed on as given: nothing in this function compares it with the `updatedAt` of the
    // resolved asset.
    input.expectedUpdatedAt = args.expectedUpdatedAt;
    const write::WriteOutcome outcome = write::write_asset_edit(client, session, userId, resolved, std::move(input),
                                                                agent_audience(server), cancel);
    return {{"assetId", outcome.asset.id},
            {"payloadChanged", outcome.payloadChanged},
            {"updatedAt", updated_at(outcome.asset)},
            {"warnings", outcome.warnings}};
}

}  // namespace qvl::mcp
