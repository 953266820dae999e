#pragma once
// The file layer under everything qvl keeps on disk.
//
// - State and secret files are created new, owner-only (0600, verified with
//   fstat before a byte is written), never through a link.
// - State files are replaced atomically (temporary sibling, fsync, rename);
//   files that must not overwrite anything are placed with link(2). A writer
//   locks its temporary file (flock) until it is renamed, so the owners of
//   state files can tell what a killed writer left (it may hold key
//   material) from a write in progress.
// - The program's own paths refuse links and wrong file types with
//   "Refusing to use {}: {}"; files the user names are opened normally.
// - Directories the program creates are 0700.
// All calls are synchronous. Errors are thrown as CliError unless the
// signature says IoResult.
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "platform/files.hpp"
#include "platform/secure.hpp"
#include "platform/tty.hpp"

namespace qvl::fsx {

namespace fs = std::filesystem;
using platform::Fd;
using platform::IoError;
using platform::IoResult;

// ---- errors ---------------------------------------------------------------
// "Refusing to use {}: {}" (code "error").
CliError refuse_path(const fs::path& p, std::string_view reason);
// "Cannot read {}: {}" / "Cannot create {}: {}" (code "usage").
CliError cannot_read_error(const fs::path& p, const IoError& e);
CliError cannot_create_error(const fs::path& p, const IoError& e);
// "I/O error: {}" (code "error").
CliError io_error(const IoError& e);

// ---- private files ----------------------------------------------------------
// Creates a new owner-only file (O_EXCL, never following a link) and verifies
// it is a regular file of this user with no group or other access; otherwise
// it is deleted and the error is "The filesystem could not enforce a private
// owner-only ACL; no secret was written." (EACCES).
IoResult<Fd> create_private_file(const fs::path& p);
// The same in a directory; an empty name, ".", ".." and names with NUL, '/'
// or '\' fail with EINVAL "invalid file name".
IoResult<Fd> create_private_file_in(const fs::path& dir, std::string_view name);
// The same relative to an open directory, so a link swapped in for the
// directory cannot redirect it.
IoResult<Fd> create_private_file_in(const Fd& dir, std::string_view name);
// An owner-only file without a name in `dir` (O_TMPFILE), checked as
// create_private_file checks; fails where the kernel or the file system has
// no such files. Nothing is left on disk if the process dies before
// link_unnamed_file.
IoResult<Fd> create_unnamed_private_file(const fs::path& dir);
// Gives such a file the name `target`, never replacing anything (EEXIST).
// 0 or an errno.
int link_unnamed_file(const Fd& fd, const fs::path& target);
// A directory opened for *at calls; a link at its last component fails
// (ELOOP), links among its ancestors are followed.
IoResult<Fd> open_dir_nofollow(const fs::path& dir);
// The names in a directory (without "." and ".."), sorted. With
// refuse_link the directory is opened as by open_dir_nofollow; without it a
// link is followed (a directory the user chose, such as the configuration
// directory itself).
IoResult<std::vector<std::string>> list_dir_names(const fs::path& dir, bool refuse_link = true);
// Unlinks one non-directory entry of an open directory; a missing entry
// counts as removed. 0 or an errno (EISDIR/EPERM for a directory).
int remove_file_in(const Fd& dir, std::string_view name);
// ".{name}.{16 hex}.tmp" beside the target.
fs::path temp_sibling_path(const fs::path& target);

// Atomic replace. A target that is a directory, link or other non-regular file
// is refused ("it is not a regular file") before anything is created.
void write_private_file(const fs::path& target, std::span<const std::uint8_t> bytes);
void write_private_file(const fs::path& target, std::string_view bytes);
// Never replaces: any failure, an existing target included, is
// "Cannot create {}: {}" (code "usage"); the existing file stays as it was.
void write_new_private_file(const fs::path& target, std::span<const std::uint8_t> bytes);
void write_new_private_file(const fs::path& target, std::string_view bytes);

// ---- files of qvl's own, by path or by name in an open directory -------------
// The name is opened relative to the directory descriptor, so a link swapped in
// for the directory (or any level above it) after it was opened is never
// followed; `path` is only shown in messages.
struct FileRef {
    FileRef(const fs::path& p) : path(p), name_(p.string()) {}  // NOLINT(google-explicit-constructor)
    FileRef(const Fd& dir, const fs::path& shown) : path(shown), dirfd(dir.get()), name_(shown.filename().string()) {}

