/*
 * Reads, writes, lists and removes files while controlling how links, owners, permission bits and
 * sizes are treated. The whole-file writers fill an owner-only temporary file beside the target,
 * lock and flush it, and then rename or link it into place; the sweeping functions later recognise
 * leftovers by their name pattern and by the lock being free. Reads copy fixed chunks into
 * zeroizing buffers under a byte limit. Low-level helpers return an errno or an IoResult, which
 * the throwing functions turn into a CliError through the error builders near the top.
 */
#include "fsx/fsx.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <unicode/uchar.h>

#include "text/output.hpp"
#include "platform/platform.hpp"
#include "platform/test_pause.hpp"
#include "vault/encoding.hpp"

namespace qvl::fsx {

namespace {

constexpr const char* kAclMessage = "The filesystem could not enforce a private owner-only ACL; no secret was written.";
constexpr std::size_t kChunk = 8192;

// The span borrows the characters without copying, so the text must outlive its use.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// lstat: 0 with st filled, or the errno.
int look_nofollow(const fs::path& p, struct stat& st) {
    return ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
}

// Whether something stands at p (links not followed); errors other than
// "not found" are thrown.
bool present_nofollow(const fs::path& p) {
    struct stat st {};
    int e = look_nofollow(p, st);
    if (e == 0) return true;
    if (e == ENOENT) return false;
    throw io_error(IoError(e));
}

// A bare name such as "state" has an empty parent, and opening an empty path fails with ENOENT, so
// "." stands in for it.
fs::path parent_or_dot(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Strips trailing separators so "a/b/" names "b".
fs::path without_trailing_slash(fs::path p) {
    while (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
    // The root "/" also has an empty filename; has_relative_path ends the loop there, so the root
    // comes back unchanged.
    return p;
}

// Creates every missing level of p (0700); existing levels are taken as they are.
int make_dirs(const fs::path& p) {
    // A bare relative name has no parent, so there is nothing to create.
    if (p.empty()) return 0;
    fs::path prefix;
    // For "/a/b" the parts are "/", "a" and "b", and prefix grows to "/", "/a" and "/a/b"; mkdir
    // runs for the last two.
    for (const auto& part : p) {
        prefix /= part;
        if (part == prefix.root_path() || part.empty()) continue;
        // EEXIST is accepted whatever kind of entry stands there. A regular file in the middle
        // makes the next mkdir fail with ENOTDIR, which is then returned.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// Removes dirfd/name; a link or file is unlinked, a directory emptied first
// without ever following a link.
int remove_at(int dirfd, const char* name) {
    struct stat st {};
    // An entry that is already gone counts as removed, so two processes clearing the same tree do
    // not fail each other.
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return errno;
        return 0;
    }
    // O_NOFOLLOW covers the gap since fstatat: a directory swapped for a link in between is not
    // entered.
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Replaced by a link or file since the look: remove that entry itself.
        if (errno == ELOOP || errno == ENOTDIR) {
            if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return errno;
            return 0;
        }
        return errno == ENOENT ? 0 : errno;
    }
    // On success the stream owns fd and closedir closes it; the explicit close belongs to the
    // failure path alone.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        int e = errno;
        ::close(fd);
        return e;
    }
    // The names are collected before anything is deleted, because what readdir returns for a
    // directory that changes during the scan is unspecified.
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and errno is what tells the two apart.
    errno = 0;
    while (dirent* ent = ::readdir(d)) {
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    int rd_err = errno;
    // rc keeps the first error, starting with that of the listing. The loop still tries the
    // remaining names, so one stubborn entry does not keep its siblings.
    int rc = rd_err;
    for (const auto& n : names) {
        // Children are reached through the open descriptor and not by a path, so renaming a
        // directory above does not redirect the removal. One descriptor stays open for each level
        // of depth.
        if (int e = remove_at(::dirfd(d), n.c_str()); e != 0 && rc == 0) rc = e;
    }
    ::closedir(d);
    // With a child left behind the directory cannot be removed, and the child's error tells more
    // than ENOTEMPTY would.
    if (rc != 0) return rc;
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    return 0;
}

// The explicit length 3 is needed because the set begins with a NUL, which would otherwise end the
// literal. The backslash is refused too, although Linux allows it in names.
bool valid_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

}  // namespace

std::string display(const fs::path& p) { return p.string(); }

// Returns the error and leaves the throw to the caller, as the other builders here do.
CliError refuse_path(const fs::path& p, std::string_view reason) {
    return CliError::general("Refusing to use " + display(p) + ": " + std::string(reason));
}

// An errno that refused_by_system recognises yields that error in place of the message with the
// path.
CliError cannot_read_error(const fs::path& p, const IoError& e) {
    if (auto shortage = CliError::refused_by_system(e.code)) return std::move(*shortage);
    CliError err = CliError::usage("Cannot read " + display(p) + ": " + e.text());
    if (e.code != 0) err.os_error = e.code;
    return err;
}

CliError cannot_create_error(const fs::path& p, const IoError& e) {
    if (auto shortage = CliError::refused_by_system(e.code)) return std::move(*shortage);
    return CliError::usage("Cannot create " + display(p) + ": " + e.text());
}

// The message built here names no path; callers that want one use cannot_read_error or
// cannot_create_error.
CliError io_error(const IoError& e) {
    if (auto shortage = CliError::refused_by_system(e.code)) return std::move(*shortage);
    CliError err = CliError::from_io_error(e.text());
    if (e.code != 0) err.os_error = e.code;
    return err;
}

// ---- private files ----------------------------------------------------------

namespace {

// The umask or a default ACL of the directory may have widened or narrowed
// the mode of a new file; set it and read it back before anything is written.
std::optional<IoError> make_private(const Fd& fd) {
    // fchmod ignores the umask, unlike the mode given to open.
    if (::fchmod(fd.get(), 0600) != 0) return IoError(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return IoError(errno);
    // The mask 07077 covers the group and other bits and also setuid, setgid and sticky: 0600
    // gives 0 and passes, 0640 gives 0040 and is refused. This catches file systems that accept
    // fchmod without applying it.
    if (!S_ISREG(st.st_mode) || st.st_uid != platform::effective_uid() || (st.st_mode & 07077) != 0) {
        return IoError(EACCES, kAclMessage);
    }
    return std::nullopt;
}

// The file is created relative to `dirfd` (AT_FDCWD for a plain path).
IoResult<Fd> create_private_file_at(int dirfd, const char* name) {
    // O_EXCL fails with EEXIST when anything stands at the name, even a dangling link, so the
    // descriptor refers to a newly created file.
    Fd fd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return IoError(errno);
    // The name was created just above and the file is still empty, so removing it loses nothing.
    if (auto e = make_private(fd)) {
        ::unlinkat(dirfd, name, 0);
        return std::move(*e);
    }
    return fd;
}

}  // namespace

IoResult<Fd> create_private_file(const fs::path& p) { return create_private_file_at(AT_FDCWD, p.c_str()); }

// The file has no name until link_unnamed_file gives it one; if the descriptor is closed before
// that, the kernel discards it. A failed make_private therefore needs no unlink.
IoResult<Fd> create_unnamed_private_file(const fs::path& dir) {
    // Without O_EXCL, so that the file can be given a name once it is whole.
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) return IoError(errno);
    if (auto e = make_private(fd)) return std::move(*e);
    return fd;
}

// Returns 0 or an errno. linkat does not replace an existing target but fails with EEXIST.
int link_unnamed_file(const Fd& fd, const fs::path& target) {
    // The descriptor's link in /proc works without privileges; linkat with
    // AT_EMPTY_PATH is left for systems without /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    // ENOENT may mean that /proc is absent, but also that the target's directory is. In the second
    // case the next linkat fails as well and its errno is returned.
    if (errno != ENOENT) return errno;
    if (::linkat(fd.get(), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

IoResult<Fd> create_private_file_in(const fs::path& dir, std::string_view name) {
    // Without this check a name such as "../x" would leave dir once joined to it.
    if (!valid_entry_name(name)) return IoError(EINVAL, "invalid file name");
    return create_private_file(dir / fs::path(std::string(name)));
}

// Works relative to the open descriptor, so renaming or replacing the directory's path meanwhile
// does not change where the file lands.
IoResult<Fd> create_private_file_in(const Fd& dir, std::string_view name) {
    if (!valid_entry_name(name)) return IoError(EINVAL, "invalid file name");
    // The temporary string supplies the terminating NUL a string_view may lack, and lives until
    // the call returns.
    return create_private_file_at(dir.get(), std::string(name).c_str());
}

namespace {

// O_DIRECTORY|O_NOFOLLOW on a link reports ENOTDIR; tell a link (ELOOP) apart.
int open_dir_errno(int dirfd, const char* name) {
    // errno is saved first because the fstatat below may overwrite it.
    int e = errno;
    struct stat st {};
    if (e == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return e;
}

}  // namespace

IoResult<Fd> open_dir_nofollow(const fs::path& dir) {
    // With a trailing slash the kernel would resolve a link at the end despite O_NOFOLLOW, so the
    // slash is stripped first.
    const fs::path p = without_trailing_slash(dir);
    Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    return IoError(open_dir_errno(AT_FDCWD, p.c_str()));
}

// refuse_link applies to the last component of dir; links higher up are followed in both cases.
// Both branches end in list_dir and so give sorted names.
IoResult<std::vector<std::string>> list_dir_names(const fs::path& dir, bool refuse_link) {
    Fd fd;
    if (refuse_link) {
        auto opened = open_dir_nofollow(dir);
        if (!opened) return opened.error();
        fd = opened.take();
    } else {
        fd = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return IoError(errno);
    }
    return list_dir(fd);
}

// Returns 0 or an errno, with a missing file counting as success. A link is removed itself, and a
// directory is refused because AT_REMOVEDIR is not given.
int remove_file_in(const Fd& dir, std::string_view name) {
    if (!valid_entry_name(name)) return EINVAL;
    if (::unlinkat(dir.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

// The temporary name lies in the target's own directory, which keeps the later rename or link
// within one file system. "/v/state" becomes "/v/.state." plus 16 hex digits plus ".tmp", the form
// that temp_sibling_target parses; the two must change together.
fs::path temp_sibling_path(const fs::path& target) {
    std::array<unsigned char, 8> rnd{};
    platform::random_bytes(rnd.data(), rnd.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = "." + target.filename().string() + ".";
    for (unsigned char b : rnd) {
        // The high half of the byte comes first: 0xA7 adds "a" and then "7".
        name += hex[b >> 4];
        name += hex[b & 0xF];
    }
    name += ".tmp";
    // Built whole from its text: libstdc++'s path edited in place
    // (replace_filename) and refused memory midway frees a pointer it never had.
    std::string dir = (target.has_filename() ? target.parent_path() : target).native();
    // A bare "cfg" has an empty parent and stays relative, while "/cfg" has the parent "/" and
    // must not gain a second slash.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return fs::path(dir + name);
}

namespace {

// A writer locks its temporary file before the first byte and holds the lock
// until the file is renamed or removed. A sweeper holds it only for a moment.
void lock_temp(const Fd& fd) {
    // A signal merely restarts the wait. On another error the loop ends and the write goes on
    // without the lock. The lock belongs to the open file, so closing the descriptor releases it.
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
}

}  // namespace

// Replaces the target in one step: a reader finds either the old content or the new, not a
// mixture. Failures before the rename leave the old file untouched.
void write_private_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    struct stat st {};
    // A failed look is not reported here. With ENOENT the target is simply new, and trouble with
    // the directory shows when the temporary file is created in it.
    if (look_nofollow(target, st) == 0 && !S_ISREG(st.st_mode)) throw refuse_path(target, "it is not a regular file");
    fs::path tmp = temp_sibling_path(target);
    auto created = create_private_file(tmp);
    if (!created) throw io_error(created.error());
    Fd fd = created.take();
    lock_temp(fd);
    // The errno arrives by value, so it is captured before the close and the unlink can change it.
    auto fail = [&](int err) {
        fd.reset();
        ::unlink(tmp.c_str());
        return io_error(IoError(err));
    };
    if (int e = platform::write_all(fd.get(), bytes.data(), bytes.size()); e != 0) throw fail(e);
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an empty or partial file.
    if (::fsync(fd.get()) != 0) throw fail(errno);
    platform::state_file_step();
    // The lock is still held here, so a sweeper does not take the finished temporary file away
    // before it has its final name.
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw fail(errno);
    // The temporary name is gone by now, so releasing the lock no longer exposes the file to a
    // sweeper.
    fd.reset();
    platform::state_file_step();
    // The rename changed an entry of the directory, not the file, so this step follows it.
    platform::sync_parent_dir(target);
}

void write_private_file(const fs::path& target, std::string_view bytes) { write_private_file(target, as_bytes(bytes)); }

namespace detail {

// Moves a finished file to a name that must be free and returns 0 or an errno. After a successful
// link tmp still exists as a second name; after the fallback rename it does not. Callers have to
// cope with both.
int place_without_replace(const fs::path& tmp, const fs::path& target, int (*linker)(const char*, const char*)) {
    if (linker(tmp.c_str(), target.c_str()) == 0) return 0;
    int e = errno;
    // File systems without hard links: a rename that refuses to replace.
    if (e == EPERM || e == EXDEV || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS) {
        // RENAME_NOREPLACE keeps the promise of link: an existing target gives EEXIST and is not
        // overwritten.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
        return errno;
    }
    return e;
}

}  // namespace detail

// Differs from write_private_file in that the target must not exist yet. The check is made by the
// final link or rename itself, so a file that another process creates during the write is kept.
void write_new_private_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    fs::path tmp = temp_sibling_path(target);
    auto created = create_private_file(tmp);
    // The error names the target, since the random temporary name would mean nothing to the user.
    if (!created) throw cannot_create_error(target, created.error());
    Fd fd = created.take();
    lock_temp(fd);
    // Write and flush errors meet in err so that one branch cleans up for both.
    int err = platform::write_all(fd.get(), bytes.data(), bytes.size());
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (err != 0) {
        fd.reset();
        ::unlink(tmp.c_str());
        throw io_error(IoError(err));
    }
    platform::state_file_step();
    int placed = detail::place_without_replace(tmp, target, ::link);
    // The result is judged after this cleanup, so an occupied target leaves no temporary file
    // behind. If the fallback renamed the file, the unlink finds nothing, and its result is
    // ignored.
    fd.reset();
    ::unlink(tmp.c_str());
    if (placed != 0) throw cannot_create_error(target, IoError(placed));
    platform::sync_parent_dir(target);
}

void write_new_private_file(const fs::path& target, std::string_view bytes) {
    write_new_private_file(target, as_bytes(bytes));
}

// ---- reading ----------------------------------------------------------------

void check_private_owner(const fs::path& p, unsigned uid, unsigned mode, bool dir) {
    const std::string fix = std::string(dir ? "chmod 700 " : "chmod 600 ") + display(p);
    // Ownership is judged before the mode because chmod alone does not help on someone else's
    // file; the message then asks for chown first.
    if (uid != platform::effective_uid()) {
        throw refuse_path(p, "it is owned by another user (uid " + std::to_string(uid) +
                                 "); use one of your own, or `chown` it to yourself and run `" + fix + "`");
    }
    // Read access for others is tolerated: 0644 & 0022 is 0 and passes, while 0664 & 0022 is 0020
    // and is refused.
    if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw refuse_path(p, "it is writable by group or other users; run `" + fix + "`");
    }
}

// A missing file gives a default StateRead, a file over the limit gives one with oversized set and
// no content stored, and other failures are thrown. Callers have to test oversized before using
// the bytes.
StateRead read_state_file(const FileRef& f, std::uint64_t limit) {
    const fs::path& p = f.path;
    // O_NONBLOCK keeps the open from waiting for a writer when a FIFO stands here, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. Both are then refused by the type check
    // below.
    Fd fd(::openat(f.dirfd, f.name(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP) throw refuse_path(p, "it is a symbolic link");
        throw io_error(IoError(errno));
    }
    struct stat st {};
    // The checks use the open descriptor and not the path, so the file judged is the same one that
    // is read.
    if (::fstat(fd.get(), &st) != 0) throw io_error(IoError(errno));
    if (!S_ISREG(st.st_mode)) throw refuse_path(p, "it is not a regular file");
    check_private_owner(p, st.st_uid, st.st_mode, false);
    StateRead out;
    out.mode = st.st_mode & 07777;
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        out.oversized = true;
        return out;
    }
    SecretBytes buf;
    // Reserving the expected size up front avoids regrowing the buffer and copying its content
    // during the read.
    buf.reserve(static_cast<std::size_t>(st.st_size));
    std::array<std::uint8_t, kChunk> chunk{};
    // The destructor clears the stack copy on every way out of the loop, thrown errors included.
    // It is declared after chunk and so runs while chunk still exists.
    struct Wipe {
        std::array<std::uint8_t, kChunk>& c;
        ~Wipe() { secure_zero(c.data(), c.size()); }
    } wipe{chunk};
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw io_error(IoError(errno));
        }
        if (n == 0) break;
        // The file grew while it was read.
        if (buf.size() + static_cast<std::uint64_t>(n) > limit) {
            // buf goes out of scope here without being handed over, so the caller gets the flag
            // and no partial content.
            out.oversized = true;
            return out;
        }
        extend_zeroizing(buf, {chunk.data(), static_cast<std::size_t>(n)});
    }
    out.bytes = std::move(buf);
    return out;
}

// Turns the oversized flag of read_state_file into an exception, for callers that treat such a
// file as damaged.
std::optional<SecretBytes> read_file_if_exists(const FileRef& f, std::uint64_t limit) {
    StateRead r = read_state_file(f, limit);
    if (r.oversized) throw refuse_path(f.path, "it is larger than " + format_byte_size(limit) + ", so it is damaged");
    return std::move(r.bytes);
}

std::optional<SecretString> into_utf8_or_wipe(SecretBytes&& bytes) {
    // Taking the bytes into a local means they are consumed in both outcomes, not just when the
    // text is valid.
    SecretBytes owned = std::move(bytes);
    std::string_view view(reinterpret_cast<const char*>(owned.data()), owned.size());
    if (!utf8::valid(view)) return std::nullopt;  // `owned` wipes itself
    SecretString out;
    // The full size is reserved so that the append does not reallocate and copy the text again.
    out.reserve(view.size());
    out.append(view.data(), view.size());
    return out;
}

// Appends with growth kept in one place: the buffer regrows by explicit reserve, at least
// doubling, so many small chunks do not cause a copy each.
void extend_zeroizing(SecretBytes& buf, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Comparing the free room avoids a sum that could overflow. With 8192 bytes full and 100 to
    // add, the room is 0 and the new capacity is max(16384, 8292) = 16384.
    if (buf.capacity() - buf.size() < bytes.size()) {
        // The allocator wipes the old block when reserve releases it.
        buf.reserve(std::max(buf.capacity() * 2, buf.size() + bytes.size()));
    }
    // The room was ensured above, so this insert does not reallocate.
    buf.insert(buf.end(), bytes.begin(), bytes.end());
}

namespace {

// The loop of both read_to_end_capped: `read_chunk` has read(2)'s contract and
// sees the bytes so far, which it may drop.
template <class ReadChunk>
SecretBytes read_chunks_capped(ReadChunk&& read_chunk, std::uint64_t limit, std::string_view label, SecretBytes buf) {
    std::array<std::uint8_t, kChunk> chunk{};
    struct Wipe {
        std::array<std::uint8_t, kChunk>& c;
        ~Wipe() { secure_zero(c.data(), c.size()); }
    } wipe{chunk};
    for (;;) {
        // The size of buf is looked at after this call, because the callback may have emptied it.
        ssize_t n = read_chunk(chunk.data(), chunk.size(), buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CliError::usage("Cannot read " + std::string(label) + ": " + IoError(errno).text());
        }
        if (n == 0) return buf;
        // A total exactly equal to the limit passes; the first byte beyond it throws before the
        // chunk is appended.
        if (buf.size() + static_cast<std::uint64_t>(n) > limit) throw input_limit_message(label, limit);
        extend_zeroizing(buf, {chunk.data(), static_cast<std::size_t>(n)});
    }
}

}  // namespace

// Bytes already in buf are kept and count towards the limit. It is passed by value so that a
// caller can hand over a buffer with room already reserved.
SecretBytes read_to_end_capped(int fd, std::uint64_t limit, std::string_view label, SecretBytes buf) {
    return read_chunks_capped([fd](std::uint8_t* into, std::size_t size, SecretBytes&) { return ::read(fd, into, size); },
                              limit, label, std::move(buf));
}

SecretBytes read_to_end_capped(platform::UnechoedInput& input, std::uint64_t limit, std::string_view label) {
    auto read_chunk = [&input](std::uint8_t* into, std::size_t size, SecretBytes& so_far) {
        bool restarted = false;
        const std::size_t n = input.read(into, size, restarted);
        // When the input reports a restart, what was collected before no longer belongs to the
        // result, and the limit counts afresh.
        if (restarted) {
            // The wipe must come before clear, which sets the size to 0 and leaves the old bytes
            // in the memory.
            secure_zero(so_far.data(), so_far.size());
            so_far.clear();
        }
        return static_cast<ssize_t>(n);
    };
    return read_chunks_capped(read_chunk, limit, label, {});
}

// For input named by the user: links are followed and neither owner nor mode is judged, unlike in
// read_state_file. Pipes and devices are accepted too.
SecretBytes read_input_file(const fs::path& p, std::uint64_t limit, std::string_view label) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw cannot_read_error(p, IoError(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw cannot_read_error(p, IoError(errno));
    // Opening a directory read-only succeeds, and the failure would otherwise come from read with
    // a less clear message.
    if (S_ISDIR(st.st_mode)) throw CliError::usage(display(p) + " is a directory");
    SecretBytes buf;
    // Only a regular file has a size worth checking in advance; for a pipe the limit is enforced
    // while reading.
    if (S_ISREG(st.st_mode)) {
        if (static_cast<std::uint64_t>(st.st_size) > limit) throw input_limit_message(label, limit);
        buf.reserve(static_cast<std::size_t>(st.st_size) + 1);
    }
    return read_to_end_capped(fd.get(), limit, label, std::move(buf));
}

// Follows links and does not judge the file's type. The descriptor stays non-blocking, so a later
// read of an empty pipe may fail with EAGAIN.
IoResult<Fd> open_user_file(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return IoError(errno);
    return fd;
}

IoResult<OpenFileInfo> stat_open_file(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return IoError(errno);
    // Device and inode together identify a file, so this result can be compared with that of
    // stat_path_nofollow to tell whether a path still names the open file.
    return OpenFileInfo{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino};
}

// A link is described itself, so its regular-file flag is false even when it points to a regular
// file.
IoResult<OpenFileInfo> stat_path_nofollow(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return IoError(errno);
    return OpenFileInfo{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_dev, st.st_ino};
}

// Stops quietly at cap, where read_to_end_capped would throw. A result of exactly cap bytes
// therefore does not say whether more follows.
IoResult<SecretBytes> read_at_most(int fd, std::uint64_t cap, std::size_t reserve) {
    SecretBytes buf;
    buf.reserve(reserve);
    std::array<std::uint8_t, kChunk> chunk{};
    struct Wipe {
        std::array<std::uint8_t, kChunk>& c;
        ~Wipe() { secure_zero(c.data(), c.size()); }
    } wipe{chunk};
    while (buf.size() < cap) {
        // The request shrinks to what is still allowed, so no byte past cap is taken from the
        // descriptor. With cap 10000 and full reads the requests are 8192 and then 1808.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), cap - buf.size()));
        ssize_t n = ::read(fd, chunk.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EAGAIN of a non-blocking descriptor ends the read like any other failure.
            return IoError(errno);
        }
        if (n == 0) break;
        extend_zeroizing(buf, {chunk.data(), static_cast<std::size_t>(n)});
    }
    return buf;
}

// ---- removing, directories, lock files ---------------------------------------

void remove_file_if_exists(const FileRef& f) {
    platform::state_file_step();
    // A file that is already gone is success. unlinkat removes a link itself and leaves what it
    // points to.
    if (::unlinkat(f.dirfd, f.name(), 0) != 0 && errno != ENOENT) throw io_error(IoError(errno));
}

// Returns once lstat has seen a real directory at the last component. Missing parents are created
// on the way, and links among the existing parents are followed.
void ensure_dir(const fs::path& given) {
    // "dir/" would make lstat follow a link at dir.
    const fs::path p = without_trailing_slash(given);
    // A few rounds: whatever another process put there meanwhile is judged again.
    for (int round = 0;; ++round) {
        struct stat st {};
        int e = look_nofollow(p, st);
        if (e == 0) {
            if (S_ISLNK(st.st_mode)) throw refuse_path(given, "it is a symbolic link");
            if (S_ISDIR(st.st_mode)) return;
            throw refuse_path(given, "it is not a directory");
        }
        // Rounds 0 to 2 may create the directory; round 3 just looks, and throws ENOENT if the
        // directory has vanished again.
        if (e != ENOENT || round >= 3) throw io_error(IoError(e));
        fs::path parent = p.parent_path();
        if (int me = make_dirs(parent); me != 0) throw io_error(IoError(me));
        // Neither success nor EEXIST ends the function. The next round looks at what really stands
        // there, which may be a link or a file put there by someone else.
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) throw io_error(IoError(errno));
    }
}

// An existing directory is judged and not changed: if others may write to it, the user is told
// which command to run.
void ensure_private_dir(const fs::path& given) {
    ensure_dir(given);
    struct stat st {};
    if (int e = look_nofollow(without_trailing_slash(given), st); e != 0) throw io_error(IoError(e));
    check_private_owner(given, st.st_uid, st.st_mode, true);
}

// Creates the file if needed and leaves existing content alone, since O_TRUNC is not given. The
// lock itself is not taken here.
Fd open_lock_file(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) {
        // ELOOP comes from a link refused by O_NOFOLLOW, EISDIR from a directory opened for
        // writing.
        if (errno == ELOOP || errno == EISDIR) throw refuse_path(p, "it is not a regular file");
        throw io_error(IoError(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw io_error(IoError(errno));
    if (!S_ISREG(st.st_mode)) throw refuse_path(p, "it is not a regular file");
    // Another user's lock file could be held against every qvl run.
    check_private_owner(p, st.st_uid, st.st_mode, false);
    return fd;
}

// ---- directories opened without following links --------------------------------



std::optional<Fd> open_subdir(const Fd& parent, std::string_view name, const fs::path& shown) {
    // The name is checked before use so that the lookup stays directly within parent; shown serves
    // the messages alone.
    if (!valid_entry_name(name)) throw refuse_path(shown, "its name is not usable");
    const std::string n(name);
    Fd fd(::openat(parent.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    // A missing directory is an ordinary answer and gives nullopt, while a link or another kind of
    // entry is refused with its own reason.
    int e = open_dir_errno(parent.get(), n.c_str());
    if (e == ENOENT) return std::nullopt;
    if (e == ELOOP) throw refuse_path(shown, "it is a symbolic link");
    if (e == ENOTDIR) throw refuse_path(shown, "it is not a directory");
    throw io_error(IoError(e));
}

// Opening "." anew gives a separate read position, which dup would share. Repeated calls on the
// same descriptor therefore each start at the first entry.
IoResult<std::vector<std::string>> list_dir(const Fd& dir) {
    // fdopendir takes the descriptor over; list through a duplicate and rewind.
    int dup = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return IoError(errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
        int e = errno;
        ::close(dup);
        return IoError(e);
    }
    std::vector<std::string> names;
    int err = 0;
    for (;;) {
        // Reset before each readdir, since errno alone separates the end of the directory from a
        // failure.
        errno = 0;
        dirent* ent = ::readdir(d);
        if (ent == nullptr) {
            err = errno;
            break;
        }
        std::string_view n = ent->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    // A listing that broke off is dropped as a whole, so callers do not mistake part of a
    // directory for all of it.
    if (err != 0) return IoError(err);
    std::sort(names.begin(), names.end());
    return names;
}


// ---- leftovers of a crash ------------------------------------------------------

std::optional<std::string_view> temp_sibling_target(std::string_view name) {
    // The shortest match has 1 + 1 + 1 + 16 + 4 = 23 characters; the length test also keeps the
    // subtractions below from wrapping around.
    constexpr std::size_t kHex = 16;
    constexpr std::string_view kEnd = ".tmp";
    // "." + at least one character + "." + hex + ".tmp"
    if (name.size() < 1 + 1 + 1 + kHex + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) return std::nullopt;
    // Counting from the end lets the target contain dots itself. ".state." with 16 digits and
    // ".tmp" has 27 characters, so hex_at is 7, position 6 holds the dot, and substr(1, 5) gives
    // "state".
    const std::size_t hex_at = name.size() - kEnd.size() - kHex;
    if (name[hex_at - 1] != '.') return std::nullopt;
    if (!vault::is_hex_lower(name.substr(hex_at, kHex))) return std::nullopt;
    // The result is a view into name and is valid as long as the characters of name are.
    return name.substr(1, hex_at - 2);
}

// An empty optional does not equal any string, so a name of another form gives false.
bool is_temp_sibling_name(std::string_view name, std::string_view target_name) {
    return temp_sibling_target(name) == target_name;
}

// Keeps the names that belong to target_name and look as create_private_file leaves them. A
// matching name alone is not enough, because anyone allowed to write to the directory could have
// chosen it.
std::vector<std::string> own_temp_siblings(const Fd& dir, const std::vector<std::string>& names,
                                           std::string_view target_name) {
    std::vector<std::string> out;
    for (const auto& n : names) {
        if (!is_temp_sibling_name(n, target_name)) continue;
        struct stat st {};
        // An entry that vanished since the listing, or cannot be looked at, is left out without an
        // error.
        if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != platform::effective_uid() || (st.st_mode & 077) != 0) continue;
        out.push_back(n);
    }
    return out;
}

namespace {

// A temporary file whose writer may still be running: it holds the file's
// lock, or has just created it and not yet taken the lock (the file is then
// empty and new).
bool writer_may_hold(const Fd& dir, const std::string& name, Fd& locked) {
    // The descriptor goes back through locked, so the lock taken below is still held while the
    // caller removes the file.
    locked = Fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // When in doubt the answer is true, which leaves the file in place for a later sweep.
    if (!locked || ::fstat(locked.get(), &st) != 0) return true;
    if (::flock(locked.get(), LOCK_EX | LOCK_NB) != 0) return true;
    // A writer locks before its first byte, so a non-empty file with a free lock has lost its
    // writer. An empty one gets 60 seconds: changed 10 seconds ago it is kept, at 60 seconds it
    // may go.
    return st.st_size == 0 && platform::unix_now() - st.st_ctime < 60;
}

}  // namespace

// Removes abandoned temporary files whose target name is_target accepts. Failures are returned as
// text and not thrown, so one bad entry does not stop the rest.
std::vector<std::string> remove_temp_leftovers_in(const Fd& dir, const fs::path& shown,
                                                  const std::function<bool(std::string_view)>& is_target) {
    auto names = list_dir(dir);
    if (!names) return {display(shown) + ": " + names.error().text()};
    std::vector<std::string> failures;
    for (const auto& n : names.value()) {
        const auto target = temp_sibling_target(n);
        // Passing a list of one name reuses the type, owner and mode checks; an empty result means
        // the entry is not ours to remove.
        if (!target || !is_target(*target) || own_temp_siblings(dir, {n}, *target).empty()) continue;
        // Declared inside the loop so that the lock lasts through the removal and is released
        // before the next name.
        Fd locked;
        if (writer_may_hold(dir, n, locked)) continue;
        if (int e = remove_file_in(dir, n); e != 0) failures.push_back(display(shown / n) + ": " + IoError(e).text());
    }
    return failures;
}

std::vector<std::string> remove_temp_siblings(const fs::path& target) {
    const fs::path dir_path = parent_or_dot(target);
    auto opened = open_dir_nofollow(dir_path);
    if (!opened) {
        // No directory means no leftovers, so this is not a failure.
        if (opened.error().code == ENOENT) return {};
        return {display(dir_path) + ": " + opened.error().text()};
    }
    const std::string target_name = target.filename().string();
    return remove_temp_leftovers_in(opened.value(), dir_path,
                                    [&](std::string_view name) { return name == target_name; });
}

// ---- export directories and outside names -------------------------------------

fs::path create_export_dir(const fs::path& parent, std::string_view name, bool exclusive) {
    if (!valid_entry_name(name)) throw CliError::general("Invalid directory name");
    fs::path joined = parent / fs::path(std::string(name));
    // mkdir itself is the test for an existing entry, which leaves no gap between looking and
    // creating. Without exclusive, an existing directory is accepted by ensure_dir below.
    if (exclusive && ::mkdir(joined.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
            throw CliError(ErrorKind::General, "directory_exists", display(joined) + " already exists and was not created by qvl");
        }
        throw io_error(IoError(errno));
    }
    ensure_dir(joined);
    return joined;
}

// Judges the spelling of the path and then its last component. Links in the middle are not looked
// for, so callers pass a path resolved by fs::canonical when that matters.
fs::path require_canonical_dir(const fs::path& p) {
    bool canonical = p.is_absolute();
    for (auto it = p.begin(); canonical && it != p.end(); ++it) {
        // A trailing slash shows up as an empty last part, so "/a/b/" is refused just like
        // "/a/../b".
        if (*it == "." || *it == ".." || (it->empty() && it != p.begin())) canonical = false;
    }
    if (!canonical) throw refuse_path(p, "it is not an absolute canonical path");
    struct stat st {};
    if (int e = look_nofollow(p, st); e != 0) throw io_error(IoError(e));
    if (!S_ISDIR(st.st_mode)) throw refuse_path(p, "it is not a directory");
    return p;
}

// Climbs until an existing ancestor is found, resolves that one, and creates the missing levels on
// the way back. If "/x/l" links to "/y" and "a" is missing, "/x/l/a/b" becomes "/y/a" and then
// "/y/a/b". refuse_link concerns the last component alone.
fs::path ensure_dir_chain(const fs::path& given, bool refuse_link) {
    fs::path p = without_trailing_slash(given);
    struct stat st {};
    int e = look_nofollow(p, st);
    if (e == 0) {
        if (S_ISLNK(st.st_mode) && refuse_link) throw refuse_path(given, "it is a symbolic link");
        struct stat target {};
        // stat follows the link where the look above did not, so a link that leads to a directory
        // is accepted and a dangling one refused.
        if (::stat(p.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) throw refuse_path(given, "it is not a directory");
        std::error_code ec;
        fs::path canon = fs::canonical(p, ec);
        if (ec) throw io_error(IoError(ec.value()));
        return require_canonical_dir(canon);
    }
    if (e != ENOENT) throw io_error(IoError(e));
    fs::path parent = p.parent_path();
    fs::path leaf = p.filename();
    // Ends the recursion for paths that have nothing left to climb to, such as a bare relative
    // name.
    if (parent.empty() || leaf.empty() || parent == p) throw refuse_path(given, "it cannot be created");
    std::string leaf_text = leaf.string();
    if (leaf_text == ".." || leaf_text == "." || !utf8::valid(leaf_text)) throw refuse_path(given, "its name is not usable");
    // Parents may be links, hence false; their resolved form is what the new level is created
    // under.
    fs::path canon_parent = ensure_dir_chain(parent, false);
    // Not exclusive, because another process may create the same level in the meantime.
    return create_export_dir(canon_parent, leaf_text, false);
}

// A relative path is joined to the current directory first, since ensure_dir_chain needs an
// existing ancestor to end at. A link at the last component is refused in both cases.
fs::path ensure_canonical_dir(const fs::path& p) {
    if (p.is_absolute()) return ensure_dir_chain(p, true);
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw io_error(IoError(ec.value()));
    return ensure_dir_chain(cwd / p, true);
}

void remove_tree_or_link(const fs::path& given) {
    fs::path p = without_trailing_slash(given);
    if (!present_nofollow(p)) return;
    fs::path parent = parent_or_dot(p);
    // A link put in place of the parent since it was checked must not carry
    // the removal elsewhere.
    auto opened = open_dir_nofollow(parent);
    if (!opened) {
        if (opened.error().code == ELOOP) throw refuse_path(parent, "it is a symbolic link");
        throw io_error(opened.error());
    }
    // From here on the removal works relative to this descriptor, so replacing the parent's path
    // no longer matters. If p is a link, the link goes and its target stays.
    const Fd dir = opened.take();
    if (int e = remove_at(dir.get(), p.filename().c_str()); e != 0) throw io_error(IoError(e));
}

void remove_export_dir(const fs::path& given) {
    fs::path p = without_trailing_slash(given);
    // Removing "/", "." or ".." would clear a directory other than a named child of its parent, so
    // these are refused before anything is looked at.
    if (p.empty() || !p.has_filename() || p == p.root_path() || p.filename() == ".." || p.filename() == ".") {
        throw refuse_path(given, "it is not an export directory");
    }
    if (!present_nofollow(p)) return;
    std::error_code ec;
    // The resolved parent serves the check alone. The removal goes by p itself, and
    // remove_tree_or_link refuses a parent that is a link.
    fs::path canon = fs::canonical(parent_or_dot(p), ec);
    if (ec) throw io_error(IoError(ec.value()));
    require_canonical_dir(canon);
    remove_tree_or_link(p);
}

// Splits rel into plain names, refuses those that point outside, and opens the rest under root
// without following links. The result may be of any file type and is non-blocking; the caller has
// to check what it got.
IoResult<Fd> open_beneath_root(const fs::path& root, std::string_view rel) {
    const IoError escape(EINVAL, "path must stay beneath the root");
    // Both separators count, so a name that means a root or a drive elsewhere
    // is refused here too.
    if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) return escape;
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound includes the end, so an empty rel or a trailing separator yields one empty part,
    // which is dropped below.
    while (i <= rel.size()) {
        std::size_t j = rel.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = rel.size();
        std::string_view part = rel.substr(i, j - i);
        bool first = parts.empty() && i == 0;
        // ".." is refused in every position, "." just at the front: "./a" is refused while "a/./b"
        // becomes "a/b".
        if (part == ".." || (part == "." && first)) return escape;
        if (first && part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
            return escape;
        }
        if (!part.empty() && part != ".") parts.emplace_back(part);
        i = j + 1;
    }
    if (parts.empty()) return IoError(EINVAL, "empty path");
    // O_PATH needs no read permission on the root, since it serves only as a starting point. Links
    // in root itself are followed.
    const Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return IoError(errno);
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    std::string rel_path;
    // Rejoining with "/" makes a backslash act as a separator: "a\b//c" becomes "a/b/c".
    for (const auto& part : parts) rel_path += (rel_path.empty() ? "" : "/") + part;
    // The zeroed fields matter, because openat2 rejects a structure with values it does not
    // expect.
    open_how how{};
    how.flags = kFlags;
    // The kernel enforces both rules during the lookup itself, so renames made meanwhile cannot
    // lead it outside the root.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long opened = ::syscall(SYS_openat2, dir.get(), rel_path.c_str(), &how, sizeof how);
    if (opened >= 0) return Fd(static_cast<int>(opened));
    if (errno != ENOSYS && errno != EPERM) return IoError(errno);
    // Kernels before 5.6 (or a seccomp filter): one plain name at a time, no link followed.
    Fd at(::dup(dir.get()));
    if (!at) return IoError(errno);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const bool last = k + 1 == parts.size();
        // Intermediate levels are opened as mere path handles and must be directories; the last
        // one is opened for reading. O_NOFOLLOW makes a link fail at each level.
        Fd next(::openat(at.get(), parts[k].c_str(),
                         last ? kFlags | O_NOFOLLOW : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return IoError(errno);
        at = std::move(next);
    }
    return at;
}

// Compares whole components, so "/a/bc" does not begin with "/a/b". The comparison is textual:
// links and ".." are not resolved.
bool path_begins_with(const fs::path& p, const fs::path& prefix) {
    auto a = p.begin();
    for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
        if (b->empty()) continue;  // a trailing separator
        if (a == p.end() || *a != *b) return false;
    }
    return true;
}

// Turns a name from outside into a single usable file name: directories cut off, awkward
// characters replaced, edges trimmed, length capped, device names altered. The order matters,
// since each step judges what the one before has left.
std::optional<std::string> sanitize_file_name(std::string_view requested) {
    // Both separators count, so "x\y/z.txt" gives "z.txt". A name that ends in a separator becomes
    // empty and later yields nullopt.
    if (auto cut = requested.find_last_of("/\\"); cut != std::string_view::npos) requested = requested.substr(cut + 1);
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < requested.size();) {
        char32_t c = utf8::next(requested, i);
        // Control characters, including DEL and the range up to 0x9F, are replaced one for one
        // together with the characters Windows forbids: "a:b" becomes "a_b".
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\"*:<>?|").find(c) != std::u32string_view::npos) {
            c = U'_';
        }
        chars.push_back(c);
    }
    auto is_space = [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; };
    // b and e bound the kept characters, with e exclusive. White space goes first and dots second,
    // so " ..a.. " shrinks to "a".
    std::size_t b = 0, e = chars.size();
    while (b < e && is_space(chars[b])) ++b;
    while (e > b && is_space(chars[e - 1])) --e;
    while (b < e && chars[b] == U'.') ++b;
    while (e > b && chars[e - 1] == U'.') --e;
    // Nothing is left of names such as "..." or blanks, and the caller has to choose a name
    // itself.
    if (b == e) return std::nullopt;
    std::string name;
    for (std::size_t k = b; k < e; ++k) {
        std::string one;
        utf8::append(one, chars[k]);
        // The limit counts UTF-8 bytes and is tested per character, so none is cut in half: at 199
        // bytes a two-byte character would give 201 and ends the loop.
        if (name.size() + one.size() > 200) break;
        name += one;
    }
    // Windows reserves a device name whatever extension follows, so the stem ends at the first
    // dot: "con.tar.gz" gives "con", which is upper-cased for the comparison. Without a dot the
    // whole name is the stem.
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    bool reserved = stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$" ||
                    (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9');
    // "nul.txt" becomes "_nul.txt". The underscore is added after the cut to 200 bytes.
    if (reserved) name.insert(name.begin(), '_');
    return name;
}

}  // namespace qvl::fsx
