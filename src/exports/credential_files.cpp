/*
 * Deletes a list of credential files and leaves the failed paths in the caller's list; one
 * function throws when some remain, the other turns that into a warning line.
 */
#include "exports/credential_files.hpp"

#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "text/output.hpp"

namespace qvl::exports {

void remove_credential_files(std::vector<std::filesystem::path>& files) {
    std::vector<std::filesystem::path> left;
    for (auto& path : files) {
        try {
            fsx::remove_file_if_exists(path);
        } catch (const CliError&) {
            left.push_back(std::move(path));
        }
    }
    // Assigned before the throw, so the caller's list already holds just the failed paths and a
    // second call retries those alone.
    files = std::move(left);
    if (!files.empty()) {
        throw CliError::general(
            "Some temporary credential files could not be deleted. Run qvl lock and check the export directory.");
    }
}

void cleanup_warning_after_run(std::vector<std::filesystem::path>& files) noexcept {
    try {
        remove_credential_files(files);
    } catch (...) {
        // `run` keeps its own outcome; the user is told where to look.
        print_err_line("Temporary credential cleanup is incomplete; run qvl lock and check the export directory.");
    }
}

}  // namespace qvl::exports
