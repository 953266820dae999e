// get_asset, read_secret and export_attachment: one asset named by its id.
// The reveal tools refuse before anything else unless the server allows
// revealing; their plaintext lives in wiping buffers until the result is
// built, and the result itself is wiped once answered (protocol).
#include <cstdint>
#include <string>
#include <vector>

#include "assets/asset_view.hpp"
#include "assets/attachment.hpp"
#include "assets/listing.hpp"
#include "assets/reveal.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "exports/files.hpp"
#include "exports/records.hpp"
#include "fsx/fsx.hpp"
#include "mcp/tools.hpp"
#include "vault/encoding.hpp"

namespace qvl::mcp {

namespace {

// Finds one asset by id and gives its details, its decrypted secret, or one attachment written to
// a file. The two reveal tools share one path: the reveal switch, the lookup, the view access
// check, the fetch and decryption, then a check that the vault has not changed. Refusals that need
// no plaintext come before the fetch. The session, client and asset travel together, since the
// fetch needs all three. An export answers with the file's path, hash and size, not with its
// bytes.
constexpr const char* kRevealDisabled =
    "Secret reveal is disabled for this MCP server. Do not use the qvl CLI, a shell or any other tool to work around "
    "this. If the user wants the agent to read secrets or export attachments, they must add `--allow-reveal` to the "
    "qvl MCP server command in their MCP client configuration (for example `qvl mcp --allow-reveal`) and restart the "
    "agent.";

void require_reveal(const McpServer& server) {
    if (!server.allowReveal) throw CliError(ErrorKind::Access, "reveal_disabled", kRevealDisabled);
}

CliError no_secret_error(const char* message) { return CliError(ErrorKind::General, "no_secret", message); }

// The position of a 1-based number; 0 wraps around and fails like a number
// past the end.
std::size_t attachment_index(std::uint64_t n, std::size_t count) {
    // With count 3, n = 3 gives position 2, n = 4 gives 3 and fails, and n = 0 becomes the largest
    // 64-bit value and fails as well. With count 0 every number fails.
    if (n - 1 < count) return static_cast<std::size_t>(n - 1);
    throw CliError::usage("Attachment number " + std::to_string(n) + " does not exist; this asset has " +
                          std::to_string(count) + " attachment(s), numbered from 1 as listed by get_asset");
}

std::size_t selected_attachment(const AttachmentSelector& selector, const std::vector<std::string>& names) {
    // A number is a position in names, so names must keep the order of the listing. A selector
    // without a number is read as text and matched by select_attachment.
    if (const auto* n = std::get_if<std::uint64_t>(&selector.value)) return attachment_index(*n, names.size());
    return assets::select_attachment(names, std::get<std::string>(selector.value));
}

std::string export_file_name(const std::optional<std::string>& requested, const std::string& listed,
                             std::size_t index) {
    // A requested name replaces the listed one, but neither is used unsanitized. When the
    // requested name is unusable the listed one is not tried: the next choice is the numbered
    // name, which for index 0 is built from "attachment-1".
    if (auto name = fsx::sanitize_file_name(requested.value_or(listed))) return *name;
    if (auto name = fsx::sanitize_file_name("attachment-" + std::to_string(index + 1))) return *name;
    throw CliError::usage("Unusable file name");
}

// The asset of the call, found among the token's teams.
struct Located {
    SessionContext session;
    api::ApiClient client;
    assets::ResolvedAsset resolved;
};

Located locate(const McpServer& server, const std::string& assetId, const CancelToken& cancel) {
    SessionContext session = resolve_mcp_session(server);
    api::ApiClient client = api_client_for_session(session);
    assets::ResolvedAsset resolved = find_asset_in_teams(client, assetId, cancel);
    // Moved only here: the client is built from the session and the lookup uses the client, so
    // both must stay whole until the asset is found.
    return {std::move(session), std::move(client), std::move(resolved)};
}

}  // namespace

json tool_get_asset(const McpServer& server, const AssetArgs& args, const CancelToken& cancel) {
    Located at = locate(server, args.assetId, cancel);
    // This empties at.resolved, so the lines below read the asset from r. The client is not moved
    // and still gives the origin for the web address.
    const assets::ResolvedAsset r = assets::find_listed_asset(at.client, std::move(at.resolved), cancel);
    const std::string webUrl = assets::asset_web_url(at.client.origin(), r.team, r.asset.id);
    return assets::asset_details_json(r.team, r.asset, webUrl, agent_audience(server));
}

json tool_read_secret(const McpServer& server, const AssetArgs& args, const CancelToken& cancel) {
    require_reveal(server);
    const Located at = locate(server, args.assetId, cancel);
    const api::Asset& asset = at.resolved.asset;
    // Checked on the listed asset, before the fetch, so a caller without view access is turned
    // away before any secret is asked for.
    assets::check_view_access(asset, agent_audience(server));
    // The listing already tells that there is no secret, which spares the fetch. The later check
    // is still needed, because the decrypted content can lack a secret even when the listing
    // claims one.
    if (!asset.hasSecret) throw no_secret_error("This asset has no secret; check its attachments.");

    assets::FetchedSecret fetched = assets::fetch_secret(at.session, at.client, asset, cancel);
    const assets::RevealedContent revealed = assets::decrypt_asset_content(asset, fetched.response, fetched.vault);
    const auto& secret = revealed.content.content.secret;
    if (!secret) throw no_secret_error("This asset has no secret.");
    // A lock, re-unlock or expiry since the decryption: no plaintext leaves.
    fetched.vault.ensure_unchanged();
    json out = json::object();
    // One allocation of exactly the secret's size, wiped after the answer.
    out["secret"] = std::string(secret->view());
    out["verified"] = revealed.content.verified;
    out["payloadVersion"] = fetched.response.payloadVersion;
    out["notificationSent"] = fetched.response.notificationSent;
    return out;
}

json tool_export_attachment(const McpServer& server, const ExportArgs& args, const CancelToken& cancel) {
    require_reveal(server);
    const Located at = locate(server, args.assetId, cancel);
    const api::Asset& asset = at.resolved.asset;
    assets::check_view_access(asset, agent_audience(server));
    const std::vector<std::string> names = assets::attachment_names(asset);
    // Settled against the listing before the fetch: a number past the end fails without any
    // content having been fetched or decrypted.
    const std::size_t index = selected_attachment(args.attachment, names);

    assets::FetchedSecret fetched = assets::fetch_secret(at.session, at.client, asset, cancel);
    const assets::RevealedContent revealed = assets::decrypt_asset_content(asset, fetched.response, fetched.vault);
    // The export directory is prepared for one lease id, so content that no single lease covers
    // cannot be exported and stops here, before a directory or file is made.
    if (!revealed.coveringLeaseId) throw assets::export_spans_leases_error();
    // The index is a position in the listed names, so the names go along with it to find the
    // matching attachment in the decrypted content.
    const vault::AttachmentContent& attachment = assets::listed_attachment(revealed, names, index, agent_audience(server));
    const std::string file_name = export_file_name(args.filename, attachment.name, index);
    const std::string lease = assets::require_export_lease(revealed, fetched.vault, at.client, cancel);

    // A mutex cannot be copied, so place refers to the server's own lock, and concurrent exports
    // of this server share it.
    const exports::McpExportPlace place{server.configDir, server.exportDir, server.exportDirLock};
    const std::filesystem::path dir = exports::prepare_mcp_export_dir(place, at.session.profileName, lease);
    // The vault check is passed as a callback so that the writer can run it as part of the write.
    // It throws when the vault has changed since the decryption.
    const std::filesystem::path path = exports::write_guarded_export_file(
        dir, file_name, vault::ByteView(attachment.bytes), [&fetched] { fetched.vault.ensure_unchanged(); });
    // Size and hash are taken from the decrypted bytes in memory, not read back from the file, so
    // they describe what was meant to be written.
    return {{"name", attachment.name},
            {"path", exports::path_text(path)},
            {"sha256", vault::sha256_hex(vault::ByteView(attachment.bytes))},
            {"size", attachment.bytes.size()},
            {"verified", revealed.content.verified}};
}

}  // namespace qvl::mcp
