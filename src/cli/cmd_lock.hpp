#pragma once
// The bodies of `lock`, `logout` and `status`, and the pieces of the lock
// report that logout prints too. The bodies are synchronous: the runner runs
// them on the blocking pool.
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "lease/lock.hpp"

namespace qvl {

void run_lock_command(const std::optional<std::string>& profile, bool json);
void run_logout_command(const std::optional<std::string>& profile, bool json);
void run_status_command(const std::optional<std::string>& profile, bool json);

// Prints the report; the problems come back as one error (already reported
// in JSON mode, where the record names them).
void print_lock_report(bool json, const LockReport& report);
// "\"{label}\"" (clipped to 64) or "keyring {id}".
std::string keyring_display_name(const RingLeaseRevocation& ring);
// The local clean-up problems of a lock, in their reporting order.
std::vector<std::string> cleanup_failure_lines(const LockReport& report);
// The problems joined with single spaces as one "error"; reported already in JSON mode.
CliError problems_error(const std::vector<std::string>& problems, bool json);

}  // namespace qvl
