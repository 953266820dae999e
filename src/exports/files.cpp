/*
 * Writes revealed content to a new file in a lease's export directory and takes it back when the
 * lease turns out to have changed. export_file_guarded checks the lease, gets the directory and
 * builds the name; write_guarded_export_file then has write_unique_export_file create the file and
 * checks again. A failed second check ends in undo_export, which removes the whole directory, or
 * in remove_export_file, which unlinks the one file when memory was the cause.
 */
#include "exports/files.hpp"

#include <array>
#include <cerrno>
#include <new>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "exports/records.hpp"
#include "fsx/fsx.hpp"
#include "platform/platform.hpp"
#include "text/output.hpp"

namespace qvl::exports {

namespace {

constexpr unsigned kMaxNameAttempts = 100;
constexpr const char* kFallbackName = "credential";

std::string random_hex_prefix() {
    std::array<unsigned char, 16> rnd{};
    try {
        platform::random_bytes(rnd.data(), rnd.size());
    } catch (const CliError&) {
        throw CliError::general("Cannot generate an export filename.");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Each byte gives two digits, high half first: 0x3f becomes "3f", so 16 bytes make 32
    // characters.
    for (unsigned char b : rnd) {
        out += hex[b >> 4];
        out += hex[b & 0xF];
    }
    return out;
}

// Writes everything and flushes it to the device: 0 or an errno.
int write_and_sync(const fsx::Fd& fd, std::span<const std::uint8_t> bytes) {
    if (int e = platform::write_all(fd.get(), bytes.data(), bytes.size()); e != 0) return e;
    // fsync can report a delayed write error that write itself did not, so success is claimed only
    // after it.
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

std::string path_text(const fs::path& p) {
    const std::string raw = p.string();
    if (utf8::valid(raw)) return raw;
    std::string out;
    for (std::size_t i = 0; i < raw.size();) utf8::append(out, utf8::next(raw, i));
    return out;
}

std::string numbered_export_name(std::string_view name, unsigned n) {
    if (n <= 1) return std::string(name);
    const auto dot = name.rfind('.');
    // The last dot counts, unless it is the first character: with n = 2, "a.tar.gz" becomes "a.tar
    // (2).gz" and ".env" becomes ".env (2)".
    const bool has_ext = dot != std::string_view::npos && dot != 0;
    const std::string_view stem = has_ext ? name.substr(0, dot) : name;
    const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

fs::path write_unique_export_file(const fs::path& dir, std::string_view name, std::span<const std::uint8_t> bytes,
                                  const FileNotice& notice) {
    // Creation and clean-up both name the file through this one descriptor, so they mean the same
    // directory even if the path comes to name another.
    auto opened = fsx::open_dir_nofollow(dir);
    if (!opened) throw fsx::io_error(opened.error());
    const fsx::Fd dirfd = opened.take();
    for (unsigned i = 1; i <= kMaxNameAttempts; ++i) {
        const std::string candidate = numbered_export_name(name, i);
        const fs::path path = dir / candidate;
        // Told before the create call, so the file never exists without the listener having heard
        // of its path; the second call below takes that back.
        if (notice) notice(path, true);
        auto created = fsx::create_private_file_in(dirfd, candidate);
        if (!created) {
            if (notice) notice(path, false);
            // Only a taken name leads to the next number. Any other creation error, and any write
            // error further down, ends the loop with a throw.
            if (created.error().code == EEXIST) continue;
            throw fsx::io_error(created.error());
        }
        fsx::Fd fd = created.take();
        const int write_err = write_and_sync(fd, bytes);
        fd.reset();
        if (write_err == 0) return path;
        const fsx::IoError failure(write_err);
        const int remove_err = fsx::remove_file_in(dirfd, candidate);
        if (remove_err == 0) throw fsx::io_error(failure);
        const std::string cleanup = fsx::io_error(fsx::IoError(remove_err)).message;
        // Both causes are reported: why the write failed, and why the partial file is still there.
        throw CliError::general("Cannot finish writing " + fsx::display(path) + " (" + failure.text() +
                                "); the partial export could not be removed (" + cleanup +
                                "). Delete it or run qvl lock to remove the partial export.")
            .with_details({{"cleanupError", cleanup}, {"retainedPath", path_text(path)}});
    }
    throw CliError::general("Too many files with the same name in the export directory");
}

CliError undo_export(const fs::path& dir, const fs::path& file, CliError error) {
    try {
        fsx::remove_export_dir(dir);
        return error;
    } catch (const CliError& removal) {
        error.message += " An exported file was already written to " + fsx::display(file) +
                         " and could not be deleted (" + removal.message +
                         "). Delete it; qvl retries cleanup on its next run.";
        // Details the error already has are kept and added to. Anything but an object is replaced,
        // because setting a string key on an array or a string would throw in nlohmann::json.
        nlohmann::json details = error.has_details() && error.details->is_object() ? *error.details
                                                                                     : nlohmann::json::object();
        details["retainedPath"] = path_text(file);
        details["cleanupError"] = removal.message;
        error.with_details(std::move(details));
        return error;
    }
}

ExportedFile export_file_guarded(const fs::path& configDir, std::string_view profile, std::string_view leaseId,
                                 std::string_view name, std::span<const std::uint8_t> bytes,
                                 const std::function<void()>& ensure_unchanged, const FileNotice& notice) {
    // Checked before the directory and its record are made, so a lease that has already changed
    // leaves neither behind.
    ensure_unchanged();
    const fs::path dir = ensure_lease_export_dir(configDir, profile, leaseId);
    const std::string base = fsx::sanitize_file_name(name).value_or(kFallbackName);
    const std::string file_name = random_hex_prefix() + "-" + base;
    return ExportedFile{write_guarded_export_file(dir, file_name, bytes, ensure_unchanged, notice)};
}

fs::path write_guarded_export_file(const fs::path& dir, std::string_view name, std::span<const std::uint8_t> bytes,
                                   const std::function<void()>& ensure_unchanged, const FileNotice& notice) {
    fs::path path = write_unique_export_file(dir, name, bytes, notice);
    try {
        ensure_unchanged();
    } catch (const CliError& changed) {
        // A shortage reported as a CliError proves nothing about the lease, so it skips the
        // directory removal and only this file goes.
        if (!changed.for_lack_of_memory()) {
            // The lease no longer stands behind anything exported under it.
            try {
                // The inner handler takes bad_alloc alone: the CliError that undo_export returns
                // passes through it to the caller, while a shortage inside undo_export falls back
                // to unlinking the one file.
                throw undo_export(dir, path, changed);
            } catch (const std::bad_alloc&) {
                remove_export_file(path);
                throw;
            }
        }
        remove_export_file(path);
        throw;
    } catch (...) {
        // The check itself failed (memory): the lease may still stand, and so
        // may its other exports; only this file goes.
        remove_export_file(path);
        throw;
    }
    return path;
}

void remove_export_file(const fs::path& file) noexcept { (void)::unlink(file.c_str()); }

void print_export_result(bool json, const fs::path& path, bool verified, bool managed) {
    if (json) {
        nlohmann::json doc = nlohmann::json::object();
        doc["managed"] = managed;
        doc["path"] = path_text(path);
        doc["verified"] = verified;
        print_json(doc);
        return;
    }
    // Only this text form is clipped; the JSON document carries the whole path.
    print_out_line("Saved " + clip_text(path_text(path), kClipDefault) + " (" + (verified ? "verified" : "unverified") +
                   ")");
}

}  // namespace qvl::exports
