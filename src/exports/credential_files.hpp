#pragma once
// The clean-up of the credential files that `run` writes as managed exports.
#include <filesystem>
#include <vector>

namespace qvl::exports {

// Deletes each file (a missing file counts as deleted); the paths that could
// not be deleted stay in the list, in order. Throws "Some temporary
// credential files could not be deleted. ..." when any stay; their export
// directory and record are left for the export wipes.
void remove_credential_files(std::vector<std::filesystem::path>& files);
// The same, with the failure turned into one warning line on stderr. Never
// fails.
void cleanup_warning_after_run(std::vector<std::filesystem::path>& files) noexcept;

}  // namespace qvl::exports
