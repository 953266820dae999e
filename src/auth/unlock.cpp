/*
 * Opens a vault identity and keeps it as a lease that later commands can use. unlock_identity
 * obtains the secret key by passphrase or browser approval, has the service create a lease, seals
 * the key under a local key and the service's share, stores the result, and then revokes the
 * leases it replaced. A lock epoch read at the start ties these steps together, so that a lock
 * made meanwhile is noticed. Once the lease is in hand, failures up to its storing pass through
 * revoke_new_lease; after the storing, trouble only adds warnings. Requests for a keyring branch
 * off early to unlock_keyring.
 */
#include "auth/unlock.hpp"

#include <new>

#include "api/endpoints.hpp"
#include "api/lease_calls.hpp"
#include "auth/keyring_unlock.hpp"
#include "lease/liveness.hpp"
#include "lease/lock.hpp"
#include "lease/store.hpp"
#include "lease_files/timestamp.hpp"
#include "text/output.hpp"
#include "config/lock_epoch.hpp"
#include "platform/platform.hpp"

namespace qvl::auth {

namespace {

// Both ways of unlocking end in this shape, so the lease steps need not know which one ran;
// `method` records it for the outcome.
struct ObtainedKey {
    std::string identityId;
    std::string publicKey;
    SecretString secret;
    std::string method;
};

ObtainedKey obtain_key(const UnlockRequest& in, const api::ApiClient& client, const Profile& profile,
                       UnlockPrompter& prompter, relay::InterruptWaiter& interrupt) {
    // A given passphrase source wins over the browser flag.
    bool browser = in.browser && !in.passphrase;
    std::optional<PassphraseSource> source = in.passphrase;
    // The browser way skips this request, because the approval delivers the identity along with
    // its key.
    if (!browser) {
        api::IdentityResponse resp = api::get_identity(client);
        if (!resp.identity)
            throw CliError(ErrorKind::General, "identity_required",
                           "You have no active vault identity. Set one up in the Quorvel web app (Account Security) "
                           "first.");
        const api::Identity& identity = *resp.identity;
        const bool hasPassphrase = passphrase_wrapped_identity(identity) != nullptr;
        // With no source named, the way follows from the vault and the terminal: no passphrase
        // leads to the browser, a passphrase with a terminal to the prompt, and a passphrase
        // without one to an error.
        if (!source) {
            if (!hasPassphrase) {
                prompter.notice("Your vault opens with a security key, so qvl will unlock it in the browser.");
                browser = true;
            } else if (!platform::is_terminal(platform::Stream::In)) {
                throw no_terminal_error(true, identity);
            } else {
                source = PassphrasePrompt{};
            }
        } else if (!hasPassphrase) {
            // The caller asked for a passphrase explicitly, so there is no silent switch to the
            // browser here.
            throw no_terminal_error(false, identity);
        }
        if (!browser) {
            SecretString secret = read_unlock_passphrase(identity, *source, profile);
            return {identity.id, identity.publicKey, std::move(secret), "passphrase"};
        }
    }
    relay::BrowserUnlock got = relay::request_browser_unlock(prompter, client, profile, std::nullopt, interrupt);
    // No team was requested, so a delivery of another kind does not answer this request and is
    // refused.
    auto* personal = std::get_if<relay::PersonalDelivery>(&got.delivery);
    if (!personal) throw relay::browser_data_invalid_error();
    return {personal->identity.id, personal->identity.publicKey, std::move(personal->identity.rawIdentity), "browser"};
}

}  // namespace

UnlockOutcome unlock_identity(const UnlockRequest& in, SessionContext& session, UnlockPrompter& prompter,
                              relay::InterruptWaiter& interrupt, UntoldWarnings& untold) {
    // Read before any request or prompt, because approval or typing can take minutes and a lock
    // during that time must win over this unlock.
    const std::uint64_t epoch = read_lock_epoch(session.configDir, session.profileName);
    const Profile& stored = session.require_profile();
    api::ApiClient client = api::ApiClient::create(stored.server, stored.token.view());
    const Profile profile = fetch_whoami(session, client);

    if (in.keyring)
        return unlock_keyring(in.keyring->first, in.keyring->second, in.ttlSeconds, epoch, session, client, profile,
                              prompter, interrupt, untold);

    ObtainedKey key = obtain_key(in, client, profile, prompter, interrupt);
    // Stops early if the profile was locked meanwhile, before a lease is created. The same epoch
    // goes to store_unlock_lease for the time after this check.
    check_lock_epoch_unchanged(session.configDir, session.profileName, epoch);

    // Only a browser unlock listens for the interrupt; the lease steps then
    // race it, the interrupt checked first.
    const bool racing = interrupt.started();
    const CancelToken& token = racing ? interrupt.token() : CancelToken::none();
    // Stays false for a passphrase unlock, whatever the waiter's state, as `racing` is fixed
    // above.
    auto interrupted = [&] { return racing && interrupt.poll(); };

    // Obtained before the request, while a shortage can still end the unlock without a lease to
    // account for.
    const std::size_t requested = NewLeaseWarnings::requested(untold);
    api::LeaseCreated created;
    try {
        created = api::create_lease(client, api::LeaseCreateBody{key.identityId, in.ttlSeconds}, token);
    } catch (CliError& e) {
        key.secret.wipe();
        // A request cut short by the interrupt also arrives here as an error, so the interrupt is
        // checked first and reported as a cancellation.
        if (interrupted()) throw unlock_cancelled_error(UnlockCancelStage::CreatingLease);
        throw identity_changed_error(lease_request_error(std::move(e)));
    }
    if (interrupted()) {
        key.secret.wipe();
        throw unlock_cancelled_error(UnlockCancelStage::CreatingLease);
    }

    // These outlive the try block: the local key may go into the raw session string and the stored
    // lease names what to revoke. `warnings` is optional because building it can itself fail, and
    // the handlers must cope with it empty.
    std::optional<SecretBytes> localKey;
    StoredLease stored_lease;
    std::optional<NewLeaseWarnings> warnings;
    try {
        warnings.emplace(untold, requested, "lease", created.leaseId, created.expiresAt);
        // The refusals from here to the expiry check wipe the key before they throw; the bad_alloc
        // handler does it for a shortage.
        if (!is_lease_id(created.leaseId)) {
            key.secret.wipe();
            throw CliError::general("The server returned a malformed lease id.");
        }
        std::optional<SecretBytes> share = decode_key32(created.share.view());
        if (!share) {
            key.secret.wipe();
            throw CliError::general("The server returned an invalid lease share.");
        }
        if (auto refused = new_lease_expiry_error(created.expiresAt)) {
            key.secret.wipe();
            throw std::move(*refused);
        }
        localKey = random_key32();
        LeaseFile file;
        file.version = 1;
        file.leaseId = created.leaseId;
        file.server = profile.server;
        file.userId = profile.userId;
        file.identityId = key.identityId;
        file.publicKey = key.publicKey;
        // The additional data binds the ciphertext to server, lease, user and identity, so opening
        // it takes the same four values as well as both keys.
        SealedLease sealed = seal_lease(key.secret.view(), *localKey, *share,
                                        lease_aad(profile.server, created.leaseId, profile.userId, key.identityId));
        // The sealed copy is all that is needed from here on, so the plain key and the share are
        // cleared before anything touches the disk.
        key.secret.wipe();
        secure_zero(share->data(), share->size());
        file.iv = std::move(sealed.iv);
        file.ciphertext = std::move(sealed.ciphertext);
        file.expiresAt = created.expiresAt;
        // For a raw session the file lacks the local key, which goes to the caller in `rawSession`
        // instead.
        if (!in.raw) file.localKey = base64url_encode(*localKey);
        file.tokenFingerprint = token_fingerprint(profile.token.view());
        // The last check before the store; thrown inside the try block so that the new lease is
        // revoked.
        if (interrupted()) throw unlock_cancelled_error(UnlockCancelStage::StoringLease);
        try {
            stored_lease = store_unlock_lease(session, file, epoch, token);
        } catch (const CliError&) {
            // The store races the same token, so its error may be the interrupt's doing and is
            // then reported as a cancellation.
            if (interrupted()) throw unlock_cancelled_error(UnlockCancelStage::StoringLease);
            throw;
        }
    } catch (CliError& e) {
        throw revoke_new_lease(std::move(e), client, created, untold,
                               NewLeaseWarnings::not_revoked(warnings, requested));
    } catch (const std::bad_alloc&) {
        key.secret.wipe();
        throw revoke_new_lease(CliError::out_of_memory("storing the unlock"), client, created, untold,
                               NewLeaseWarnings::not_revoked(warnings, requested));
    }
    // From here the warnings describe a stored lease; the argument says whether it took the place
    // of others.
    warnings->stored(stored_lease.previous || !stored_lease.leftovers.empty());

    // Stored: an interrupt from here on leaves the new unlock in force.
    std::optional<std::string> warning = revoke_previous_unless_interrupted(
        interrupted, [&] { return revoke_warning_personal(session, stored_lease.previous, created.leaseId, token); });
    // Leftovers get the same treatment as the previous lease, and their warnings are joined with a
    // space into one text.
    for (const auto& leftover : stored_lease.leftovers) {
        auto more = revoke_previous_unless_interrupted(
            interrupted, [&] { return revoke_warning_personal(session, leftover, created.leaseId, token); });
        if (more) warning = warning ? *warning + " " + *more : *more;
    }
    // One failed revocation is enough to skip this call, even if the others succeeded.
    if (!warning) warnings->replaced_told();

    UnlockOutcome out;
    out.leaseId = created.leaseId;
    out.expiresAt = created.expiresAt;
    out.exportWipeFailures = std::move(stored_lease.exportWipeFailures);
    if (in.raw) out.rawSession = raw_session_string(created.leaseId, *localKey);
    // A lease that could not be revoked does not fail the unlock; the caller gets the text to
    // show.
    out.previousLeaseError = std::move(warning);
    out.method = key.method;
    return out;
}

std::optional<std::string> revoke_warning_personal(const SessionContext& session,
                                                   const std::optional<LeaseSummary>& previous,
                                                   const std::string& newLeaseId, const CancelToken& token) {
    // A lease with the new id is the one just stored, and revoking it would undo the unlock.
    if (!previous || previous->leaseId == newLeaseId) return std::nullopt;
    RevokeResult r = revoke_lease(session, *previous, token);
    if (r.revoked) return std::nullopt;
    // Without a known expiry the fallback still reads as a sentence: "it stays valid there until
    // it expires".
    return "The previous lease " + previous->leaseId + " could not be revoked on the server (" +
           r.error.value_or("unknown error") + "); it stays valid there until " +
           previous->expiresAt.value_or("it expires") +
           ". If this device may be compromised, revoke the CLI token in Account Security.";
}

}  // namespace qvl::auth