    fs::path path;
    int dirfd = AT_FDCWD;
    const char* name() const { return name_.c_str(); }

private:
    std::string name_;
};

// ---- reading ----------------------------------------------------------------
// A state file read whole. Every state file has a size it never exceeds; a
// larger one is damaged and is not read (oversized). Links are refused ("it is
// a symbolic link"), anything not a regular file too, and so is a file of
// another user or one that group or other may write.
struct StateRead {
    std::optional<SecretBytes> bytes;  // absent when missing or oversized
    bool oversized = false;
    unsigned mode = 0;  // permission bits of the file read
};
StateRead read_state_file(const FileRef& f, std::uint64_t limit);
// The same; an oversized file is refused ("it is larger than {}, so it is damaged").
std::optional<SecretBytes> read_file_if_exists(const FileRef& f, std::uint64_t limit);
// The bytes as text when they are UTF-8; otherwise the buffer is wiped.
std::optional<SecretString> into_utf8_or_wipe(SecretBytes&& bytes);
// Appends; grows to max(2 x capacity, needed) and wipes the old allocation.
void extend_zeroizing(SecretBytes& buf, std::span<const std::uint8_t> bytes);
// Reads fd to its end in 8 KiB chunks, failing with the input-limit error as
// soon as more than `limit` bytes arrive, or "Cannot read {label}: {}".
SecretBytes read_to_end_capped(int fd, std::uint64_t limit, std::string_view label, SecretBytes buf = {});
// The same from a terminal read with its echo off; a stop there drops what
// was read before it.
SecretBytes read_to_end_capped(platform::UnechoedInput& input, std::uint64_t limit, std::string_view label);
// A file the user named (links followed): "Cannot read {}: {}",
// "{} is a directory" or the input-limit error (all code "usage").
SecretBytes read_input_file(const fs::path& p, std::uint64_t limit, std::string_view label);

// A file the user named, opened for reading with links followed; a FIFO or
// device does not block the open (the caller checks the file type).
IoResult<Fd> open_user_file(const fs::path& p);
struct OpenFileInfo {
    bool regular = false;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
IoResult<OpenFileInfo> stat_open_file(int fd);
// The same for a path, a link at its last component not followed.
IoResult<OpenFileInfo> stat_path_nofollow(const fs::path& p);
// Reads fd to its end but never more than `cap` bytes, into a buffer reserved
// for `reserve` bytes; EINTR is retried. On failure the bytes read are wiped.
IoResult<SecretBytes> read_at_most(int fd, std::uint64_t cap, std::size_t reserve);

// ---- removing, directories, lock files ---------------------------------------
void remove_file_if_exists(const FileRef& f);
// Makes sure a directory exists (missing levels created 0700); a link is
// refused ("it is a symbolic link"), a non-directory too ("it is not a directory").
void ensure_dir(const fs::path& p);
// ensure_dir for the directories of qvl's own state, which must also belong to
// this user and be writable by no one else, as ssh requires of ~/.ssh:
// "it is owned by another user" / "it is writable by group or other users",
// each with the fix.
void ensure_private_dir(const fs::path& p);
// The owner and mode rule alone, for something already looked at (lstat or
// fstat); `dir` picks the fix shown (chmod 700 or chmod 600).
void check_private_owner(const fs::path& p, unsigned uid, unsigned mode, bool dir);

// ---- directories opened without following links --------------------------------
// A directory of qvl's own below an open one: nothing when missing; a link or
// a non-directory is refused with "Refusing to use {}: {}" naming `shown`.
std::optional<Fd> open_subdir(const Fd& parent, std::string_view name, const fs::path& shown);
// The names in an open directory (without "." and ".."), sorted; the
// descriptor stays usable.
IoResult<std::vector<std::string>> list_dir(const Fd& dir);

// ---- leftovers of a crash ------------------------------------------------------
// The target's name in the name of a temporary sibling (".{target}.{16
// hex}.tmp"); nothing for any other name.
std::optional<std::string_view> temp_sibling_target(std::string_view name);
// Whether `name` is the name of a temporary sibling of `target_name`.
bool is_temp_sibling_name(std::string_view name, std::string_view target_name);
// Among `names` of an open directory, the temporary siblings of `target_name`
// that qvl left behind: matching the pattern, regular files (not links) of
// this user with no group or other access.
std::vector<std::string> own_temp_siblings(const Fd& dir, const std::vector<std::string>& names,
                                           std::string_view target_name);
// Deletes the leftover temporary siblings of a state file, passing over any
// that a running writer still holds (writers lock their temporary file from
// its creation until it is renamed). Failures are returned as
// "{path}: {error}" texts. Leftovers that may hold a live lease are not
// swept here: their owner reads them first, to revoke the lease.
std::vector<std::string> remove_temp_siblings(const fs::path& target);
// The same in an open directory, for every target whose name `is_target`
// accepts; `shown` names the directory in the failure texts.
std::vector<std::string> remove_temp_leftovers_in(const Fd& dir, const fs::path& shown,
                                                  const std::function<bool(std::string_view)>& is_target);
// Opens (creating) a lock file for reading and writing; a directory or link
// there is refused ("it is not a regular file").
Fd open_lock_file(const fs::path& p);

// ---- export directories and outside names -------------------------------------
// Creates `name` under `parent` (exclusive: an existing one fails with
// "directory_exists"), then ensure_dir on it. Returns the joined path.
fs::path create_export_dir(const fs::path& parent, std::string_view name, bool exclusive);
// Absolute canonical form of a directory, created where missing; a link at
// the leaf is refused, links among the ancestors are followed.
fs::path ensure_canonical_dir(const fs::path& p);
fs::path ensure_dir_chain(const fs::path& p, bool refuse_link);
// Accepts only an absolute path without "." or ".." naming a real directory.
fs::path require_canonical_dir(const fs::path& p);
// Deletes an export directory; never follows a link out of the tree.
void remove_export_dir(const fs::path& p);
void remove_tree_or_link(const fs::path& p);
// Opens root/rel for reading; rel must be plain names only ("path must stay
// beneath the root", "empty path", both EINVAL). No link is followed on the
// way (ELOOP) and the walk never leaves root, whatever changes meanwhile; a
// FIFO or device does not block the open (the caller checks the file type).
IoResult<Fd> open_beneath_root(const fs::path& root, std::string_view rel);
// Whether p begins with every component of prefix (p == prefix included).
bool path_begins_with(const fs::path& p, const fs::path& prefix);
// A name that is safe to create on every system (Windows rules included), or
// nothing when no usable name is left.
std::optional<std::string> sanitize_file_name(std::string_view requested);

// Path as shown in messages.
std::string display(const fs::path& p);

namespace detail {
// Places tmp at target without replacing, using `linker` (link(2) in
// production) and renameat2(RENAME_NOREPLACE) where links are unsupported.
// Returns 0 or an errno.
int place_without_replace(const fs::path& tmp, const fs::path& target, int (*linker)(const char*, const char*));
}  // namespace detail

}  // namespace qvl::fsx
