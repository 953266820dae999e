// lock: the `qvl lock` operation for an agent, with what it must tell the
// person when something could not be revoked or deleted.
#include <string>
#include <vector>

#include "config/session.hpp"
#include "lease/lock.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tools.hpp"

namespace qvl::mcp {

namespace {

constexpr std::string_view kLeaseNotRevoked =
    "The lease was deleted locally but the server could not revoke it; tell the user it stays valid on the server "
    "until it expires, and that they can revoke the CLI token in Account Security.";
constexpr std::string_view kRingLeaseNotRevoked =
    "A team vault key lease was deleted locally but the server could not revoke it (see ringLeases); tell the user "
    "it stays valid on the server until it expires, and that they can revoke the CLI token in Account Security.";
constexpr std::string_view kFilesLeft =
    "Some local files could not be deleted (see leaseFileError and exportWipeFailures); tell the user the listed "
    "paths may still hold key material or decrypted plaintext and must be removed by hand.";
constexpr std::string_view kShortOfMemory =
    "The system ran out of memory while the local files were cleaned up; that is what left the problems above.";
// The epoch is not a file holding keys: what its failure means is that an
// unlock still waiting elsewhere may save its lease after this lock.
constexpr std::string_view kEpochNotAdvanced =
    "The lock could not be recorded (see lockEpochError); tell the user that an unlock still waiting in another qvl "
    "process may save its lease, and to run `qvl lock` again once it finishes.";

std::vector<std::string_view> warnings(const LockReport& r) {
    std::vector<std::string_view> out;
    if (r.hadLease && !r.serverRevoked) out.push_back(kLeaseNotRevoked);
    for (const auto& ring : r.ringLeases) {
        if (!ring.serverRevoked) {
            out.push_back(kRingLeaseNotRevoked);
            break;
        }
    }
    if (r.leaseFileError || !r.exportWipeFailures.empty() || !r.ringLeaseFileErrors.empty()) {
        out.push_back(kFilesLeft);
    }
    if (r.lockEpochError) out.push_back(kEpochNotAdvanced);
    if (r.shortOfMemory) out.push_back(kShortOfMemory);
    return out;
}

}  // namespace

json tool_lock(const McpServer& server, const CancelToken&) {
    const SessionContext session = resolve_mcp_session(server);
    const LockReport report = lock_vault(session, kLockDeadline, CancelToken::none(), call_warnings());
    json out = lock_report_json<json>(report);
    std::string warning;
    for (auto w : warnings(report)) {
        if (!warning.empty()) warning += ' ';
        warning += w;
    }
    if (!warning.empty()) out["warning"] = std::move(warning);
    return out;
}

}  // namespace qvl::mcp
