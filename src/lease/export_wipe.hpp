#pragma once
// The managed-export wipes that storing and removing leases run. The export
// directories themselves belong to the exports area; until it lands there is
// nothing to wipe, and these report no failure.
#include <optional>
#include <string>
#include <vector>

namespace qvl {

struct SessionContext;

namespace lease_exports {

// Failure messages, in the order met; empty when everything was wiped.
using WipeFailures = std::vector<std::string>;

// Wipes every export directory of the profile whose lease is not kept, then
// the previous lease's default export directory unless it is kept.
WipeFailures wipe_exports_except(const SessionContext& session, const std::vector<std::string>& kept,
                                 const std::optional<std::string>& previous);
// Wipes every export directory of one lease.
WipeFailures wipe_lease_exports(const SessionContext& session, const std::string& leaseId);

}  // namespace lease_exports
}  // namespace qvl
