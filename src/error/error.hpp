#pragma once
// The one error type of the program. Fallible operations throw CliError;
// nothing else escapes a subsystem's public functions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace qvl {

class ErrorKind {
public:
    enum class Tag { General, Usage, Auth, Locked, Access, Conflict, Interrupted, Exit };

    constexpr ErrorKind(Tag t) : tag_(t), exit_(0) {}  // NOLINT(google-explicit-constructor)
    static constexpr ErrorKind exit(std::int32_t code) { ErrorKind k(Tag::Exit); k.exit_ = code; return k; }

    static constexpr Tag General = Tag::General;
    static constexpr Tag Usage = Tag::Usage;
    static constexpr Tag Auth = Tag::Auth;
    static constexpr Tag Locked = Tag::Locked;
    static constexpr Tag Access = Tag::Access;
    static constexpr Tag Conflict = Tag::Conflict;
    static constexpr Tag Interrupted = Tag::Interrupted;

    constexpr Tag tag() const { return tag_; }
    constexpr std::int32_t exit_payload() const { return exit_; }
    // Exit code of the kind alone: 1, 2, 3, 4, 5, 6, 130 or the carried code.
    std::int32_t code() const;

    friend constexpr bool operator==(ErrorKind a, ErrorKind b) { return a.tag_ == b.tag_ && a.exit_ == b.exit_; }

private:
    Tag tag_;
    std::int32_t exit_;
};

extern const char* const kUnlockHint;     // the standard unlock hint
extern const char* const kLoginHint;      // "Run `qvl login` in your own terminal."
extern const char* const kWriteScopeHint; // hint for read-only tokens

class CliError {
public:
    std::string code;
    std::string message;
    std::optional<std::string> hint;
    ErrorKind kind = ErrorKind::General;
    std::shared_ptr<nlohmann::json> details;  // absent when null; copied deeply
    std::optional<std::uint16_t> status;
    std::optional<std::uint8_t> signal;
    // The system's error number behind an I/O failure, when one is known.
    std::optional<int> os_error;
    bool reported = false;

    CliError(ErrorKind k, std::string code, std::string message);
    CliError(const CliError& o);
    CliError& operator=(const CliError& o);
    CliError(CliError&&) noexcept = default;
    CliError& operator=(CliError&&) noexcept = default;
    ~CliError();

    static CliError general(std::string message);
    static CliError usage(std::string message);
    static CliError from_io_error(const std::string& io_text);
    // "I/O error: {system text} (os error {n})".
    static CliError from_io_errno(int err);
    static CliError from_io_error(const std::error_code& ec);
    static CliError from_json_error(const std::string& json_text);
    // "Out of memory: {what} needed more memory than the system would give."
    // (os error ENOMEM): a shortage, never the failure of what was attempted.
    static CliError out_of_memory(std::string_view what);
    // A system call's errno: ENOMEM is a shortage ("a system call"), whatever
    // the call was; nothing for any other value.
    static std::optional<CliError> refused_by_system(int err);

    CliError&& with_details(nlohmann::json value) &&;
    CliError& with_details(nlohmann::json value) &;
    CliError&& with_hint(std::string h) &&;
    CliError&& with_status(std::uint16_t s) &&;
    CliError&& mark_reported() &&;

    bool has_details() const { return details != nullptr; }
    // The system ran out of descriptors or memory: a cause of its own, never
    // to be read as what the failed operation would otherwise mean.
    bool for_lack_of_resources() const;
    // The system ran out of memory (out_of_memory, or ENOMEM behind an I/O error).
    bool for_lack_of_memory() const;

    // The status the process exits with. A failure never exits 0 and the
    // status fits 8 bits: out-of-range values become 1.
    std::int32_t exit_code() const;

    const char* what() const noexcept { return message.c_str(); }
};

CliError locked_error(std::string message);
CliError auth_required_error(std::string message);
CliError interrupted_error(int signal, std::string message);
CliError access_error(std::string code, std::string message);
CliError with_write_scope_hint(CliError e);

// The text of a standard exception (CliError is not one): "out of memory",
// else what().
std::string failure_text(const std::exception& e);
// Whether a standard exception is a refused allocation (std::bad_alloc).
bool caused_by_memory(const std::exception& e);

}  // namespace qvl
