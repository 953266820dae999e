/*
 * Lets an unlock notice that the vault was locked while it waited. The unlock remembers a value
 * from read_lock_epoch and later hands it to check_lock_epoch_unchanged; a bump in between makes
 * the two differ. Reading refuses a damaged file, while bumping replaces it, which is how a lock
 * repairs the counter.
 */
#include "config/lock_epoch.hpp"

#include "text/output.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "platform/platform.hpp"

namespace qvl {

namespace fs = std::filesystem;

namespace {
// The longest valid epoch text: 20 digits and a line feed.
constexpr std::uint64_t kLockEpochLimit = 21;
}  // namespace

fs::path lock_epoch_path(const fs::path& dir, std::string_view profile) {
    return dir / ("lock-epoch-" + std::string(profile));
}

std::optional<std::uint64_t> parse_lock_epoch(std::span<const std::uint8_t> content) {
    std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    if (text.empty() || text.size() > 21 || !utf8::valid(text)) return std::nullopt;
    if (text.back() == '\n') text.remove_suffix(1);
    // A lone line feed is damage, not zero.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot overflow: after 1844674407370955161 a 5
        // gives exactly UINT64_MAX and passes, while a 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t read_lock_epoch(const fs::path& dir, std::string_view profile) {
    fs::path path = lock_epoch_path(dir, profile);
    fsx::StateRead content = fsx::read_state_file(path, kLockEpochLimit);
    // Neither bytes nor oversized means there is no file yet; the first bump writes 1, which
    // differs from this 0.
    if (!content.bytes && !content.oversized) return 0;
    if (content.bytes) {
        if (auto v = parse_lock_epoch(*content.bytes)) return *v;
    }
    throw CliError::general("The lock epoch file " + fsx::display(path) +
                            " is corrupt. Run `qvl lock` to reset it, then unlock again.");
}

std::uint64_t bump_lock_epoch(const fs::path& dir, std::string_view profile) {
    fsx::ensure_private_dir(dir);
    fs::path path = lock_epoch_path(dir, profile);
    std::optional<std::uint64_t> next;
    try {
        fsx::StateRead content = fsx::read_state_file(path, kLockEpochLimit);
        if (!content.bytes && !content.oversized) next = 1;
        else if (content.bytes) {
            if (auto v = parse_lock_epoch(*content.bytes)) next = *v + 1;  // wraps at 2^64
        }
    } catch (const CliError&) {
        // Unreadable: start again from a random value below.
    }
    // A fixed restart such as 1 could equal the value a waiting unlock remembers and hide this
    // bump; a random one almost surely differs.
    if (!next) {
        std::uint64_t r = 0;
        platform::random_bytes(&r, sizeof r);
        next = r;
    }
    fsx::write_private_file(path, std::to_string(*next) + "\n");
    return *next;
}

void check_lock_epoch_unchanged(const fs::path& dir, std::string_view profile, std::uint64_t expected) {
    // Equality is compared, not order, so a wrap to 0 or a random restart also counts as a change.
    if (read_lock_epoch(dir, profile) == expected) return;
    throw CliError(ErrorKind::General, "unlock_superseded_by_lock",
                   "The vault was locked from another qvl command while this unlock waited. Nothing was unlocked; run "
                   "`qvl unlock` again.");
}

std::optional<std::string> bump_lock_epoch_or_warn(const SessionContext& session, bool* short_of_memory) {
    try {
        bump_lock_epoch(session.configDir, session.profileName);
        return std::nullopt;
    } catch (const CliError& e) {
        // The flag is set here but not cleared on success, so the caller must start it at false.
        if (short_of_memory != nullptr && e.for_lack_of_memory()) *short_of_memory = true;
        return fsx::display(lock_epoch_path(session.configDir, session.profileName)) + ": " + e.message +
               " (an unlock still waiting in another qvl process may save its lease; run `qvl lock` again once it "
               "finishes)";
    }
}

}  // namespace qvl
