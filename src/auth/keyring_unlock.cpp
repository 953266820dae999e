/*
 * Unlocks a team keyring through the browser and keeps it as a stored lease. unlock_keyring
 * resolves the team, waits for the browser to deliver the key generations, has the service create
 * a lease, seals each generation into a lease file and stores it, then revokes the leases it
 * replaced. A failure while sealing or storing wipes the delivered generations and revokes the new
 * lease. `untold` is written to from just before the lease request, and `epoch` ties the whole run
 * to the lock state the caller saw.
 */
#include "auth/keyring_unlock.hpp"

#include <new>

#include "api/lease_calls.hpp"
#include "api/teams.hpp"
#include "lease/lock.hpp"
#include "lease/store.hpp"
#include "lease_files/timestamp.hpp"
#include "text/output.hpp"
#include "config/lock_epoch.hpp"
#include "relay/relay_errors.hpp"

namespace qvl::auth {

namespace {

std::optional<std::string> revoke_warning_keyring(const std::optional<RingLeaseSummary>& previous,
                                                  const std::string& newLeaseId, const SessionContext& session,
                                                  const CancelToken& token) {
    // A previous lease with the new lease's id is skipped, as revoking it would end the lease just
    // stored.
    if (!previous || previous->leaseId == newLeaseId) return std::nullopt;
    RevokeResult r = revoke_ring_lease(session, *previous, token);
    if (r.revoked) return std::nullopt;
    // A failed revocation is returned as text, not thrown: the new lease is already stored, so the
    // unlock itself has succeeded.
    return "The previous keyring lease " + previous->leaseId + " could not be revoked on the server (" +
           r.error.value_or("unknown error") +
           "); it stays valid there until it expires. If this device may be compromised, revoke the CLI token in "
           "Account Security.";
}

}  // namespace

UnlockOutcome unlock_keyring(const std::string& keyringText, const std::string& teamText, std::uint64_t ttlSeconds,
                             std::uint64_t epoch, const SessionContext& session, const api::ApiClient& client,
                             const Profile& profile, UnlockPrompter& prompter, relay::InterruptWaiter& interrupt,
                             UntoldWarnings& untold) {
    const api::Team team = api::resolve_team(api::fetch_teams(client), teamText);
    relay::KeyringTarget target{team.id, team.name, keyringText};
    relay::BrowserUnlock got = relay::request_browser_unlock(prompter, client, profile, target, interrupt);
    // `delivery`, and `requested` below, point into `got`, which therefore has to live until the
    // function returns.
    auto* delivery = std::get_if<relay::KeyringDelivery>(&got.delivery);
    if (!delivery || !got.request.keyring) throw relay::browser_data_invalid_error();
    const api::UnlockRequestKeyring& requested = *got.request.keyring;
    const std::string teamName = requested.teamName.empty() ? team.name : requested.teamName;

    // The approval can take minutes. A lock made meanwhile stops the unlock here, before a lease
    // is requested; store_ring_lease is given the same epoch for a lock that comes later.
    check_lock_epoch_unchanged(session.configDir, session.profileName, epoch);

    const CancelToken& token = interrupt.token();
    auto interrupted = [&] { return interrupt.poll(); };

    api::RingLeaseCreateBody body;
    body.teamId = delivery->teamId;
    body.keyringId = delivery->keyringId;
    for (const auto& g : delivery->generations) body.generationIds.push_back(g.id);
    body.ttlSeconds = ttlSeconds;
    body.identityId = delivery->personalIdentityId;
    body.currentGenerationId = delivery->currentGenerationId;
    body.requestId = got.request.requestId;

    // Noted before the request is sent, so an answer lost on the way still leaves a record that a
    // lease may exist.
    const std::size_t request_warning = NewLeaseWarnings::requested(untold);
    std::variant<api::RingLeaseCreated, api::ApiFailure> answer;
    try {
        answer = api::create_ring_lease(client, body, token);
    } catch (CliError& e) {
        // After an interrupt the request's own error is dropped and the cancellation is reported
        // instead.
        if (interrupted()) throw unlock_cancelled_error(UnlockCancelStage::CreatingLease);
        throw relay::keyring_unlock_error(lease_request_error(std::move(e)));
    }
    if (interrupted()) throw unlock_cancelled_error(UnlockCancelStage::CreatingLease);
    if (auto* refused = std::get_if<api::ApiFailure>(&answer)) throw relay::unlock_request_error(*refused);
    api::RingLeaseCreated& created = std::get<api::RingLeaseCreated>(answer);

    StoredRingLease stored;
    // Declared outside the try and empty at first, because the handlers may run before emplace has
    // finished; request_warning covers that case.
    std::optional<NewLeaseWarnings> warnings;
    try {
        warnings.emplace(untold, request_warning, "keyring lease", created.id, created.expiresAt);
        if (!is_lease_id(created.id)) throw CliError::general("The server returned a malformed lease id.");
        std::optional<SecretBytes> share = decode_key32(created.share.view());
        if (!share) throw CliError::general("The server returned an invalid lease share.");
        if (auto refused = new_lease_expiry_error(created.expiresAt)) throw std::move(*refused);
        SecretBytes localKey = random_key32();
        RingLeaseFile file;
        file.version = 1;
        file.leaseId = created.id;
        file.server = profile.server;
        file.userId = profile.userId;
        file.teamId = delivery->teamId;
        file.teamName = teamName;
        file.keyringId = delivery->keyringId;
        file.keyringLabel = requested.label;
        file.currentGenerationId = delivery->currentGenerationId;
        file.personalIdentityId = delivery->personalIdentityId;
        file.tokenFingerprint = token_fingerprint(profile.token.view());
        file.expiresAt = created.expiresAt;
        file.generations.reserve(delivery->generations.size());
        for (auto& g : delivery->generations) {
            // The associated data names the server, lease, user, team, keyring and generation, so
            // a sealed generation opens only with the same six values.
            auto aad = ring_lease_aad(profile.server, created.id, profile.userId, delivery->teamId,
                                      delivery->keyringId, g.id);
            // Sealing takes both the local key and the service's share, but only the local key is
            // written to the file, so the file alone lacks one of the two.
            file.generations.push_back({g.id, g.publicKey, seal_ring_generation(g.rawIdentity.view(), localKey, *share, aad)});
            g.rawIdentity.wipe();
        }
        secure_zero(share->data(), share->size());
        file.localKey = base64url_encode(localKey);
        secure_zero(localKey.data(), localKey.size());
        if (interrupted()) throw unlock_cancelled_error(UnlockCancelStage::StoringLease);
        try {
            stored = store_ring_lease(session, file, epoch, token);
        } catch (const CliError&) {
            // This throw leaves the inner try but not the outer one, so a cancelled store still
            // reaches the handler that revokes the new lease.
            if (interrupted()) throw unlock_cancelled_error(UnlockCancelStage::StoringLease);
            throw;
        }
    } catch (CliError& e) {
        // Covers the generations the sealing loop had not reached when the error came.
        for (auto& g : delivery->generations) g.rawIdentity.wipe();
        throw revoke_new_ring_lease(std::move(e), client, created, untold,
                                    NewLeaseWarnings::not_revoked(warnings, request_warning));
    } catch (const std::bad_alloc&) {
        for (auto& g : delivery->generations) g.rawIdentity.wipe();
        throw revoke_new_ring_lease(CliError::out_of_memory("storing the unlock"), client, created, untold,
                                    NewLeaseWarnings::not_revoked(warnings, request_warning));
    }
    warnings->stored(stored.previous || !stored.leftovers.empty());

    // Old leases are revoked only after the new one is stored, so an unlock that fails earlier
    // does not revoke them.
    std::optional<std::string> warning = revoke_previous_unless_interrupted(
        interrupted, [&] { return revoke_warning_keyring(stored.previous, created.id, session, token); });
    for (const auto& leftover : stored.leftovers) {
        auto more = revoke_previous_unless_interrupted(
            interrupted, [&] { return revoke_warning_keyring(leftover, created.id, session, token); });
        // Warnings are joined with a space, so one failed revocation does not hide another.
        if (more) warning = warning ? *warning + " " + *more : *more;
    }
    if (!warning) warnings->replaced_told();

    UnlockOutcome out;
    out.leaseId = created.id;
    out.expiresAt = created.expiresAt;
    out.exportWipeFailures = std::move(stored.exportWipeFailures);
    out.previousLeaseError = std::move(warning);
    out.keyring = UnlockedKeyring{delivery->keyringId, requested.label, delivery->teamId, teamName};
    out.method = "browser";
    return out;
}

}  // namespace qvl::auth
