/*
 * Locks the vault and turns the resulting report into status lines, warnings and one final error.
 * The lock itself runs under an interrupt scope, and the remaining functions only read its report.
 * Failed revocations and failed local cleanup are merged into one list of problems, from which a
 * single error is built. In text mode the status lines come out before that error is thrown, so
 * the user still learns what was locked.
 */
#include "commands/lock.hpp"

#include "text/output.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "error/report.hpp"
#include "platform/platform.hpp"
#include "platform/signals.hpp"

namespace qvl {

namespace {

std::string lease_line(const LockReport& r) {
    // Covers local cleanup only. A failed revocation does not change it; that shows in the choice
    // of branch and in the problem lines.
    const bool clean = !r.leaseFileError && r.exportWipeFailures.empty() && r.ringLeaseFileErrors.empty() &&
                       !r.lockEpochError;
    if (r.hadLease && r.serverRevoked) {
        return clean ? "Locked. The lease was revoked and deleted, and its exports were wiped."
                     : "The lease was revoked on the server, but some local files could not be deleted.";
    }
    if (r.hadLease) {
        return clean ? "Locked locally: the lease file and its exports were deleted."
                     : "Locked locally, but some local files could not be deleted.";
    }
    // With no main lease but some ring leases, "Already locked." would be untrue. The empty string
    // tells the caller to print nothing here and leave it to ring_line.
    if (!r.ringLeases.empty()) return {};
    return clean ? "Already locked." : "Already locked, but some local files could not be deleted or updated.";
}

std::string ring_line(const LockReport& r) {
    std::vector<std::string> names;
    // One ring that was not revoked gives the whole sentence its weaker form: of keys A and B with
    // only A revoked, the line says both were locked locally. The problem lines then name B. The
    // caller must not pass an empty ring list, which would read as revoked keys without names.
    bool all = true;
    for (const auto& ring : r.ringLeases) {
        names.push_back(keyring_display_name(ring));
        all = all && ring.serverRevoked;
    }
    const std::string joined = join_texts(names, ", ");
    if (names.size() == 1) {
        return all ? "Locked the team vault key " + joined + ": its lease was revoked and the file deleted."
                   : "Locked the team vault key " + joined + " locally: its lease file was deleted.";
    }
    return all ? "Locked the team vault keys " + joined + ": their leases were revoked and the files deleted."
               : "Locked the team vault keys " + joined + " locally: their lease files were deleted.";
}

}  // namespace

// Each kind of failure gives at most one line, with its files joined inside it. An empty result
// means that no cleanup failure was recorded.
std::vector<std::string> cleanup_failure_lines(const LockReport& r) {
    std::vector<std::string> lines;
    if (r.leaseFileError) lines.push_back("The lease file could not be deleted: " + *r.leaseFileError + ".");
    if (!r.ringLeaseFileErrors.empty()) {
        lines.push_back("Keyring lease files could not be deleted: " + join_texts(r.ringLeaseFileErrors, "; ") + ".");
    }
    if (!r.exportWipeFailures.empty()) {
        lines.push_back("Exported plaintext could not be deleted; remove it by hand: " +
                        join_texts(r.exportWipeFailures, "; ") + ".");
    }
    if (r.lockEpochError) lines.push_back("The lock could not be recorded: " + *r.lockEpochError + ".");
    return lines;
}

// Without problems there is no error, even if the user interrupted or memory ran short. Otherwise
// an interrupt outranks the memory shortage, and both outrank the general error; the problem texts
// are kept in all three cases.
std::optional<CliError> problems_error(const std::vector<std::string>& problems, const CancelToken& interrupt,
                                       bool short_of_memory) {
    if (problems.empty()) return std::nullopt;
    if (interrupt.cancelled()) return interrupted_error(interrupt.signal(), join_texts(problems, " "));
    if (!short_of_memory) return CliError::general(join_texts(problems, " "));
    CliError e = CliError::out_of_memory("cleaning up the local lease files");
    e.message += " " + join_texts(problems, " ");
    return e;
}

std::vector<std::string> revocation_failure_lines(const LockReport& r) {
    std::vector<std::string> problems;
    // Without a main lease there was nothing to revoke, so serverRevoked being false is not a
    // problem then.
    if (r.hadLease && !r.serverRevoked)
        problems.push_back(lease_not_revoked_text(r.serverError.value_or("unknown error"), r.expiresAt));
    for (const auto& l : r.leftoverLeases) {
        if (l.serverRevoked) continue;
        problems.push_back(leftover_not_revoked_text(l.leaseId, l.serverError.value_or("unknown error"), l.expiresAt));
    }
    for (const auto& ring : r.ringLeases) {
        if (ring.serverRevoked) continue;
        problems.push_back(
            ring_not_revoked_text(keyring_display_name(ring), ring.serverError.value_or("unknown error")));
    }
    return problems;
}

namespace {

// Revocation failures come first, then cleanup. One unrevoked lease and two undeletable exports
// make two entries, since the exports share a line.
std::vector<std::string> lock_problems(const LockReport& r) {
    std::vector<std::string> problems = revocation_failure_lines(r);
    for (auto& line : cleanup_failure_lines(r)) problems.push_back(std::move(line));
    return problems;
}

}  // namespace

void print_lock_report(bool json, const LockReport& r, const CancelToken& interrupt) {
    // Only a warning: it is not added to the problems, so it does not make the command fail. It
    // goes to stderr in JSON mode too.
    if (r.revealInFlight) {
        print_err_line("warning: a reveal in another qvl process was still running after the wait; it was not waited for.");
    }
    const std::vector<std::string> problems = lock_problems(r);
    if (json) return print_json_outcome(lock_report_json(r), problems_error(problems, interrupt, r.shortOfMemory));
    if (std::string line = lease_line(r); !line.empty()) {
        print_out_line(line);
        // A process cannot change its parent shell's environment, so the user has to unset the
        // variable. The hint appears only after a confirmed revocation.
        if (r.hadLease && r.serverRevoked && platform::env("QVL_SESSION")) print_err_line("You can now `unset QVL_SESSION`.");
    }
    if (!r.ringLeases.empty()) print_out_line(ring_line(r));
    // Leftover leases that could not be revoked are skipped here because they are already among
    // the problems.
    for (const auto& l : r.leftoverLeases) {
        if (l.serverRevoked) {
            print_out_line("The lease " + clip_text(l.leaseId, kClipDefault) +
                           " left behind by an interrupted unlock was revoked and deleted.");
        }
    }
    if (auto e = problems_error(problems, interrupt, r.shortOfMemory)) throw std::move(*e);
}

void run_lock_command(const std::optional<std::string>& profile, bool json) {
    SessionContext session = load_session(profile);
    telling_untold_warnings([&](UntoldWarnings& untold) {
        // Declared outside the block because the report printer still asks it, after the scope has
        // ended, whether an interrupt arrived and which signal it was.
        CancelToken interrupt;
        LockReport report;
        {
            platform::InterruptScope scope(interrupt);
            report = lock_vault(session, kLockDeadline, interrupt, &untold);
        }
        print_lock_report(json, report, interrupt);
    });
}

}  // namespace qvl
