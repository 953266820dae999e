#pragma once
// Revealing an asset's content: the viewer-access check before anything is
// decrypted, the vault opened under the shared lease gate, the encrypted
// payload fetched between two openings, and the decryption re-checked
// against the leases it used. Nothing here prints. Failures throw CliError.
#include <optional>
#include <string>

#include "api/client.hpp"
#include "api/records.hpp"
#include "assets/audience.hpp"
#include "config/session.hpp"
#include "lease/unlocked_vault.hpp"
#include "platform/cancel.hpp"
#include "vault/integrity.hpp"

namespace qvl::assets {

// The hints of a refused view, by audience: texts for the terminal name qvl
// commands, texts for agents name MCP tools.
std::string access_pending_hint(MessageAudience audience);
std::string access_denied_hint(MessageAudience audience);
// The advice to unlock a team vault key, the same for every audience.
extern const char* const kNotRecipientHint;

// Refuses a legacy-format asset (code "error") and one the service says the
// user may not view ("access_pending" / "access_denied", kind Access).
void check_view_access(const api::Asset& asset, MessageAudience audience);

// A Locked or "decrypt_failed" error gains the not-recipient advice unless the
// asset says the user's own identity is a recipient.
CliError add_not_recipient_hint(CliError error, const api::Asset& asset);

// The shared lease gate and the unlock and team keyring leases as a vault
// (see lease/unlocked_vault.hpp); every error carries the not-recipient
// advice where it applies.
UnlockedVault open_vault_for_reveal(const SessionContext& session, const api::ApiClient& client,
                                    const api::Asset& asset, const CancelToken& cancel = CancelToken::none());

struct FetchedSecret {
    api::SecretResponse response;
    UnlockedVault vault;  // holds the shared lease gate until dropped
};

// Opens the vault once as a check (so a locked vault never reaches the
// secret endpoint), fetches the payload, then opens the vault again for the
// decryption: a lock in between is seen by the second opening.
FetchedSecret fetch_secret(const SessionContext& session, const api::ApiClient& client, const api::Asset& asset,
                           const CancelToken& cancel = CancelToken::none());

struct RevealedContent {
    vault::OpenedContent content;  // plaintext in wiping buffers
    // The lease of the one key that opened everything alone.
    std::optional<std::string> coveringLeaseId;
};

// The payload as the vault code reads it.
vault::SealedPayload sealed_payload_of(const api::SecretResponse& response);

// Decrypts and verifies with the vault, then proves the leases used are
// unchanged; on any failure the plaintext is already wiped.
RevealedContent decrypt_asset_content(const api::Asset& asset, const api::SecretResponse& response,
                                      UnlockedVault& vault);
vault::OpenedContent verify_asset_content(const api::Asset& asset, const api::SecretResponse& response,
                                          UnlockedVault& vault);

// "export_spans_leases": content that no single lease covers is not written
// to a managed export.
CliError export_spans_leases_error();

// The covering lease of content about to be written to a managed export:
// every lease the decryption used must still be live on the service, and one
// lease must cover it all. Throws the liveness error or export_spans_leases.
std::string require_export_lease(const RevealedContent& revealed, const UnlockedVault& vault,
                                 const api::ApiClient& client, const CancelToken& cancel = CancelToken::none());

}  // namespace qvl::assets
