/*
 * Turns a lease file and the share kept by the service into unlocked identities for one operation.
 * Both loaders take the same path: read the file, check its server, account, token and lifetime,
 * get the local key, fetch the share, compare the answer with the file, then decrypt and check
 * against the recorded public key. The share is requested only after the local checks, so a lease
 * that fails them costs no call. load_personal_lease sorts failures into fatal and unusable
 * results, while load_ring_lease returns nothing for a file that does not apply and throws for
 * other failures.
 */
#include "lease/open.hpp"

#include <algorithm>

#include "text/output.hpp"
#include "api/lease_calls.hpp"
#include "config/session.hpp"
#include "error/api_error.hpp"
#include "error/closures.hpp"
#include "lease_files/lease_file.hpp"
#include "lease_files/timestamp.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl {

namespace {

// The three QVL_SESSION failures differ in message but share this reason in their details, so a
// caller can recognise them without reading the text.
LeaseFatal raw_session_unavailable(std::string message) {
    return LeaseFatal{locked_error(std::move(message)).with_details({{"reason", "raw_session_unavailable"}})};
}

// retire is false because the expiry was judged by a timestamp here, not by a 410 from the
// service.
LeaseUnusable expired(const LeaseFile& f) { return {f.leaseId, false, locked_error("Your unlock lease has expired.")}; }

}  // namespace

CliError lease_expired_error() {
    return CliError(ErrorKind::Locked, "lease_expired", "Your unlock lease has expired or was revoked.")
        .with_hint(kUnlockHint);
}

std::string effective_expiry(const std::string& service, const std::string& file) {
    // Read once, so both expiries are measured from the same moment. With 300 seconds left in the
    // file and 120 on the service, the service's text is returned; at 120 each, the file's.
    const WallTicks now = wall_now();
    return seconds_until(file, now) > seconds_until(service, now) ? service : file;
}

SecretBytes fetch_lease_share(const api::ApiClient& client, api::Endpoint share, const std::string& leaseId,
                              const CancelToken& cancel) {
    // The answer holds the share: its bytes are read as they are, never as a JSON value.
    return api::expect_success_bytes(
        api::api_exchange(client, api::endpoint_request(share, {leaseId}), nullptr, cancel));
}

LeaseLoadResult load_personal_lease(const SessionContext& session, const api::ApiClient& client,
                                    const Profile& profile, const CancelToken& cancel) {
    std::optional<LeaseFile> f;
    try {
        f = read_session_lease_file(session);
    } catch (const CliError& e) {
        return LeaseFatal{e};
    }
    if (!f) return LeaseFatal{locked_error("The vault is locked.")};
    // A profile without a user id skips the account comparison; the server must match in either
    // case.
    if (f->server != profile.server || (!profile.userId.empty() && f->userId != profile.userId)) {
        return LeaseFatal{locked_error("The unlock lease belongs to a different server or account.")};
    }
    if (!f->token_matches(profile.token.view())) {
        return LeaseFatal{
            locked_error("The unlock lease was created by a different CLI token (after a new `qvl login`).")};
    }
    if (f->retired) return LeaseFatal{lease_expired_error()};
    if (timestamp_expired(f->expiresAt)) return expired(*f);

    SecretBytes local_key;
    // A file with a stored key is complete on this side. One without it came from `qvl unlock
    // --raw`, and the key must come from the environment.
    if (f->localKey) {
        auto k = decode_key32(f->localKey->view());
        if (!k) return LeaseFatal{corrupt_lease_file_error()};
        local_key = std::move(*k);
    } else {
        auto raw = utf8_env("QVL_SESSION");
        if (!raw) {
            return raw_session_unavailable(
                "This lease was created with `qvl unlock --raw`; set QVL_SESSION to the printed session string.");
        }
        auto parsed = parse_session_string(*raw);
        if (!parsed) return raw_session_unavailable("QVL_SESSION is not a valid session string.");
        // The session string names its lease, so one left from an earlier unlock is told apart
        // here, before a request is spent on it.
        if (parsed->leaseId != f->leaseId) return raw_session_unavailable("QVL_SESSION belongs to a different lease.");
        local_key = std::move(parsed->key);
    }

    api::LeaseShare answer;
    try {
        SecretBytes body = fetch_lease_share(client, api::Endpoint::Lease, f->leaseId, cancel);
        answer = api::read_lease_share(body);
    } catch (const CliError& e) {
        // Only a 410 asks for the lease to be retired. The file is not touched here; the flag
        // leaves that to the caller.
        if (e.status == 410) return LeaseUnusable{f->leaseId, true, e};
        return LeaseFatal{e};
    }
    auto share = decode_key32(answer.share.view());
    if (!share) return LeaseFatal{invalid_lease_share_error()};
    if (answer.identityId != f->identityId) {
        return LeaseFatal{locked_error("Your identity changed since you unlocked.")};
    }
    // Checked again because time passed during the request and the service may give an earlier
    // expiry. A file with 1 second left passes the first check and is caught here if the answer
    // took 2.
    if (timestamp_expired(answer.expiresAt) || timestamp_expired(f->expiresAt)) return expired(*f);
    SecretString identity_text;
    try {
        // Opening needs both halves, the local key and the share from the service; neither is
        // enough alone.
        identity_text = open_lease(*f, local_key, *share);
    } catch (const CliError& e) {
        return LeaseFatal{e};
    }
    if (!vault::check_identity_matches(identity_text.view(), f->publicKey)) {
        return LeaseFatal{identity_mismatch_lease_error()};
    }
    auto identity = vault::parse_age_identity(identity_text.view());
    if (!identity) return LeaseFatal{invalid_unlocked_identity_error()};
    OpenedLease opened;
    opened.lease = LeaseRef{LeaseKind::Personal, f->leaseId, lease_file_path(session)};
    opened.identities.push_back(std::move(identity.value()));
    opened.expiresAt = effective_expiry(answer.expiresAt, f->expiresAt);
    return opened;
}

