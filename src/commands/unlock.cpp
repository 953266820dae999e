/*
 * Turns the unlock options into an UnlockRequest, runs the unlock and prints its outcome. Refused
 * options fail before the profile is loaded. The outcome takes one of three forms, a raw session
 * key, a JSON document or a sentence, and warnings about the previous lease come before it.
 */
#include "commands/unlock.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/unlock.hpp"
#include "text/output.hpp"
#include "config/session.hpp"
#include "lease_files/timestamp.hpp"

namespace qvl::cli {

namespace {

// Rounds up, so a partial minute counts: 61 seconds give 2, 60 give 1 and 0 gives 0.
std::uint64_t minutes_left(std::uint64_t seconds) { return (seconds + 59) / 60; }

void print_outcome(const auth::UnlockOutcome& out, bool json) {
    // Printed as error lines whatever the output form, so that they do not mix with a key or
    // document on stdout.
    if (out.previousLeaseError) print_err_line("warning: " + clip_text(*out.previousLeaseError, kClipDefault));
    if (!out.exportWipeFailures.empty()) {
        print_err_line("warning: exports of the previous lease could not be deleted; remove them by hand: " +
                       join_texts(out.exportWipeFailures, "; "));
    }
    const std::uint64_t left = seconds_until(out.expiresAt);
    const std::string expiry = clip_text(out.expiresAt, kClipDefault);
    // Comes before the JSON branch; run_unlock has refused --raw with --json, so no requested
    // document is dropped.
    if (out.rawSession) {
        SecretString line;
        line.reserve(out.rawSession->size() + 1);
        line.append(out.rawSession->view());
        line.push_back('\n');
        // errno is read straight after the failed write, before another call can change it.
        if (!write_out_raw(line.view())) throw CliError::from_io_errno(errno);
        // Goes to stderr, so a shell that captures stdout receives the key line alone.
        print_err_line("Unlocked until " + expiry + ". Export it: export QVL_SESSION=<the line above>");
        return;
    }
    if (json) {
        nlohmann::json doc = {{"unlocked", true},
                              {"method", out.method},
                              {"leaseId", out.leaseId},
                              {"expiresAt", out.expiresAt},
                              {"expiresInSeconds", left}};
        if (out.keyring)
            doc["keyring"] = {{"id", out.keyring->id}, {"label", out.keyring->label}, {"teamId", out.keyring->teamId}};
        if (out.previousLeaseError) doc["previousLeaseError"] = *out.previousLeaseError;
        if (!out.exportWipeFailures.empty()) doc["exportWipeFailures"] = out.exportWipeFailures;
        print_json(doc);
        mark_result_delivered();
        return;
    }
    const std::string tail = " until " + expiry + " (" + std::to_string(minutes_left(left)) +
                             " min). Run `qvl lock` when you are done.";
    if (out.keyring)
        print_out_line("Unlocked the team vault key \"" + clip_text(out.keyring->label, kClipLabel) + "\" (" +
                       clip_text(out.keyring->teamName, kClipLabel) + ")" + tail);
    else
        print_out_line("Unlocked" + tail);
}

}  // namespace

void run_unlock(const UnlockArgs& args, const std::optional<std::string>& profile, bool json) {
    if (args.identity_file) throw auth::identity_file_removed_error();
    if (args.raw && json)
        throw CliError::usage(
            "--raw prints a session key, which --json output must never contain; run `qvl unlock --raw` without "
            "--json.");
    auth::UnlockRequest req;
    req.ttlSeconds = auth::parse_ttl(args.ttl);
    // A passphrase file wins over stdin when both are set; with neither, req.passphrase keeps its
    // default.
    if (args.passphrase_file) req.passphrase = auth::PassphraseFile{*args.passphrase_file};
    else if (args.passphrase_stdin) req.passphrase = auth::PassphraseStdin{};
    req.raw = args.raw;
    req.browser = args.browser;
    if (args.keyring && args.team) req.keyring = std::make_pair(*args.keyring, *args.team);

    SessionContext session = load_session(profile);
    (void)session.require_profile();
    TerminalUnlockPrompter prompter(args.no_browser);
    relay::InterruptWaiter interrupt;
    // The outcome is printed inside the callback, so an exception from the printing passes through
    // the same wrapper as one from the unlock.
    telling_untold_warnings([&](UntoldWarnings& untold) {
        auth::UnlockOutcome out = auth::unlock_identity(req, session, prompter, interrupt, untold);
        print_outcome(out, json);
    });
}

}  // namespace qvl::cli
