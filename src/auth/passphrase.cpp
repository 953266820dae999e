/*
 * Turns a passphrase source into the secret-key text of an identity. The wrapped identity is
 * settled first, then the passphrase is read, used for the unwrapping and wiped before the result
 * is judged. The two error builders separate a vault without a passphrase from a missing terminal,
 * and callers can use them to refuse before any prompt appears.
 */
#include "auth/passphrase.hpp"

#include "fsx/command_io.hpp"
#include "text/output.hpp"
#include "fsx/fsx.hpp"
#include "platform/tty.hpp"
#include "vault/age.hpp"

namespace qvl::auth {

namespace {

// Drops one final line feed and then one carriage return before it.
void drop_line_end(SecretString& s) {
    // Only one line end goes: "abc\r\n" becomes "abc", while "abc\n\n" keeps a line feed and
    // "abc\r" stays whole. Spaces are kept, since they may belong to the passphrase.
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
        if (!s.empty() && s.back() == '\r') s.pop_back();
    }
}

SecretString read_source(const PassphraseSource& source, const Profile& profile) {
    // A typed line is returned as read; the UTF-8 conversion and line-end trimming below serve the
    // other two sources.
    if (std::holds_alternative<PassphrasePrompt>(source)) {
        std::string prompt = "Unlock passphrase for " + clip_text(profile.email, kClipDefault) + ": ";
        return platform::read_hidden_line(sanitize_terminal_text(prompt), "Cancelled. No local unlock was saved.");
    }
    SecretBytes bytes;
    const char* not_utf8 = nullptr;
    if (std::holds_alternative<PassphraseStdin>(source)) {
        const std::string prompt = "Unlock passphrase for " + clip_text(profile.email, kClipDefault) +
                                   " (not shown; Enter, then Ctrl-D to finish): ";
        bytes = read_stdin_capped(kPassphraseLimit, "the passphrase", sanitize_terminal_text(prompt));
        not_utf8 = "The passphrase is not valid UTF-8";
    } else {
        bytes = fsx::read_input_file(std::get<PassphraseFile>(source).path, kPassphraseLimit, "the passphrase file");
        not_utf8 = "passphrase file is not valid UTF-8";
    }
    auto text = fsx::into_utf8_or_wipe(std::move(bytes));
    if (!text) throw CliError::usage(not_utf8);
    drop_line_end(*text);
    return std::move(*text);
}

}  // namespace

// The result points into `identity`, so it must not outlive that object or a change to its
// methods.
const SecretString* passphrase_wrapped_identity(const api::Identity& identity) {
    for (const auto& m : identity.unlockMethods)
        if (auto* p = std::get_if<api::UnlockMethod::Passphrase>(&m.value)) return &p->wrappedIdentity;
    return identity.wrappedIdentity ? &*identity.wrappedIdentity : nullptr;
}

CliError no_passphrase_method_error(const std::vector<api::UnlockMethod>& methods) {
    std::size_t keys = 0;
    for (const auto& m : methods)
        if (std::holds_alternative<api::UnlockMethod::SecurityKey>(m.value)) ++keys;
    return CliError(ErrorKind::General, "no_passphrase_method",
                    "This vault has no passphrase. Add one in Account Security or use the web app.")
        .with_hint("Run `qvl unlock` without --passphrase-stdin/--passphrase-file to unlock with a security key in the "
                   "browser.")
        .with_details(nlohmann::json{{"securityKeys", keys}});
}

CliError no_terminal_error(bool hasPassphrase, const api::Identity& identity) {
    // Without a passphrase a terminal would not help, so that error takes precedence over the
    // advice to open one.
    if (!hasPassphrase) return no_passphrase_method_error(identity.unlockMethods);
    return CliError::usage("No terminal is available for the passphrase prompt. Run `qvl unlock` in your own "
                           "terminal; never paste your passphrase into an AI chat. (Scripts can use "
                           "--passphrase-stdin or --passphrase-file.)")
        .with_hint("Or run `qvl unlock --browser` to approve it in the web app.");
}

SecretString read_unlock_passphrase(const api::Identity& identity, const PassphraseSource& source,
                                    const Profile& profile) {
    const SecretString* wrapped = passphrase_wrapped_identity(identity);
    // Checked before the source is read, so nobody types a passphrase that has nothing to open.
    if (!wrapped) throw no_passphrase_method_error(identity.unlockMethods);
    SecretString passphrase = read_source(source, profile);
    // Tested after the trimming: input of a single line feed counts as empty.
    if (passphrase.empty()) throw CliError::usage("The passphrase is empty");
    print_err_line("Unlocking\u2026");
    auto r = vault::unwrap_passphrase_identity(wrapped->view(), passphrase.view(), identity.publicKey);
    // Wiped before the result is looked at, so the error paths below are covered as well as
    // success.
    passphrase.wipe();
    if (!r) {
        // Only a wrong passphrase gets its own code and the Access kind; other unwrap failures are
        // general errors that carry their message.
        if (r.error().kind() == vault::VaultError::Kind::IncorrectPassphrase)
            throw CliError(ErrorKind::Access, "wrong_passphrase", "Incorrect unlock passphrase.");
        throw CliError::general("Cannot unwrap your identity: " + r.error().message());
    }
    return std::move(r).value();
}

}  // namespace qvl::auth
