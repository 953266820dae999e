#include "lease/removal.hpp"

#include "config/session.hpp"
#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "exports/wipe.hpp"
#include "ring_lease/ring_lease_file.hpp"

namespace qvl {

namespace {

std::string delete_by_hand(const std::filesystem::path& path, const CliError& e) {
    return fsx::display(path) + ": " + e.message + " (delete it by hand)";
}

}  // namespace

LocalLeaseRemoval remove_local_leases(const SessionContext& session) {
    LocalLeaseRemoval out;
    const auto lease_path = lease_file_path(session);
    out.lease = read_lease_summary(lease_path);
    try {
        fsx::remove_file_if_exists(lease_path);
    } catch (const CliError& e) {
        out.leaseFileError = delete_by_hand(lease_path, e);
    }

    std::vector<std::filesystem::path> ring_files;
    try {
        ring_files = scan_ring_lease_dir(session.configDir, session.profileName);
    } catch (const CliError& e) {
        out.ringLeaseFileErrors.push_back(e.message);
    }
    for (const auto& path : ring_files) {
        std::optional<RingLeaseFile> strict;
        try {
            strict = read_ring_lease_file(path);
        } catch (const CliError&) {
        }
        if (auto summary = read_ring_lease_summary(path)) {
            RingLeaseSummary s;
            s.leaseId = summary->leaseId;
            s.tokenFingerprint = summary->tokenFingerprint;
            s.keyringId = keyring_id_from_file_name(path);
            if (strict) {
                s.keyringLabel = strict->keyringLabel;
                s.retired = strict->retired;
            }
            out.ringLeases.push_back(std::move(s));
        }
        try {
            fsx::remove_file_if_exists(path);
        } catch (const CliError& e) {
            out.ringLeaseFileErrors.push_back(delete_by_hand(path, e));
        }
    }

    std::optional<std::string> previous;
    if (out.lease) previous = out.lease->leaseId;
    out.exportWipeFailures = exports::wipe_exports_except(session.configDir, session.profileName, {}, previous);
    for (const auto& ring : out.ringLeases) {
        auto report = exports::wipe_lease_exports(session.configDir, session.profileName, ring.leaseId);
        out.exportWipeFailures.insert(out.exportWipeFailures.end(), report.failures.begin(), report.failures.end());
    }
    return out;
}

}  // namespace qvl
