/*
 * Finds out whether leases still hold by combining the local state with the service's answers. One
 * request is sorted into live, ended or failed, then wrapped in a time limit, then run for each
 * lease in a task set. Both functions that combine several answers rank them alike: an ended lease
 * outranks a failure, and only a round with neither is live. Two session helpers, for refreshing
 * the profile and for MCP calls, stand apart from this.
 */
#include "lease/liveness.hpp"

#include <exception>
#include <new>
#include <utility>

#include "api/endpoints.hpp"
#include "api/wire.hpp"
#include "error/api_error.hpp"
#include "platform/task_set.hpp"

namespace qvl {

namespace {

using Clock = std::chrono::steady_clock;

// A check that has not reported this long after its own limit was lost.
constexpr std::chrono::milliseconds kLostTaskGrace{2000};

CliError older_service_error() {
    return CliError::general("The server does not offer lease status checks; it is older than this qvl.");
}

// The service's expiry must be there, once, as a string; its value is not used.
api::Parsed<bool> read_lease_liveness(const api::json& v) {
    // An empty record is enough, because only the shape of the answer is checked and nothing is
    // stored.
    struct Liveness {};
    return api::read_wire([&] {
        api::read_record<Liveness>(v, {"LeaseLiveness", true, true},
                                   {{"expiresAt", true, [](Liveness&, const api::json& x) { api::expect_string(x); }}});
        return true;
    });
}

// A check that ended with an exception: a thread that could not start or
// memory it was refused are told as such, not as a check that was lost.
CliError check_failure(const std::exception_ptr& e) {
    // Rethrowing is the way to sort an `exception_ptr` by type. A `CliError` keeps its own
    // message; an unknown exception falls through to the general one below.
    try {
        std::rethrow_exception(e);
    } catch (const CliError& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return CliError::out_of_memory("checking the lease");
    } catch (...) {
    }
    return lost_check_error();
}

}  // namespace

namespace {

// Of several failures, the first is told, unless a later one is a shortage:
// a shortage is never told as another cause.
void keep_failure(std::optional<CliError>& kept, CliError e) {
    // A timeout followed by a shortage of memory ends as the shortage; a second shortage does not
    // replace the first.
    if (!kept || (e.for_lack_of_memory() && !kept->for_lack_of_memory())) kept = std::move(e);
}

}  // namespace

CliError lost_check_error() { return CliError::general("Cannot complete lease status checks."); }

LeaseEnded ended_while_running() { return {locked_error("An unlock lease ended while the program was running.")}; }

LeaseCheck ask_lease_status(LeaseKind kind, const std::string& leaseId, const api::ApiClient& client,
                            const CancelToken& cancel) {
    const api::Endpoint endpoint =
        kind == LeaseKind::Personal ? api::Endpoint::LeaseStatus : api::Endpoint::RingLeaseStatus;
    api::ApiResult result;
    try {
        result = api::api_request(client, api::endpoint_request(endpoint, {leaseId}), cancel);
    } catch (const CliError& e) {
        // A request that throws says nothing about the lease, so it counts as a failure and not as
        // an end.
        return LeaseFailed{e};
    }
    if (auto* failure = std::get_if<api::ApiFailure>(&result)) {
        CliError e = map_api_error(failure->status, failure->body);
        // The code decides first: a 403 of an older service is not an ended lease.
        if (e.code == "cli_route_denied") return LeaseFailed{older_service_error()};
        if (failure->status == 401 || failure->status == 403 || failure->status == 410) return LeaseEnded{std::move(e)};
        if (failure->status == 404) return LeaseFailed{older_service_error()};
        return LeaseFailed{std::move(e)};
    }
    auto read = read_lease_liveness(std::get<api::json>(result));
    // A success status with an unexpected body does not prove the lease alive, so it is a failure
    // too.
    if (!read) return LeaseFailed{api::unexpected_response_error(read.error())};
    return LeaseLive{};
}

LeaseCheck check_lease_status(LeaseKind kind, std::string leaseId, api::ApiClient client, const CancelToken& cancel,
                              std::chrono::milliseconds limit) {
    auto check = rt::call_with_time_limit(
        limit,
        [kind, leaseId = std::move(leaseId), client = std::move(client)](const CancelToken& token) {
            return ask_lease_status(kind, leaseId, client, token);
        },
        cancel);
    if (!check) return LeaseFailed{CliError::general("Lease status check timed out.")};
    return std::move(*check);
}

LeaseCheck check_leases_live(const LeaseWatch& watch, const api::ApiClient& client, const CancelToken& cancel,
                             std::chrono::milliseconds limit) {
    // The local state is looked at first, so a lease that is already over costs no request.
    if (!leases_locally_live(watch)) return ended_while_running();
    if (watch.leases.empty()) return LeaseLive{};

    std::optional<CliError> first_failure;
    {
        // The set lives in its own block, so it is gone before the local state is looked at again.
        rt::TaskSet<LeaseCheck> set;
        for (const auto& lease : watch.leases) {
            set.spawn([kind = lease.kind, id = lease.leaseId, client, limit](const CancelToken& token) {
                return check_lease_status(kind, id, client, token, limit);
            });
        }
        // One deadline serves the whole round because the checks run side by side. With the
        // default limit it is 10000 + 2000 ms, about 12 seconds after the tasks were started.
        const auto deadline = Clock::now() + limit + kLostTaskGrace;
        while (set.pending()) {
            auto done = set.next(cancel, deadline);
            if (!done) {
                // Whatever is still pending at the deadline is given up together, and a failure
                // already kept is the more precise one to tell.
                if (!first_failure) first_failure = lost_check_error();
                break;
            }
            auto* check = std::get_if<LeaseCheck>(&done->outcome);
            if (check == nullptr) {
                if (!first_failure) first_failure = check_failure(std::get<std::exception_ptr>(done->outcome));
                continue;
            }
            if (auto* ended = std::get_if<LeaseEnded>(check)) return std::move(*ended);
            if (auto* failed = std::get_if<LeaseFailed>(check)) keep_failure(first_failure, std::move(failed->error));
        }
    }
    // The checks may have taken up to the whole limit.
    if (!leases_locally_live(watch)) return ended_while_running();
    if (first_failure) return LeaseFailed{std::move(*first_failure)};
    return LeaseLive{};
}

// Here "first" means the order of `answers`, not the order in which the checks finished. A lost
// answer counts as a failure only when none was kept before it, and does not stop the search for
// an ended lease further on.
LeaseCheck lease_round_verdict(const LeaseWatch& watch, std::vector<std::optional<LeaseCheck>> answers) {
    std::optional<CliError> first_failure;
    for (auto& a : answers) {
        if (!a) {
            if (!first_failure) first_failure = lost_check_error();
            continue;
        }
        if (auto* ended = std::get_if<LeaseEnded>(&*a)) return std::move(*ended);
        if (auto* failed = std::get_if<LeaseFailed>(&*a)) keep_failure(first_failure, std::move(failed->error));
    }
    // Looked at after the answers, so that a lease which ended locally is reported as ended even
    // if its check merely failed.
    if (!leases_locally_live(watch)) return ended_while_running();
    if (first_failure) return LeaseFailed{std::move(*first_failure)};
    return LeaseLive{};
}

Profile fetch_whoami(SessionContext& session, const api::ApiClient& client, const CancelToken& cancel) {
    // `old` must be read before `session.profile` is assigned, as it may refer to that same
    // profile.
    const Profile& old = session.require_profile();
    api::Whoami w = api::get_whoami(client, cancel);
    Profile p;
    p.server = old.server;
    p.token = old.token;
    p.userId = std::move(w.user.id);
    p.email = std::move(w.user.email);
    p.tokenId = std::move(w.token.id);
    p.scope = std::move(w.token.scope);
    p.teamIds = std::move(w.token.teamIds);
    p.expiresAt = std::move(w.token.expiresAt);
    // Assigned last, so an exception from the request leaves the session as it was.
    session.profile = p;
    return p;
}

SessionContext resolve_mcp_session(const std::filesystem::path& configDir, const std::optional<std::string>& profile) {
    return resolve_session(configDir, profile);
}

}  // namespace qvl
