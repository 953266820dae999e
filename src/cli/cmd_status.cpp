#include "auth/token_status.hpp"
#include "cli/cmd_lock.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "workflow/status.hpp"

namespace qvl {

void run_status_command(const std::optional<std::string>& profile, bool json) {
    SessionContext session = load_session(profile);
    StatusReport report = check_token_status(session);
    if (json) print_status_json(report);
    else print_status_text(report);
    if (report.loggedIn) return;
    CliError e = auth_required_error("You are not logged in.");
    if (json) e.reported = true;
    throw e;
}

}  // namespace qvl
