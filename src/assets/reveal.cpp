/*
 * Takes an asset from the access check through fetching and decryption to the lease check before
 * an export. check_view_access works on the record alone, fetch_secret returns the encrypted
 * response together with an open vault, and decrypt_asset_content needs both. The result carries
 * the id of a covering lease if there is one, which require_export_lease demands before a file may
 * be written. Failures along the way may gain a hint about team vault keys from
 * add_not_recipient_hint.
 */
#include "assets/reveal.hpp"

#include <variant>

#include "api/endpoints.hpp"
#include "assets/content_errors.hpp"
#include "lease/liveness.hpp"

namespace qvl::assets {

const char* const kNotRecipientHint =
    "Your own identity isn't a recipient of this asset. If a team vault key (keyring) covers it, run "
    "`qvl unlock --keyring <label> --team <team>` in your own terminal and approve it in the browser with that key.";

std::string access_pending_hint(MessageAudience audience) {
    return is_agent(audience) ? "An access request is pending; call get_asset for its approval time or DNS details."
                              : "An access request is pending; run `qvl show` for details.";
}

std::string access_denied_hint(MessageAudience audience) {
    return is_agent(audience) ? "Call request_access if the user is a Successor."
                              : "Run `qvl access request <asset>` if you are a Successor.";
}

void check_view_access(const api::Asset& asset, MessageAudience audience) {
    // Comes before the access test, so a legacy asset gives the migration message even to someone
    // who may not view it.
    if (asset.needsMigration) {
        throw CliError::general(
            "This asset uses the legacy vault format. Open it in the Quorvel web app to migrate it, then retry.");
    }
    // A record without viewerAccess passes, as there is nothing here to refuse it on.
    if (!asset.viewerAccess || asset.viewerAccess->canView) return;
    const api::ViewerAccess& va = *asset.viewerAccess;
    const bool pending = va.pendingRequest.has_value();
    // A pending request changes the code and the hint, but the service's reason, when given, is
    // the message in both cases.
    CliError e(ErrorKind::Access, pending ? "access_pending" : "access_denied",
               va.reason.value_or("You cannot view this asset's secret."));
    e.hint = pending ? access_pending_hint(audience) : access_denied_hint(audience);
    throw e;
}

CliError add_not_recipient_hint(CliError error, const api::Asset& asset) {
    // Only a locked vault or a failed decryption can come from holding the wrong key. Others, such
    // as "tampered", pass through unchanged because unlocking a keyring would not help.
    if (error.kind.tag() != ErrorKind::Locked && error.code != "decrypt_failed") return error;
    // A known recipient gets no hint; without viewerAccess the hint is still added.
    if (asset.viewerAccess && asset.viewerAccess->isRecipient) return error;
    // Appends to an existing hint after a space, so earlier advice is kept.
    error.hint = error.hint ? *error.hint + " " + kNotRecipientHint : std::string(kNotRecipientHint);
    return error;
}

UnlockedVault open_vault_for_reveal(const SessionContext& session, const api::ApiClient& client,
                                    const api::Asset& asset, const CancelToken& cancel) {
    try {
        return qvl::open_vault_for_reveal(session, client, asset.teamId, cancel);
    } catch (CliError& e) {
        throw add_not_recipient_hint(std::move(e), asset);
    }
}

// Opens the vault twice. The first time is a test, so a vault that cannot be opened fails before
// the secret is requested. The second comes after the answer, so no open vault is held during the
// request and the caller gets one opened afterwards.
FetchedSecret fetch_secret(const SessionContext& session, const api::ApiClient& client, const api::Asset& asset,
                           const CancelToken& cancel) {
    // Dropped at once: the gate is released and the identities wiped.
    (void)open_vault_for_reveal(session, client, asset, cancel);
    const auto answer = api::expect_success(
        api::api_request(client, api::endpoint_request(api::Endpoint::AssetSecret, {asset.teamId, asset.id}), cancel));
    api::SecretResponse response = api::read_or_unexpected(api::SecretResponse::deserialize(answer));
    UnlockedVault vault = open_vault_for_reveal(session, client, asset, cancel);
    return FetchedSecret{std::move(response), std::move(vault)};
}

vault::SealedPayload sealed_payload_of(const api::SecretResponse& response) {
    vault::SealedPayload p;
    p.secret = response.secret;
    for (const auto& a : response.attachments) p.attachments.push_back({a.name, a.type, a.size, a.ciphertext});
    // Integrity data is passed on only when the response has it; otherwise the payload's field
    // stays unset.
    if (response.integrity) p.integrity = vault::VaultIntegrity{response.integrity->salt, response.integrity->commitment};
    return p;
}

RevealedContent decrypt_asset_content(const api::Asset& asset, const api::SecretResponse& response,
                                      UnlockedVault& vault) {
    auto opened = vault.decrypt(sealed_payload_of(response));
    if (!opened) throw add_not_recipient_hint(from_content_error(opened.error()), asset);
    RevealedContent revealed{std::move(opened->content), std::move(opened->coveringLeaseId)};
    // Must stay between decryption and the return: if it throws, the plaintext is destroyed here
    // and never reaches the caller.
    vault.ensure_unchanged();
    return revealed;
}

// Runs the same decryption and checks, but drops the covering lease id, so its result cannot be
// passed to require_export_lease.
vault::OpenedContent verify_asset_content(const api::Asset& asset, const api::SecretResponse& response,
                                          UnlockedVault& vault) {
    return decrypt_asset_content(asset, response, vault).content;
}

CliError export_spans_leases_error() {
    return CliError(ErrorKind::General, "export_spans_leases",
                    "Parts of this asset are encrypted to different keys you unlocked (your own identity and a team "
                    "vault key, or several team vault keys), so no single lease covers the whole asset. qvl won't "
                    "write it to disk, because an exported file could then outlive the revocation of one of those "
                    "leases. Nothing was exported.")
        .with_hint("Ask the Custodian to open and save the asset in the web app so it is encrypted to one consistent "
                   "set of keys. Reading it in memory (read_secret) still works.");
}

std::string require_export_lease(const RevealedContent& revealed, const UnlockedVault& vault,
                                 const api::ApiClient& client, const CancelToken& cancel) {
    // Liveness is checked first, so an ended lease or a failed check is reported as such even when
    // the content also lacks a covering lease.
    LeaseCheck check = check_leases_live(vault.lease_watch(), client, cancel);
    if (auto* ended = std::get_if<LeaseEnded>(&check)) throw std::move(ended->error);
    if (auto* failed = std::get_if<LeaseFailed>(&check)) throw std::move(failed->error);
    // Without one lease over all the content there is no id to return for the exported file.
    if (!revealed.coveringLeaseId) throw export_spans_leases_error();
    return *revealed.coveringLeaseId;
}

}  // namespace qvl::assets
