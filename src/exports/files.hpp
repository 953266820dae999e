#pragma once
// Managed export files: revealed content written as a new private file into
// the export directory of the lease that decrypted it, so that it goes when
// that lease ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace qvl {

namespace exports {

namespace fs = std::filesystem;

struct ExportedFile {
    fs::path path;
};

// Told each path just before a file is created there (`ours`), and again
// (not `ours`) when the creation failed, as when another file held the
// name: for `run`, whose keeper deletes the files of a qvl killed outright.
using FileNotice = std::function<void(const fs::path& path, bool ours)>;

// Writes bytes as "{32 random hex}-{sanitized name, else "credential"}" into
// the default-root directory of leaseId (created and registered as needed).
// ensure_unchanged (a callable that throws when the leases changed; the
// callers pass UnlockedVault::ensure_unchanged) runs before and after
// writing; when it throws after the write, the lease's whole export directory
// is removed again (undo_export) and its error is thrown.
ExportedFile export_file_guarded(const fs::path& configDir, std::string_view profile, std::string_view leaseId,
                                 std::string_view name, std::span<const std::uint8_t> bytes,
                                 const std::function<void()>& ensure_unchanged, const FileNotice& notice = {});

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& p);

// The n-th name tried for `name`: the name itself for 1, else
// "{stem} ({n}){extension}" (".env" and "notes" have no extension).
std::string numbered_export_name(std::string_view name, unsigned n);
// Creates a new private file in dir under name or the first free numbered
// name (up to 100), writes and flushes bytes, and gives its path. A partial
// file is deleted; if that fails the error names it (details retainedPath,
// cleanupError). `notice` hears of each name tried.
fs::path write_unique_export_file(const fs::path& dir, std::string_view name, std::span<const std::uint8_t> bytes,
                                  const FileNotice& notice = {});
// write_unique_export_file, then ensure_unchanged; when that throws, the
// lease's whole export directory goes again (undo_export) and its error is
// thrown; when the check itself fails otherwise (memory), the file alone goes.
fs::path write_guarded_export_file(const fs::path& dir, std::string_view name, std::span<const std::uint8_t> bytes,
                                   const std::function<void()>& ensure_unchanged, const FileNotice& notice = {});
// Unlinks one written export file; allocates nothing, so it serves where
// memory ran out. A failure is left to the lease's wipe.
void remove_export_file(const fs::path& file) noexcept;
// Removes the lease export directory dir after the vault changed under a
// written file; gives error, extended with retainedPath/cleanupError when the
// removal failed.
CliError undo_export(const fs::path& dir, const fs::path& file, CliError error);

// "Saved {path} (verified|unverified)", or with json the object
// {"managed", "path", "verified"}. Only the JSON form can fail.
void print_export_result(bool json, const fs::path& path, bool verified, bool managed);

}  // namespace exports
}  // namespace qvl
