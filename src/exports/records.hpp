#pragma once
// Lease export directories and the record files that prove qvl made them.
//
// Revealed content that must exist on disk is written into a directory of
// exactly one lease, `{root}/{leaseId}` (root: `{config}/exports`, or the
// MCP server's export root). A record file
// `{config}/export-dirs/{profile}/{leaseId}.{digest}` holds the directory's
// path; only directories named by a record of the profile, whose last
// component is the record's lease id, are ever wiped.
//
// All failures are CliError. Directories are created 0700 and never through
// a link at their last component; record files are private files.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace qvl::exports {

namespace fs = std::filesystem;

// One record file as read back. dir is absent when the record cannot be
// used; reason then says why.
struct ExportRecord {
    fs::path recordPath;
    std::string leaseId;  // the file name up to its first "."; a valid lease id
    std::optional<fs::path> dir;
    std::string reason;
};

// "{config}/export-dirs/{profile}"; touches nothing.
fs::path export_records_dir(const fs::path& configDir, std::string_view profile);
// The record content of a directory: its path as UTF-8 text, no line end.
std::string export_record_content(const fs::path& dir);
// The records directory joined with "{leaseId}.{first 16 hex of SHA-256 of
// the record content}"; touches nothing.
fs::path export_record_path(const fs::path& configDir, std::string_view profile, std::string_view leaseId,
                            const fs::path& dir);

// Writes the record of dir unless it exists. An existing record is accepted
// only when it holds exactly this directory. Throws "Invalid export
// directory" for a bad lease id or a directory not named by it.
void register_export_dir(const fs::path& configDir, std::string_view profile, std::string_view leaseId,
                         const fs::path& dir);
// True when the record of dir exists and holds exactly dir. Never fails.
bool is_registered_export_dir(const fs::path& configDir, std::string_view profile, std::string_view leaseId,
                              const fs::path& dir);

// The default-root directory of a lease, `{canonical config/exports}/{leaseId}`,
// created if needed and registered.
fs::path ensure_lease_export_dir(const fs::path& configDir, std::string_view profile, std::string_view leaseId);

// What the MCP server holds for its exports: its configuration directory,
// its optional export root, and the lock that serialises the preparation of
// export directories within the server.
struct McpExportPlace {
    const fs::path& configDir;
    const std::optional<fs::path>& exportRoot;
    std::mutex& exportDirLock;
};
// The directory the MCP export tool writes into for a lease. Under an export
// root only a directory qvl creates itself, or one already registered for
// this lease, is used ("export_dir_conflict" otherwise).
fs::path prepare_mcp_export_dir(const McpExportPlace& server, std::string_view profile, std::string_view leaseId);

// Every record of a profile, in listing order. Never fails: a records
// directory that cannot be listed (missing, a link, no access) gives nothing.
// A record whose path is not absolute and normal has no directory.
std::vector<ExportRecord> list_export_records(const fs::path& configDir, std::string_view profile);

// Deletes the temporary files that killed writers of the profile's records
// left (a record holds only a path), passing over any that a running writer
// holds. Never fails; what cannot be removed stays for the next call.
void remove_record_leftovers(const fs::path& configDir, std::string_view profile);

// "The server returned a malformed lease id; nothing was exported."
CliError malformed_lease_id_error();

}  // namespace qvl::exports
