/*
 * Implements the error value that carries a failure from where it happens to the process's exit
 * status. Factories and the with_ methods fill in code, message, kind and extras, and exit_code()
 * finally reduces kind and signal to one number. I/O failures pass through an errno check first,
 * so that running out of memory is reported as a shortage and not as a problem with the file at
 * hand. The for_lack_of_ queries later recognise such cases by os_error, not by the text.
 */
#include "error/error.hpp"

#include <cerrno>
#include <new>

#include <nlohmann/json.hpp>

namespace qvl {

const char* const kUnlockHint =
    "Run `qvl unlock` in your own terminal (never paste your passphrase into an AI chat), then retry.";
const char* const kLoginHint = "Run `qvl login` in your own terminal.";
const char* const kWriteScopeHint =
    "Read-only tokens cannot create or edit assets. Run `qvl login --scope write` to request a write token.";

std::int32_t ErrorKind::code() const {
    switch (tag_) {
        case Tag::General: return 1;
        case Tag::Usage: return 2;
        case Tag::Auth: return 3;
        case Tag::Locked: return 4;
        case Tag::Access: return 5;
        case Tag::Conflict: return 6;
        case Tag::Interrupted: return 130;
        // The carried code is returned unchecked; CliError::exit_code() brings it into range.
        case Tag::Exit: return exit_;
    }
    return 1;
}

CliError::CliError(ErrorKind k, std::string c, std::string m) : code(std::move(c)), message(std::move(m)), kind(k) {}

// Details are cloned, so changing them through one copy leaves the other alone. A defaulted copy
// would share the JSON object behind the shared_ptr.
CliError::CliError(const CliError& o)
    : code(o.code), message(o.message), hint(o.hint), kind(o.kind),
      details(o.details ? std::make_shared<nlohmann::json>(*o.details) : nullptr),
      status(o.status), signal(o.signal), os_error(o.os_error), reported(o.reported) {}

CliError& CliError::operator=(const CliError& o) {
    if (this != &o) {
        // The copy is made first and then moved in by the noexcept move: if an allocation throws,
        // *this is still unchanged.
        CliError copy(o);
        *this = std::move(copy);
    }
    return *this;
}

CliError::~CliError() = default;

CliError CliError::general(std::string message) { return CliError(ErrorKind::General, "error", std::move(message)); }
CliError CliError::usage(std::string message) { return CliError(ErrorKind::Usage, "usage", std::move(message)); }
CliError CliError::from_io_error(const std::string& t) { return general("I/O error: " + t); }
CliError CliError::from_io_errno(int err) { return from_io_error(std::error_code(err, std::system_category())); }
CliError CliError::from_io_error(const std::error_code& ec) {
    // std::filesystem reports errno values in the generic category, the
    // rest of the program in the system one: both are the system's errno.
    const bool errno_value = ec.category() == std::system_category() || ec.category() == std::generic_category();
    // ENOMEM leaves here as an out-of-memory error. ENOENT (2) goes on and gives the system's text
    // followed by "(os error 2)", with os_error set to 2.
    if (auto shortage = errno_value ? refused_by_system(ec.value()) : std::nullopt) return std::move(*shortage);
    CliError e = from_io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    // Values of other categories are not errno numbers; storing one could make the for_lack_of_
    // queries match by coincidence.
    if (errno_value) e.os_error = ec.value();
    return e;
}

bool CliError::for_lack_of_resources() const {
    // EMFILE is the process's own descriptor limit, ENFILE the system-wide one.
    return os_error && (*os_error == EMFILE || *os_error == ENFILE || *os_error == ENOMEM);
}
bool CliError::for_lack_of_memory() const { return os_error == ENOMEM; }
CliError CliError::out_of_memory(std::string_view what) {
    CliError e = general("Out of memory: " + std::string(what) + " needed more memory than the system would give.");
    e.os_error = ENOMEM;
    return e;
}
std::optional<CliError> CliError::refused_by_system(int err) {
    // A system call refused memory is a shortage, not a file's problem.
    if (err != ENOMEM) return std::nullopt;
    return out_of_memory("a system call");
}
CliError CliError::from_json_error(const std::string& t) { return general("Invalid JSON: " + t); }

CliError& CliError::with_details(nlohmann::json value) & {
    details = std::make_shared<nlohmann::json>(std::move(value));
    return *this;
}
CliError&& CliError::with_details(nlohmann::json value) && { with_details(std::move(value)); return std::move(*this); }
CliError&& CliError::with_hint(std::string h) && { hint = std::move(h); return std::move(*this); }
CliError&& CliError::with_status(std::uint16_t s) && { status = s; return std::move(*this); }
CliError&& CliError::mark_reported() && { reported = true; return std::move(*this); }

std::int32_t CliError::exit_code() const {
    // A signal takes precedence over the kind: SIGTERM (15) gives 143. The range check then turns
    // a carried exit code of 0 or 256 into 1, and likewise signal 200, whose sum is 328.
    std::int32_t v = signal ? 128 + static_cast<std::int32_t>(*signal) : kind.code();
    return (v >= 1 && v <= 255) ? v : 1;
}

CliError locked_error(std::string message) {
    return CliError(ErrorKind::Locked, "locked", std::move(message)).with_hint(kUnlockHint);
}

CliError auth_required_error(std::string message) {
    return CliError(ErrorKind::Auth, "auth_required", std::move(message)).with_hint(kLoginHint);
}

CliError interrupted_error(int signal, std::string message) {
    CliError e(ErrorKind::Interrupted, "interrupted", std::move(message));
    // A number outside 1 to 255 wouldn't fit the field and is left out; the exit code is then the
    // kind's own 130.
    if (signal >= 1 && signal <= 255) e.signal = static_cast<std::uint8_t>(signal);
    return e;
}

CliError access_error(std::string code, std::string message) {
    return CliError(ErrorKind::Access, std::move(code), std::move(message));
}

CliError with_write_scope_hint(CliError e) {
    // Replaces any hint the error already had.
    e.hint = kWriteScopeHint;
    return e;
}

std::string failure_text(const std::exception& e) {
    // Tested first because what() of a bad_alloc is implementation-defined text that says little
    // to a user.
    if (caused_by_memory(e)) return "out of memory";
    return e.what();
}

// The cast also matches classes derived from bad_alloc, such as std::bad_array_new_length.
bool caused_by_memory(const std::exception& e) { return dynamic_cast<const std::bad_alloc*>(&e) != nullptr; }

}  // namespace qvl
