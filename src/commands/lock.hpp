#pragma once
// The bodies of `lock` and `logout`, and the pieces of the lock
// report that logout prints too. The bodies are synchronous: the runner runs
// them on the blocking pool. Each listens for Ctrl-C/Ctrl-Break only while it
// waits on the service or a gate; an interrupt stops the waits, never the
// local file steps between them.
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "lease/lock.hpp"
#include "platform/cancel.hpp"

namespace qvl {

void run_lock_command(const std::optional<std::string>& profile, bool json);
void run_logout_command(const std::optional<std::string>& profile, bool json);

// Prints the report; the problems come back as one error (with --json the
// document, which names them, is its report). When `interrupt` was cancelled
// that error is an interrupted one.
void print_lock_report(bool json, const LockReport& report, const CancelToken& interrupt = CancelToken::none());
// The leases a lock could not revoke on the server, each saying that it
// stays valid there, in their reporting order.
std::vector<std::string> revocation_failure_lines(const LockReport& report);
// The local clean-up problems of a lock, in their reporting order.
std::vector<std::string> cleanup_failure_lines(const LockReport& report);
// The problems joined with single spaces as one "error", or as an
// interrupted error when `interrupt` was cancelled (the interrupt is what
// left them); none without problems. When a shortage caused one, the error
// is a shortage that names them.
std::optional<CliError> problems_error(const std::vector<std::string>& problems,
                                       const CancelToken& interrupt = CancelToken::none(),
                                       bool short_of_memory = false);

}  // namespace qvl
