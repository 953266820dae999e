/*
 * Works out what state a profile's leases are in by reading their files, without changing them.
 * Each file passes the same steps: read it, compare its token fingerprint with the signed-in
 * profile, then judge retirement and expiry. A file that fails one of the first two steps is
 * "invalid" and its details stay unset. Errors for lack of resources are passed on.
 */
#include "lease/status.hpp"

#include "config/session.hpp"
#include "error/error.hpp"
#include "lease_files/keys.hpp"
#include "lease_files/lease_file.hpp"
#include "lease_files/timestamp.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl {

namespace {

// A file made under another CLI token counts only while someone is signed in.
bool other_token(const SessionContext& session, const std::optional<std::string>& fingerprint) {
    // Without a profile there is no token to compare, so the fingerprint is ignored.
    return session.profile && !fingerprint_matches(fingerprint, session.profile->token.view());
}

// Retirement outranks time: a retired lease is "revoked" even before its expiry, and `seconds`
// keeps the caller's value, 0 in both callers. Otherwise 90 seconds left gives "unlocked" and 0
// gives "expired".
void set_time_state(std::string& state, std::uint64_t& seconds, bool retired, const std::string& expiresAt) {
    if (retired) {
        state = "revoked";
        return;
    }
    seconds = seconds_until(expiresAt);
    state = seconds > 0 ? "unlocked" : "expired";
}

}  // namespace

LeaseStatus personal_lease_status(const SessionContext& session) {
    LeaseStatus s;
    std::optional<LeaseFile> f;
    try {
        f = read_session_lease_file(session);
    } catch (const CliError& e) {
        if (e.for_lack_of_resources()) throw;  // a shortage says nothing of the file
        s.state = "invalid";
        return s;
    }
    if (!f) {
        s.state = "locked";
        return s;
    }
    if (other_token(session, f->tokenFingerprint)) {
        s.state = "invalid";
        return s;
    }
    set_time_state(s.state, s.leaseExpiresInSeconds, f->retired, f->expiresAt);
    s.leaseId = f->leaseId;
    s.expiresAt = f->expiresAt;
    s.raw = !f->localKey;
    return s;
}

std::vector<RingLeaseStatus> ring_lease_statuses(const SessionContext& session) {
    std::vector<RingLeaseStatus> out;
    for (const auto& path : list_ring_lease_files(session.configDir, session.profileName)) {
        RingLeaseStatus s;
        // Taken from the file name before reading, so that even an unreadable file is listed with
        // its keyring.
        s.keyringId = keyring_id_from_file_name(path);
        std::optional<RingLeaseFile> f;
        try {
            f = read_ring_lease_file(path);
        } catch (const CliError& e) {
            if (e.for_lack_of_resources()) throw;
        }
        // `f` is empty after a caught read error or when the read found nothing. Either way the
        // entry is kept as "invalid" and the loop goes on to the other keyrings.
        if (!f || other_token(session, f->tokenFingerprint)) {
            s.state = "invalid";
            out.push_back(std::move(s));
            continue;
        }
        set_time_state(s.state, s.leaseExpiresInSeconds, f->retired, f->expiresAt);
        s.keyringLabel = f->keyringLabel;
        s.teamId = f->teamId;
        s.teamName = f->teamName;
        s.leaseId = f->leaseId;
        s.expiresAt = f->expiresAt;
        s.currentGenerationId = f->currentGenerationId;
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace qvl
