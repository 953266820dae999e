/*
 * Checks whether a profile is ready for use and lists a next step for each failed check. The token
 * status comes first and feeds the version and sign-in checks; the checks that query the service
 * run only with a valid token. Results collect in DoctorChecks in the order they ran, and the
 * first failure supplies the command's error. Printing waits until the checks are over, so an
 * exception on the way leaves no partial list.
 */
#include "commands/doctor.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "api/teams.hpp"
#include "auth/token_status.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "error/report.hpp"
#include "platform/signals.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

// A failed check does not stop the run. Later failures are listed too, but first_error keeps the
// earliest one, so the order of the add calls decides which error the command ends with.
struct DoctorChecks {
    nlohmann::json list = nlohmann::json::array();
    std::optional<CliError> first_error;

    void add(std::string_view name, bool ok, std::string_view next_step, CliError error) {
        // A passed check gets a null nextStep, for example
        // {"check":"scope","nextStep":null,"ok":true}. The text printer relies on this to leave
        // out the advice.
        list.push_back({{"check", name}, {"nextStep", ok ? nlohmann::json() : nlohmann::json(next_step)}, {"ok", ok}});
        if (!ok && !first_error) first_error = std::move(error);
    }
};

// A report without an API version fails as well, even when no upgrade is demanded.
bool version_ok(const StatusReport& r) { return r.apiVersion.has_value() && !r.upgradeRequired; }

CliError sign_in_error(const StatusReport& r) {
    // tokenValid has three states. Unset while logged in means that validity could not be
    // determined, which points to connectivity; a definite false falls through to the sign-in
    // error.
    if (r.loggedIn && !r.tokenValid) return CliError::general("The server could not verify sign-in; check connectivity.");
    return auth_required_error("Sign-in could not be verified.");
}

bool write_scope(const StatusReport& r) {
    // An absent token, one that is not an object, or a scope that is not a string all count as no
    // write access. The comparison is exact, so "read write" would not pass.
    if (!r.token || !r.token->is_object()) return false;
    const auto it = r.token->find("scope");
    return it != r.token->end() && it->is_string() && it->get<std::string>() == "write";
}

// Judged by the local lease states only; the service is not asked.
bool something_unlocked(const StatusReport& r, const std::vector<api::Team>& teams,
                        const std::optional<api::Team>& named) {
    // The main lease counts whatever team was named; the team conditions below apply to ring
    // leases only.
    if (r.lease.state == "unlocked") return true;
    return std::any_of(r.ringLeases.begin(), r.ringLeases.end(), [&](const RingLeaseStatus& ring) {
        // A ring lease counts if it is unlocked, names a team, matches the requested team if there
        // is one, and belongs to a fetched team. With team "t1" requested, an unlocked ring for
        // "t2" is passed over.
        if (ring.state != "unlocked" || !ring.teamId) return false;
        if (named && *ring.teamId != named->id) return false;
        return std::any_of(teams.begin(), teams.end(), [&](const api::Team& t) { return t.id == *ring.teamId; });
    });
}

void run_service_checks(const SessionContext& session, const cli::Doctor& args, const StatusReport& report,
                        DoctorChecks& checks, const CancelToken& cancel) {
    const api::ApiClient client = api_client_for_session(session);
    const std::vector<api::Team> teams = api::fetch_teams(client, cancel);
    std::optional<api::Team> named;
    if (args.team) named = api::resolve_team(teams, *args.team);
    checks.add("teamAccess", named.has_value() || !teams.empty(), "Sign in again and select the team this device needs.",
               access_error("access_denied", "No team is available to this device."));

    const api::IdentityResponse identity = api::get_identity(client, cancel);
    checks.add("identity", identity.identity.has_value(), "Set up your vault identity in Account Security.",
               CliError::general("Vault identity is not enrolled."));
    // Without --write this passes whatever the token's scope is, so a read-only sign-in is a
    // problem only when write access was asked for.
    checks.add("scope", !args.write || write_scope(report),
               "Run qvl login --scope write in your own terminal and approve write access.",
               access_error("access_denied", "This task needs write access."));
    checks.add("unlock", something_unlocked(report, teams, named),
               "Run qvl unlock --browser in your own terminal; metadata remains readable while locked.",
               locked_error("Unlock is required for secret operations."));
}

// The checks, then the first failed one's error, which they reported.
void print_checks(const StatusReport& report, DoctorChecks& checks, bool json) {
    if (json) {
        print_json_outcome(nlohmann::json{{"checks", checks.list},
                                          {"checksPassed", !checks.first_error.has_value()},
                                          {"cliVersion", report.cliVersion},
                                          {"leaseValidation", "localMetadata"},
                                          {"profile", report.profile},
                                          {"server", report.server ? nlohmann::json(*report.server) : nlohmann::json()}},
                           std::move(checks.first_error));
        return;
    }
    for (const auto& c : checks.list) {
        // A failed check reads like "ACTION unlock: Run qvl unlock ...", a passed one like "OK
        // unlock".
        std::string line = (c["ok"].get<bool>() ? "OK " : "ACTION ") + c["check"].get<std::string>();
        if (c["nextStep"].is_string()) line += ": " + c["nextStep"].get<std::string>();
        print_out_line(line);
    }
    if (checks.first_error) throw std::move(*checks.first_error).mark_reported();
}

}  // namespace

void run_doctor_command(const cli::Doctor& args, const std::optional<std::string>& profile, bool json) {
    const SessionContext session = load_session(profile);
    CancelToken interrupt;
    StatusReport report;
    DoctorChecks checks;
    {
        // The scope spans the status and service calls, which share this token, and ends before
        // anything is printed.
        platform::InterruptScope scope(interrupt);
        report = check_token_status(session, interrupt);
        // A check cut short would read as a sign-in problem; say what happened instead.
        if (interrupt.cancelled()) throw interrupted_error(interrupt.signal(), "Doctor interrupted.");
        // So would a check that memory or descriptors ran short for.
        if (report.shortage) throw std::move(*report.shortage);
        // Without a sign-in the version entry is left out, so the sign-in failure becomes the
        // first error.
        if (report.loggedIn) {
            checks.add("version", version_ok(report),
                       "Check server connectivity and its required CLI version; install an upgrade from /download if needed.",
                       CliError::general("Upgrade qvl before continuing."));
        }
        // Unknown validity counts as invalid here, which also skips the service checks; the list
        // then holds at most the version and signIn entries.
        const bool valid = report.tokenValid.value_or(false);
        checks.add("signIn", valid, "Run qvl login in your own terminal; check connectivity if the token could not be verified.",
                   sign_in_error(report));
        if (valid) run_service_checks(session, args, report, checks, interrupt);
    }
    print_checks(report, checks, json);
}

}  // namespace qvl
