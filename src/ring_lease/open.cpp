/*
 * Opens one keyring lease file and returns the age identities it holds for a team. load_ring_lease
 * first compares the file with the team, server, account and token, then fetches the lease share
 * from the service, and needs both that share and the file's local key to unseal the generations.
 * An empty result means the lease does not apply or is spent; a thrown CliError means something is
 * wrong with a lease that did match.
 */
#include "ring_lease/open.hpp"

#include <algorithm>

#include "api/lease_calls.hpp"
#include "text/output.hpp"
#include "config/session.hpp"
#include "error/closures.hpp"
#include "lease/timestamp.hpp"
#include "ring_lease/ring_lease_file.hpp"

namespace qvl {

std::string describe_keyring_lease(const std::string& label, const std::string& keyringId) {
    if (!label.empty()) return "\"" + clip_text(label, kClipLabel) + "\"";
    return "keyring " + keyringId;
}

std::optional<OpenedLease> load_ring_lease(const api::ApiClient& client, const Profile& profile,
                                           const std::filesystem::path& path, const std::string& teamId,
                                           std::vector<std::string>& ended, const CancelToken& cancel) {
    std::optional<RingLeaseFile> f;
    try {
        // A file that cannot be read counts as one that does not fit, so it does not stop the
        // operation.
        f = read_ring_lease_file(path);
    } catch (const CliError&) {
        return std::nullopt;
    }
    if (!f || f->teamId != teamId || f->server != profile.server) return std::nullopt;
    // A profile without a user id skips the account check; the token check below still applies.
    if (!profile.userId.empty() && f->userId != profile.userId) return std::nullopt;
    if (!f->token_matches(profile.token.view()) || !f->is_live()) return std::nullopt;
    std::optional<SecretBytes> local_key;
    if (f->localKey) local_key = decode_key32(f->localKey->view());
    if (!local_key) throw locked_error("A keyring lease file is corrupt; run `qvl lock` and unlock again.");

    api::RingLeaseShare answer;
    try {
        answer = api::read_ring_lease_share(fetch_lease_share(client, api::Endpoint::RingLease, f->leaseId, cancel));
    } catch (const CliError& e) {
        // Only 410 means that the lease has ended. Any other failure is passed on and leaves the
        // file in place.
        if (e.status != 410) throw;
        // A failed retirement is ignored so that the caller still gets the id in ended and the
        // lease_expired error.
        try {
            retire_ring_lease_file(path, f->leaseId);
        } catch (const CliError&) {
        }
        ended.push_back(f->leaseId);
        throw CliError(ErrorKind::Locked, "lease_expired",
                       "Your keyring lease for " + describe_keyring_lease(f->keyringLabel, f->keyringId) +
                           " has expired or was revoked.")
            .with_hint(kUnlockHint);
    }
    if (answer.id != f->leaseId || answer.teamId != f->teamId || answer.keyringId != f->keyringId) {
        throw locked_error("The server answered for a different keyring lease.");
    }
    auto share = decode_key32(answer.share.view());
    if (!share) throw invalid_lease_share_error();
    if (timestamp_expired(answer.expiresAt)) return std::nullopt;

    OpenedLease opened;
    for (const auto& g : f->generations) {
        // Generations the service no longer lists are skipped: with g1 and g2 in the file and only
        // g2 in the answer, one identity is opened.
        if (std::find(answer.generationIds.begin(), answer.generationIds.end(), g.id) == answer.generationIds.end()) {
            continue;
        }
        // Built from the same fields that identify the lease and generation, so they must match
        // those used at sealing.
        auto aad = ring_lease_aad(f->server, f->leaseId, f->userId, f->teamId, f->keyringId, g.id);
        SecretString text = open_ring_generation(g.sealed, *local_key, *share, aad);
        // One bad generation fails the whole lease; no partial set of identities is returned.
        if (!vault::check_identity_matches(text.view(), g.publicKey)) {
            throw locked_error("A keyring identity does not match its lease.");
        }
        auto identity = vault::parse_age_identity(text.view());
        if (!identity) throw locked_error("A keyring identity is invalid.");
        opened.identities.push_back(std::move(identity.value()));
    }
    if (opened.identities.empty()) return std::nullopt;
    opened.lease = LeaseRef{LeaseKind::Keyring, f->leaseId, path};
    opened.expiresAt = effective_expiry(answer.expiresAt, f->expiresAt);
    return opened;
}

}  // namespace qvl
