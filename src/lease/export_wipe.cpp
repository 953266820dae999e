#include "lease/export_wipe.hpp"

namespace qvl::lease_exports {

// SEAM (exports): forward to the exports area's wipe_exports_except and
// wipe_lease_exports once it exists, returning their failure lists.
WipeFailures wipe_exports_except(const SessionContext&, const std::vector<std::string>&,
                                 const std::optional<std::string>&) {
    return {};
}

WipeFailures wipe_lease_exports(const SessionContext&, const std::string&) { return {}; }

}  // namespace qvl::lease_exports
