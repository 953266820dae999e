/*
 * Reads the duration of an unlock and builds the errors and warnings it can end with. The warnings
 * for a memory shortage are written in advance and only switched on or off later: one stands from
 * before the lease request, the constructor of the new lease's warnings takes over from it, and
 * storing the lease switches to the ones that then apply. The remaining functions map a cancel
 * stage or a service error to the wording the user sees.
 */
#include "auth/unlock_outcome.hpp"

#include <unicode/uchar.h>

#include <cstdio>

#include "lease/lock.hpp"
#include "lease/store.hpp"
#include "text/output.hpp"

namespace qvl::auth {

namespace {

CliError invalid_ttl(std::string_view text) {
    return CliError::usage("Invalid --ttl " + quoted_text(text) + "; use a duration like 30m or 2h");
}

// Seconds per unit, and nanoseconds per unit for the sub-second ones.
struct Unit {
    std::string_view name;
    std::uint64_t seconds;
    std::uint64_t nanos;
};
// One of the two factors is zero in each row, so parse_ttl can apply both without asking which
// kind of unit it has. Names match by exact case: "2H" is refused.
constexpr Unit kUnits[] = {
    {"ns", 0, 1}, {"nsec", 0, 1}, {"us", 0, 1000}, {"usec", 0, 1000}, {"ms", 0, 1000000}, {"msec", 0, 1000000},
    {"s", 1, 0}, {"sec", 1, 0}, {"secs", 1, 0}, {"second", 1, 0}, {"seconds", 1, 0},
    {"m", 60, 0}, {"min", 60, 0}, {"mins", 60, 0}, {"minute", 60, 0}, {"minutes", 60, 0},
    {"h", 3600, 0}, {"hr", 3600, 0}, {"hrs", 3600, 0}, {"hour", 3600, 0}, {"hours", 3600, 0},
    {"d", 86400, 0}, {"day", 86400, 0}, {"days", 86400, 0},
    {"w", 604800, 0}, {"week", 604800, 0}, {"weeks", 604800, 0},
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = utf8::next(text, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            default: break;
        }
        const auto type = u_charType(static_cast<UChar32>(c));
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
            type == U_PARAGRAPH_SEPARATOR || type == U_UNASSIGNED || type == U_SURROGATE || type == U_PRIVATE_USE_CHAR) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            utf8::append(out, c);
        }
    }
    return out + "\"";
}

// Adds up pairs of number and unit: "1h30m" gives 3600 + 1800 = 5400. Blanks may follow a pair but
// not split it, so "1 h" and "1.5h" both fail with an empty unit name.
std::uint64_t parse_ttl(std::string_view text) {
    std::string_view s = trim_white_space(text);
    if (s.empty()) throw invalid_ttl(text);
    // Seconds and nanoseconds, saturating far above the limit.
    constexpr std::uint64_t kCap = 1ull << 40;
    std::uint64_t secs = 0, nanos = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!(s[i] >= '0' && s[i] <= '9')) throw invalid_ttl(text);
        std::uint64_t n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(s[i] - '0'), kCap);
            ++i;
        }
        std::size_t start = i;
        while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
        std::string_view name = s.substr(start, i - start);
        const Unit* unit = nullptr;
        for (const auto& u : kUnits)
            if (u.name == name) unit = &u;
        if (!unit) throw invalid_ttl(text);
        // With n capped at 2^40, even weeks give about 6.6e17, which fits 64 bits, so the product
        // cannot wrap round to a small value that would pass the limit check.
        secs = std::min(secs + std::min(n * unit->seconds, kCap), kCap);
        nanos += std::min(n, kCap) * unit->nanos;
        // Whole seconds are carried over from the small units: "90000ms" is 9e10 nanoseconds,
        // hence 90 seconds and no rest.
        secs = std::min(secs + nanos / 1000000000, kCap);
        nanos %= 1000000000;
        while (i < s.size() && is_space(s[i])) ++i;
    }
    // The rest in nanoseconds counts only at the upper limit: "8h 1ms" is refused, while "90s
    // 500ms" passes and returns 90.
    if (secs < 60 || secs > 28800 || (secs == 28800 && nanos != 0))
        throw CliError::usage("--ttl must be between 1m and 8h");
    return secs;
}

