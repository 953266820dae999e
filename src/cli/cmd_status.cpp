#include "auth/token_status.hpp"
#include "cli/cmd_lock.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "platform/signals.hpp"
#include "workflow/status.hpp"

namespace qvl {

void run_status_command(const std::optional<std::string>& profile, bool json) {
    SessionContext session = load_session(profile);
    CancelToken interrupt;
    StatusReport report;
    {
        platform::InterruptScope scope(interrupt);
        report = check_token_status(session, interrupt);
    }
    // A check cut short would be reported as a token problem; say what happened instead.
    if (interrupt.cancelled()) throw interrupted_error(interrupt.signal(), "Status check interrupted.");
    if (json) print_status_json(report);
    else print_status_text(report);
    if (report.loggedIn) return;
    CliError e = auth_required_error("You are not logged in.");
    if (json) e.reported = true;
    throw e;
}

}  // namespace qvl
