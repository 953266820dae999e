#include "auth/unlock_leases.hpp"

#include <chrono>

#include "api/endpoints.hpp"
#include "cli/output.hpp"
#include "config/config.hpp"
#include "fsx/fsx.hpp"
#include "gate/gate.hpp"
#include "lease/export_wipe.hpp"
#include "lock_epoch/lock_epoch.hpp"
#include "relay/browser_unlock.hpp"

namespace qvl::auth {

namespace {

// DELETE of one lease; 401 and 410 count as done.
RevokeOutcome delete_lease(const api::ApiClient& client, const char* collection, const std::string& id,
                           const CancelToken& cancel) {
    try {
        api::api_delete(client, {"cli", collection, id}, cancel);
        return {true, std::nullopt};
    } catch (const CliError& e) {
        if (e.status && (*e.status == 401 || *e.status == 410)) return {true, std::nullopt};
        return {false, e.message};
    }
}

RevokeOutcome delete_within_limit(const api::ApiClient& client, const char* collection, const std::string& id) {
    relay::TimeLimit limit(relay::kCancelLimit);
    RevokeOutcome r = delete_lease(client, collection, id, limit.token());
    if (!r.revoked && limit.expired()) r.reason = "no answer within " + std::to_string(relay::kCancelLimit.count()) + " s";
    return r;
}

CliError orphan(CliError error, const RevokeOutcome& r, const char* what, const std::string& id,
                const std::string& expiresAt) {
    if (r.revoked) return error;
    error.message += " The new " + std::string(what) + " " + clip_text(id, kClipDefault) + " could not be revoked (" +
                     clip_text(r.reason.value_or("unknown error"), kClipDefault) +
                     "); no local copy of it exists, and it expires at " + clip_text(expiresAt, kClipDefault) + ".";
    return error;
}

bool ascii_iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

Profile fetch_whoami(const SessionContext& session, const api::ApiClient& client) {
    Profile p = session.require_profile();
    api::Whoami w = api::get_whoami(client);
    p.userId = w.user.id;
    p.email = w.user.email;
    p.tokenId = w.token.id;
    p.scope = w.token.scope;
    p.teamIds = w.token.teamIds;
    p.expiresAt = w.token.expiresAt;
    return p;
}

std::vector<api::Team> fetch_teams(const api::ApiClient& client) {
    api::ApiRequest req = api::endpoint_request(api::Endpoint::Teams);
    return api::read_or_unexpected(api::read_team_list(api::expect_success(api::api_request(client, req))));
}

api::Team resolve_team(const std::vector<api::Team>& teams, const std::string& text) {
    std::vector<const api::Team*> found;
    for (const auto& t : teams)
        if (t.id == text || (t.slug && ascii_iequal(*t.slug, text)) || ascii_iequal(t.name, text)) found.push_back(&t);
    if (found.size() == 1) return *found[0];
    // The command line may carry anything; quote it like the TTL.
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    if (found.empty())
        throw CliError::usage("No team matches " + quoted + " among the teams this token can access. Run `qvl teams`.");
    std::string list;
    for (const auto* t : found) {
        if (!list.empty()) list += ", ";
        list += clip_text(t->name, kClipLabel) + " (" + clip_text(t->id, kClipLabel) + ")";
    }
    throw CliError::usage(quoted + " matches several teams: " + list + ". Use the team id.");
}

StoredUnlock store_unlock_lease(const SessionContext& session, const LeaseFile& file, std::uint64_t epoch,
                                const CancelToken& cancel) {
    LeaseGate gate = acquire_lease_gate(session.configDir, session.profileName, kGateDeadline, cancel);
    check_lock_epoch_unchanged(session.configDir, session.profileName, epoch);
    const auto path = lease_file_path(session);
    StoredUnlock out;
    out.previous = read_lease_summary(path);
    fsx::ensure_dir(session.configDir);
    write_lease_file(path, file);
    std::vector<std::string> kept{file.leaseId};
    for (auto& id : live_ring_lease_ids(session.configDir, session.profileName)) kept.push_back(std::move(id));
    out.exportWipeFailures = lease_exports::wipe_exports_except(
        session, kept, out.previous ? std::optional<std::string>(out.previous->leaseId) : std::nullopt);
    return out;
}

StoredRing store_ring_lease(const SessionContext& session, const RingLeaseFile& file, std::uint64_t epoch,
                            const CancelToken& cancel) {
    LeaseGate gate = acquire_lease_gate(session.configDir, session.profileName, kGateDeadline, cancel);
    check_lock_epoch_unchanged(session.configDir, session.profileName, epoch);
    auto path = ring_lease_path(session.configDir, session.profileName, file.keyringId);
    if (!path) throw CliError::general("The server returned a malformed keyring id.");
    StoredRing out;
    if (auto lenient = read_ring_lease_summary(*path)) {
        RingLeaseSummary prev;
        prev.leaseId = lenient->leaseId;
        prev.tokenFingerprint = lenient->tokenFingerprint;
        prev.keyringId = file.keyringId;
        prev.keyringLabel = file.keyringLabel;
        try {
            if (auto strict = read_ring_lease_file(*path)) prev.retired = strict->retired;
        } catch (const CliError&) {
        }
        out.previous = std::move(prev);
    }
    write_ring_lease_file(session.configDir, session.profileName, file);
    if (out.previous && out.previous->leaseId != file.leaseId)
        out.exportWipeFailures = lease_exports::wipe_lease_exports(session, out.previous->leaseId);
    return out;
}

RevokeOutcome revoke_lease(const api::ApiClient& client, const LeaseSummary& previous, std::string_view token,
                           const CancelToken& cancel) {
    if (previous.retired) return {true, std::nullopt};
    if (!previous.token_matches(token))
        return {false, "the lease was created by a different CLI token, which this one cannot revoke"};
    return delete_lease(client, "leases", previous.leaseId, cancel);
}

RevokeOutcome revoke_ring_lease(const api::ApiClient& client, const RingLeaseSummary& previous,
                                std::string_view token, const CancelToken& cancel) {
    if (previous.retired) return {true, std::nullopt};
    if (!previous.tokenFingerprint || *previous.tokenFingerprint != token_fingerprint(token))
        return {false, "the keyring lease was created by a different CLI token, which this one cannot revoke"};
    return delete_lease(client, "ring-leases", previous.leaseId, cancel);
}

CliError revoke_new_lease(CliError error, const api::ApiClient& client, const api::LeaseCreated& created) {
    return orphan(std::move(error), delete_within_limit(client, "leases", created.leaseId), "lease", created.leaseId,
                  created.expiresAt);
}

CliError revoke_new_ring_lease(CliError error, const api::ApiClient& client, const api::RingLeaseCreated& created) {
    // A malformed id is not sent to the service.
    RevokeOutcome r = is_lease_id(created.id) ? delete_within_limit(client, "ring-leases", created.id)
                                              : RevokeOutcome{false, std::string("the lease id is malformed")};
    return orphan(std::move(error), r, "keyring lease", created.id, created.expiresAt);
}

}  // namespace qvl::auth
