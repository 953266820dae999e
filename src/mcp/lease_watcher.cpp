#include "mcp/lease_watcher.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "api/client.hpp"
#include "config/gate.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "exports/wipe.hpp"
#include "lease_files/lease_file.hpp"
#include "platform/blocking_pool.hpp"
#include "lease_files/ring_lease_file.hpp"
#include "text/output.hpp"

namespace qvl::mcp {

namespace {

// The watcher's own stderr lines hold no outside text beyond file paths and
// system messages, and are written whole.
void say(const std::string& line) { print_err_line(line); }

bool same_login(const SessionContext& s, const std::string& profile, const WatchedLease& lease) {
    if (!s.profile || s.profileName != profile) return false;
    const Profile& p = *s.profile;
    return p.server == lease.server && (p.userId.empty() || p.userId == lease.userId) &&
           lease.tokenMatches(p.token.view());
}

// Runs `wipe` holding both of the profile's lease lock files; skips the lease
// when another holder has either. Gives what `wipe` gives, 0 when skipped.
template <class F>
unsigned with_lease_locks(const std::filesystem::path& dir, const std::string& profile, F wipe) {
    std::optional<LeaseGate> gate;
    try {
        gate = try_lock_lease_now(dir, profile);
    } catch (const CliError&) {
        return 0;  // the lock files cannot be opened now: tried again next round
    }
    if (!gate) return 0;
    return wipe();
}

// One lease of a check round: asked about unless handled; when ended, its
// file is retired (410 only) and its exports wiped under both lock files.
template <class Retire>
unsigned check_and_wipe(const std::filesystem::path& dir, const std::string& profile, const WatchedLease& lease,
                        HandledLeases& handled, const CancelToken& cancel, Retire retire) {
    if (handled.contains(lease.leaseId) || cancel.cancelled()) return 0;
    const LeaseCheckOutcome outcome = watcher_lease_status(dir, profile, lease, cancel);
    if (outcome == LeaseCheckOutcome::Keep) return 0;
    return with_lease_locks(dir, profile, [&] {
        if (outcome == LeaseCheckOutcome::Gone) {
            try {
                retire();
            } catch (const CliError&) {
                // the exports go all the same; reconciliation retires the file later
            }
        }
        return wipe_ended_lease_exports(dir, profile, lease.leaseId, handled);
    });
}

void watch(const std::filesystem::path& dir, const CancelToken& stop) {
    HandledLeases handled;
    std::optional<std::chrono::steady_clock::time_point> last_check;
    watch_rounds(
        stop, [&dir] { return watcher_pause(exports::next_export_lease_expiry(dir)); },
        [&] {
            unsigned wiped = exports::reconcile_exports(dir);
            const auto now = std::chrono::steady_clock::now();
            if (!last_check || now - *last_check >= kWatchInterval) {
                last_check = now;
                wiped += check_export_leases(dir, handled, stop);
            }
            if (wiped > 0)
                say("qvl mcp: wiped " + std::to_string(wiped) + " export director(ies) of expired or retired leases");
        });
}

}  // namespace

void watch_rounds(const CancelToken& stop, const std::function<std::chrono::seconds()>& next_pause,
                  const std::function<void()>& pass) {
    // An unexpected failure must not end the wiping of exports for good.
    std::set<std::string> reported;
    auto report = [&reported](std::string text) {
        if (reported.insert(text).second) say("qvl mcp: the lease watcher failed: " + text);
    };
    auto guarded = [&report](const auto& step) {
        try {
            step();
        } catch (const CliError& e) {
            report(e.message);
        } catch (const std::exception& e) {
            report(failure_text(e));
        } catch (...) {
            report("an unknown error");
        }
    };
    for (;;) {
        std::chrono::seconds pause = kWatchInterval;
        guarded([&] { pause = next_pause(); });
        if (stop.wait_for(pause)) return;
        guarded(pass);
    }
}

std::chrono::seconds watcher_pause(std::optional<std::uint64_t> next) {
    if (!next || *next >= static_cast<std::uint64_t>(kWatchInterval.count())) return kWatchInterval;
    return std::chrono::seconds(*next + 1);
}

LeaseCheckOutcome watcher_lease_status(const std::filesystem::path& dir, const std::string& profile,
                                       const WatchedLease& lease, const CancelToken& cancel) {
    try {
        // A QVL_TOKEN profile is checked only when this environment's
        // credentials resolve to that same name.
        std::optional<std::string> name;
        if (!profile.starts_with("~")) name = profile;
        const SessionContext session = resolve_session(dir, name);
        if (!same_login(session, profile, lease)) return LeaseCheckOutcome::Keep;
        const api::ApiClient client = api_client_for_session(session);
        api::ApiResult r = api::api_request(client, api::endpoint_request(lease.status, {lease.leaseId}), cancel);
        if (auto* f = std::get_if<api::ApiFailure>(&r)) {
            if (f->status == 410) return LeaseCheckOutcome::Gone;
            if (f->status == 401) return LeaseCheckOutcome::TokenRejected;
        }
    } catch (const CliError&) {
        // unresolvable session, no client, network failure: ask again next round
    }
    return LeaseCheckOutcome::Keep;
}

unsigned wipe_ended_lease_exports(const std::filesystem::path& dir, const std::string& profile,
                                  const std::string& leaseId, HandledLeases& handled) {
    exports::ExportWipeReport report = exports::wipe_lease_exports(dir, profile, leaseId);
    for (const auto& f : report.failures) say("qvl mcp: could not wipe an export of a revoked lease: " + f);
    if (report.failures.empty()) handled.insert(leaseId);
    return report.wiped;
}

unsigned check_export_leases(const std::filesystem::path& dir, HandledLeases& handled, const CancelToken& cancel) {
    unsigned wiped = 0;
    for (const auto& [profile, file] : exports::export_owning_leases(dir)) {
        const WatchedLease lease{api::Endpoint::LeaseStatus, file.leaseId, file.server, file.userId,
                                 [&file](std::string_view token) { return file.token_matches(token); }};
        wiped += check_and_wipe(dir, profile, lease, handled, cancel, [&] {
            (void)retire_lease_file(lease_file_path_for(dir, profile), file.leaseId);
        });
    }
    for (const auto& [profile, path, file] : exports::export_owning_ring_leases(dir)) {
        const WatchedLease lease{api::Endpoint::RingLeaseStatus, file.leaseId, file.server, file.userId,
                                 [&file](std::string_view token) { return file.token_matches(token); }};
        wiped += check_and_wipe(dir, profile, lease, handled, cancel,
                                [&] { (void)retire_ring_lease_file(path, file.leaseId); });
    }
    return wiped;
}

LeaseWatcher::LeaseWatcher(std::filesystem::path config_dir) {
    rt::Task task([dir = std::move(config_dir), stop = stop_] { watch(dir, stop); });
    try {
        rt::blocking_pool().post_now(task);
    } catch (const CliError& e) {
        // Short of threads: the watcher takes the first one that is free,
        // and the user learns that exports are not watched until then.
        say("qvl mcp: the lease watcher waits for a thread: " + e.message);
        rt::blocking_pool().post(std::move(task));
    }
}

}  // namespace qvl::mcp
