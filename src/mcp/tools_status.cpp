// qvl_status: what is signed in and unlocked, and what to ask of the user next.
#include <optional>
#include <string>

#include "auth/token_status.hpp"
#include "config/session.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tools.hpp"

namespace qvl::mcp {

namespace {

// Turns one token check into a status report with advice for the agent. The check's result is
// reduced to one word for the token and one for the lease, and the next step is chosen from those
// words, so their spelling must agree between the functions that produce and compare them. The
// token is judged before the lease. A shortage ends the call before either word is made. The other
// tools' sessions are resolved here too.
constexpr std::string_view kUnverifiedStep =
    "The Quorvel server could not confirm the CLI token right now (see tokenError); the token may still be valid. "
    "Retry qvl_status in a moment and tell the user if the server stays unreachable. Do not ask them to log in "
    "again for this.";
constexpr std::string_view kUpgradeStep =
    "This qvl is older than the Quorvel server accepts. Ask the user to install the latest qvl release and restart "
    "the agent. Their login is still valid; do not ask them to log in again.";
// Used when the main lease is not unlocked but some team key is. It says "may" because an unlocked
// key says nothing about which assets it covers.
constexpr std::string_view kKeyringsStep =
    "Team vault keys are unlocked. Authorized assets covered by those keys may already be readable. Other assets may "
    "require the user to unlock their personal vault or the relevant team vault key.";

json text_or_null(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

// A member of the report's token object, or null.
json token_member(const StatusReport& r, const char* key) {
    // Null stands for three cases alike: no token, a token that is not an object, and an object
    // without this key.
    if (!r.token || !r.token->is_object()) return nullptr;
    auto it = r.token->find(key);
    return it == r.token->end() ? json(nullptr) : *it;
}

std::string token_status(const SessionContext& session, const StatusReport& r) {
    // The order decides. A needed upgrade is tested before validity, so it wins even when the
    // token is reported valid. Only the code auth_required makes a token rejected; any other
    // failure leaves it unverified, so that a server out of reach does not send the user to log in
    // again.
    if (!session.profile) return "missing";
    if (r.upgradeRequired || r.tokenErrorCode == "cli_upgrade_required") return "upgrade_required";
    if (r.tokenValid == true) return "valid";
    if (r.tokenErrorCode == "auth_required") return "rejected";
    return "unverified";
}

// The unlock lease's state, except that a raw lease whose session string
// this server's environment does not hold is of no use to it.
std::string lease_word(const LeaseStatus& lease) {
    // A raw lease without an id counts as unavailable too, since there is nothing to compare with
    // the environment. A lease that is not raw, or not unlocked, keeps its state as reported.
    if (lease.state == "unlocked" && lease.raw && (!lease.leaseId || !session_env_matches(*lease.leaseId))) {
        return "raw_session_unavailable";
    }
    return lease.state;
}

bool any_keyring_unlocked(const std::vector<RingLeaseStatus>& rings) {
    for (const auto& r : rings) {
        if (r.state == "unlocked") return true;
    }
    return false;
}

json next_step(const std::string& token, const std::string& lease, const StatusReport& r) {
    // Token trouble comes first, as unlocking does not mend it. Past the first three tests the
    // token can only be "valid", and the lease decides.
    if (token == "missing" || token == "rejected") return kLoginText;
    if (token == "unverified") return kUnverifiedStep;
    if (token == "upgrade_required") return kUpgradeStep;
    if (lease == "raw_session_unavailable") return kRawSessionText;
    // Null means that nothing needs to be asked of the user.
    if (lease == "unlocked") return nullptr;
    // Reached only when the main lease is not unlocked. One unlocked team key is enough to replace
    // the plain advice to unlock.
    if (any_keyring_unlocked(r.ringLeases)) return kKeyringsStep;
    return kUnlockText;
}

json ring_lease_json(const RingLeaseStatus& s) {
    return {{"currentGenerationId", text_or_null(s.currentGenerationId)},
            {"expiresAt", text_or_null(s.expiresAt)},
            {"keyringId", s.keyringId},
            {"keyringLabel", text_or_null(s.keyringLabel)},
            {"leaseExpiresInSeconds", s.leaseExpiresInSeconds},
            {"leaseId", text_or_null(s.leaseId)},
            {"state", s.state},
            {"teamId", text_or_null(s.teamId)},
            {"teamName", text_or_null(s.teamName)}};
}

}  // namespace

SessionContext resolve_mcp_session(const McpServer& server) { return resolve_session(server.configDir, server.profile); }

json tool_qvl_status(const McpServer& server, const CancelToken& cancel) {
    const SessionContext session = resolve_mcp_session(server);
    StatusReport r = check_token_status(session, cancel);
    // Told as the shortage it is, never as a server out of reach or a token in doubt.
    if (r.shortage) throw std::move(*r.shortage);
    const std::string token = token_status(session, r);
    const std::string lease = lease_word(r.lease);
    json rings = json::array();
    for (const auto& s : r.ringLeases) rings.push_back(ring_lease_json(s));
    // An unverified token or one that needs an upgrade still counts as logged in, in line with the
    // steps that forbid asking for a new login. With no profile, or with a rejected token,
    // loggedIn is false.
    return {{"allowReveal", server.allowReveal},
            {"allowWrite", server.allowWrite},
            {"cliVersion", r.cliVersion},
            {"lease", lease},
            {"leaseExpiresInSeconds", r.lease.leaseExpiresInSeconds},
            {"loggedIn", session.profile.has_value() && token != "rejected"},
            {"nextStep", next_step(token, lease, r)},
            {"ringLeases", std::move(rings)},
            {"scope", token_member(r, "scope")},
            {"server", text_or_null(r.server)},
            {"teams", token_member(r, "teamIds")},
            {"tokenError", text_or_null(r.tokenError)},
            {"tokenErrorCode", text_or_null(r.tokenErrorCode)},
            {"tokenStatus", token},
            {"upgradeRequired", r.upgradeRequired},
            {"user", r.user ? *r.user : json(nullptr)}};
}

}  // namespace qvl::mcp