std::string describe_keyring_lease(const std::string& label, const std::string& keyringId) {
    if (!label.empty()) return "\"" + clip_text(label, kClipLabel) + "\"";
    return "keyring " + keyringId;
}

std::optional<OpenedLease> load_ring_lease(const api::ApiClient& client, const Profile& profile,
                                           const std::filesystem::path& path, const std::string& teamId,
                                           std::vector<std::string>& ended, const CancelToken& cancel) {
    std::optional<RingLeaseFile> f;
    try {
        f = read_ring_lease_file(path);
    } catch (const CliError& e) {
        // Running out of resources says nothing about the file. Returning nothing here would make
        // a good lease look absent.
        if (e.for_lack_of_resources()) throw;
        return std::nullopt;
    }
    if (!f || f->teamId != teamId || f->server != profile.server) return std::nullopt;
    if (!profile.userId.empty() && f->userId != profile.userId) return std::nullopt;
    if (!f->token_matches(profile.token.view()) || !f->is_live()) return std::nullopt;
    std::optional<SecretBytes> local_key;
    if (f->localKey) local_key = decode_key32(f->localKey->view());
    // Keyring leases have no environment fallback, so a missing key and one that does not decode
    // end in the same error.
    if (!local_key) throw locked_error("A keyring lease file is corrupt; run `qvl lock` and unlock again.");

    api::RingLeaseShare answer;
    try {
        answer = api::read_ring_lease_share(fetch_lease_share(client, api::Endpoint::RingLease, f->leaseId, cancel));
    } catch (const CliError& e) {
        if (e.status != 410) throw;
        // Retiring the file is a best effort: a CliError from it is dropped, so that the caller
        // still gets the expiry error below and the id in ended.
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
    // Opens just the generations the service still lists. If the file holds A, B and C and the
    // answer names B and C, two identities come back; if it names none of them, the result is
    // nothing.
    for (const auto& g : f->generations) {
        if (std::find(answer.generationIds.begin(), answer.generationIds.end(), g.id) == answer.generationIds.end()) {
            continue;
        }
        // Ties the sealed text to this server, lease, account, team, keyring and generation. The
        // values must equal those used when it was sealed, or it will not open.
        auto aad = ring_lease_aad(f->server, f->leaseId, f->userId, f->teamId, f->keyringId, g.id);
        SecretString text = open_ring_generation(g.sealed, *local_key, *share, aad);
        // One mismatch fails the whole load, not just this generation, so no partly checked set is
        // returned.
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