namespace {

constexpr std::string_view kRequestedLeaseStaysValid =
    "a lease it made stays valid on the server until it expires. If this device may be compromised, revoke the CLI "
    "token in Account Security.";

}  // namespace

std::size_t NewLeaseWarnings::requested(UntoldWarnings& untold) {
    return untold.add("The lease request may have reached the server before memory ran out; " +
                      std::string(kRequestedLeaseStaysValid));
}

CliError lease_request_error(CliError error) {
    // Only this code leaves open whether the request arrived; the added sentence continues the
    // message already there.
    if (error.code != "outcome_unknown") return error;
    error.message += " If it was, " + std::string(kRequestedLeaseStaysValid);
    return error;
}

NewLeaseWarnings::NewLeaseWarnings(UntoldWarnings& untold, std::size_t requested, std::string_view what,
                                   const std::string& id, const std::string& expiresAt)
    : untold_(untold),
      not_revoked_(untold.add(orphan_lease_note(what, id, kRevocationOutOfMemory, expiresAt))),
      saved_(untold.add("The unlock was saved locally before memory ran out: the " + std::string(what) + " " +
                            clip_text(id, kClipDefault) + " stays valid until " + clip_text(expiresAt, kClipDefault) +
                            ". Run `qvl lock` to end it.",
                        false)),
      replaced_(untold.add("A lease this unlock replaced may not have been revoked on the server; it stays valid "
                           "there until it expires. If this device may be compromised, revoke the CLI token in "
                           "Account Security.",
                           false)) {
    // The request's warning is withdrawn last, after the three new texts exist, so a shortage
    // while building them still leaves a warning standing.
    untold.stand(requested, false);
}

void NewLeaseWarnings::stored(bool replaced_some) noexcept {
    // The texts already exist, so this step builds nothing; the lease now counts as saved and no
    // longer as one to be revoked.
    untold_.stand(not_revoked_, false);
    untold_.stand(saved_, true);
    untold_.stand(replaced_, replaced_some);
}

void NewLeaseWarnings::replaced_told() noexcept { untold_.stand(replaced_, false); }

CliError unlock_cancelled_error(UnlockCancelStage stage) {
    switch (stage) {
        case UnlockCancelStage::CreatingLease:
            return interrupted_error(2, "Cancelled. No local unlock was saved. The lease request may have reached "
                                        "the server; any lease it created expires by itself.");
        case UnlockCancelStage::StoringLease:
            return interrupted_error(2, "Cancelled. No local unlock was saved.");
        // The new lease is already in force at this stage, so the message after the switch
        // applies.
        case UnlockCancelStage::RevokingPrevious:
            break;
    }
    return interrupted_error(2, "Cancelled after the unlock was already saved locally. Run `qvl lock` to end it.");
}

CliError identity_file_removed_error() {
    return CliError(ErrorKind::Usage, "identity_file_removed",
                    "--identity-file was removed. Identity backup files are no longer supported. Unlock with your "
                    "passphrase, or in the web app.")
        .with_hint("Backup files you downloaded earlier still contain your private identity. Delete them; Quorvel "
                   "no longer uses them.");
}

CliError identity_changed_error(CliError error) {
    if (error.code != "identity_changed") return error;
    // Built afresh so that the incoming message is not shown; only the status is carried over.
    CliError e(ErrorKind::General, "identity_changed",
               "Your vault identity changed while qvl was waiting. Run `qvl unlock` again.");
    e.status = error.status;
    return e;
}

}  // namespace qvl::auth
