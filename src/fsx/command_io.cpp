/*
 * Reads instructions and secrets for commands under size limits, and writes their results to
 * private files. Input bytes come from a file or from stdin and pass through utf8_or_fail before a
 * caller sees them as text; stdin reads share one process-wide mutex. For output,
 * prepare_output_path is the early check and write_output_file does the work later, clearing
 * leftovers first and then choosing between an unnamed and a named temporary file. The target may
 * change between the two calls, so the unnamed route still refuses a name that has since been
 * taken.
 */
#include "fsx/command_io.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/test_pause.hpp"

namespace qvl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstructionsNotUtf8 = "The instructions must be UTF-8 text";
constexpr const char* kSecretNotUtf8 = "The secret must be UTF-8 text; attach binary files with --attach";

SecretString utf8_or_fail(SecretBytes&& bytes, std::string_view not_utf8) {
    auto text = fsx::into_utf8_or_wipe(std::move(bytes));
    if (!text) throw CliError::usage(std::string(not_utf8));
    return std::move(*text);
}

// A bare name such as "out.txt" has an empty parent, which stat and canonical would reject, so it
// becomes ".".
fs::path parent_dir(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Leftovers in the target's directory, that directory reached as the user
// named it (links among its levels followed). Failures are left for the next
// write.
void remove_output_leftovers(const fs::path& path) {
    std::error_code ec;
    const fs::path dir = fs::canonical(parent_dir(path), ec);
    // Only the parent was resolved; the last component is joined as given, so a link at the target
    // itself is not followed.
    if (!ec) (void)fsx::remove_temp_siblings(dir / path.filename());
}

// A new file written without a name and named once it is whole, so a
// process killed meanwhile leaves nothing on disk. False, with nothing left
// on disk, where such a file cannot be made or named; the named temporary
// file is the way then.
bool write_unnamed_output(const fs::path& path, std::string_view bytes) {
    if (platform::unnamed_files_off_for_test()) return false;
    auto created = fsx::create_unnamed_private_file(parent_dir(path));
    if (!created) return false;
    const platform::Fd fd = created.take();
    int err = platform::write_all(fd.get(), bytes.data(), bytes.size());
    // fsync runs only after a complete write, and before the file gets its name, so that a crash
    // cannot leave the name on partial content. err keeps the first failure.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    // Thrown instead of returning false: a failed write, such as on a full disk, is reported and
    // not retried through the named file.
    if (err != 0) throw fsx::io_error(platform::IoError(err));
    platform::state_file_step();
    const int linked = fsx::link_unnamed_file(fd, path);
    // A taken name is final, since this route runs only without force. Other link errors return
    // false, and the caller writes the bytes again through a named file.
    if (linked == EEXIST) throw fsx::cannot_create_error(path, platform::IoError(linked));
    if (linked != 0) return false;
    platform::sync_parent_dir(path);
    return true;
}

}  // namespace

// The mutex is not recursive: a thread that holds it must not call read_stdin_capped, which locks
// it again.
std::mutex& stdin_lock() {
    static std::mutex m;
    return m;
}

SecretBytes read_stdin_capped(std::uint64_t limit, std::string_view label, std::string_view terminal_prompt) {
    std::lock_guard lk(stdin_lock());
    if (terminal_prompt.empty() || !platform::is_terminal(platform::Stream::In))
        return fsx::read_to_end_capped(STDIN_FILENO, limit, label);
    // Declared after the lock guard and alive until the return, so it covers the whole read and is
    // destroyed before the lock is let go.
    platform::UnechoedInput input(STDIN_FILENO, terminal_prompt, label);
    return fsx::read_to_end_capped(input, limit, label);
}

SecretString read_stdin_text(std::uint64_t limit, std::string_view label, std::string_view not_utf8,
                             std::string_view terminal_prompt) {
    return utf8_or_fail(read_stdin_capped(limit, label, terminal_prompt), not_utf8);
}

// No option gives nothing, while an empty file gives an empty string. A file really named "-" can
// be passed as "./-".
std::optional<std::string> read_instructions_input(const std::optional<std::string>& instructions_file) {
    if (!instructions_file) return std::nullopt;
    SecretString text = *instructions_file == "-"
                            ? read_stdin_text(kInstructionsLimit, "the instructions", kInstructionsNotUtf8)
                            : utf8_or_fail(fsx::read_input_file(*instructions_file, kInstructionsLimit, "the instructions"),
                                           kInstructionsNotUtf8);
    return std::string(text.view());
}

std::optional<SecretString> read_secret_input(const std::optional<fs::path>& secret_file, bool secret_stdin) {
    // When both sources are given, the file wins and stdin is left unread.
    if (secret_file) return utf8_or_fail(fsx::read_input_file(*secret_file, kSecretLimit, "the secret"), kSecretNotUtf8);
    if (!secret_stdin) return std::nullopt;
    SecretString text =
        read_stdin_text(kSecretLimit, "the secret", kSecretNotUtf8, "Secret (not shown; Enter, then Ctrl-D to finish): ");
    // Drops the line ending that typing or echo adds: "pw\r\n" becomes "pw", "pw\n\n" becomes
    // "pw\n", and a lone final "\r" stays. Input of just "\n" gives an empty secret, not an absent
    // one.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return text;
}

// Each reader consumes stdin to its end, so a second one would find nothing left.
void check_single_stdin_reader(const std::optional<std::string>& instructions_file, bool secret_stdin) {
    if (instructions_file && *instructions_file == "-" && secret_stdin) {
        throw CliError::usage("Only one of --instructions-file - and --secret-stdin can read stdin");
    }
}

void prepare_output_path(const fs::path& path, bool force) {
    const std::string shown = fsx::display(path);
    const fs::path parent = parent_dir(path);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw CliError::usage("Cannot create " + shown + ": the parent directory does not exist or is not a directory");
    }
    // lstat does not follow a link at the target, so even a dangling link counts as existing, and
    // with force it is refused as not a regular file. The parent check above uses stat, so a
    // linked parent directory is accepted.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw CliError::usage("Cannot inspect " + shown + ": " + platform::IoError(errno).text());
    }
    if (!force) throw CliError::usage(shown + " already exists; pass --force to replace it");
    if (!S_ISREG(st.st_mode)) throw CliError::usage("Cannot replace " + shown + ": it is not a regular file");
}

void write_output_file(const fs::path& path, std::string_view bytes, bool force) {
    // A writer killed before its rename left its named temporary file, with
    // the bytes in it, beside this target.
    remove_output_leftovers(path);
    // With force the unnamed route is skipped, because linking a name cannot replace an existing
    // file.
    if (force || !write_unnamed_output(path, bytes)) {
        if (force) fsx::write_private_file(path, bytes);
        else fsx::write_new_private_file(path, bytes);
    }
}

fs::path attachment_output_path(const std::string& path, std::string_view attachment_name) {
    struct stat st {};
    // stat follows links, so a link to a directory counts as one. For "report.pdf", an existing
    // directory "out" gives "out/report.pdf"; if "out" does not exist, it becomes the file itself.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        auto name = fsx::sanitize_file_name(attachment_name);
        if (!name) throw CliError::usage("The attachment name is not a usable file name; pass a file path");
        return fs::path(path) / *name;
    }
    return fs::path(path);
}

}  // namespace qvl
