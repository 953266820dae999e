/*
 * Shows the link and code of a browser approval on standard error and starts a browser where the
 * terminal allows it. The link is printed before the launch is tried, so the person can use it
 * even when the launch fails, and the launch's note goes out with the waiting line.
 * TerminalUnlockPrompter holds the no-browser choice and hands each prompt to the free function.
 */
#include "auth/browser_prompt.hpp"

#include "text/output.hpp"
#include "platform/browser.hpp"
#include "platform/platform.hpp"

namespace qvl {

namespace {

constexpr std::string_view kUnlockSshNote =
    "This is an SSH session, so qvl won't open a browser here. Open the link above in a browser where you can "
    "unlock your vault (with your security key or passphrase).";

}  // namespace

SessionEnvironment session_environment() {
    return SessionEnvironment{platform::env_nonempty("SSH_CONNECTION").has_value() ||
                              platform::env_nonempty("SSH_TTY").has_value()};
}

TerminalEnvironment terminal_and_environment(bool noBrowser) {
    TerminalEnvironment t;
    t.noBrowser = noBrowser;
    t.stdinIsTerminal = platform::is_terminal(platform::Stream::In);
    t.stderrIsTerminal = platform::is_terminal(platform::Stream::Err);
    t.ssh = session_environment().ssh;
    return t;
}

BrowserLauncher default_browser_launcher() {
    return [](const std::string& url) { return platform::open_in_browser(url); };
}

std::optional<std::string> open_browser_or_note(const TerminalEnvironment& env, const std::string& link,
                                                std::string_view ssh_note, const BrowserLauncher& launch) {
    // Tested before SSH, so a run with --no-browser or redirected streams gets no note even in an
    // SSH session.
    if (env.noBrowser || !env.stdinIsTerminal || !env.stderrIsTerminal) return std::nullopt;
    if (env.ssh) return std::string(ssh_note);
    if (launch(link)) return std::nullopt;
    return std::string(kBrowserFailedNote);
}

std::string format_unlock_link_prompt(const BrowserPrompt& prompt) {
    std::string heading;
    if (prompt.keyringHeading) {
        heading = "Open this link to unlock the team vault key \"" + clip_text(prompt.keyringHeading->first, kClipLabel) +
                  "\" (" + clip_text(prompt.keyringHeading->second, kClipLabel) + ") for qvl:";
    } else {
        heading = "Open this link to unlock qvl in your browser:";
    }
    return heading + "\n\n  " + prompt.link + "\n\nCheck that the page shows this code: " + prompt.code;
}

std::string format_waiting_line(const BrowserPrompt& prompt, const std::optional<std::string>& note) {
    // Rounds up by quotient and remainder, as adding 59 first could overflow: 60 seconds gives 1,
    // 61 gives 2. Zero seconds would give 0 and is raised to 1 below.
    std::uint64_t minutes = prompt.expiresIn / 60 + (prompt.expiresIn % 60 != 0 ? 1 : 0);
    if (minutes == 0) minutes = 1;
    std::string line = "Waiting for approval (expires in " + std::to_string(minutes) + " min). Press Ctrl-C to cancel.";
    return note ? *note + "\n" + line : line;
}

void show_browser_prompt(bool noBrowser, const BrowserPrompt& prompt, const BrowserLauncher& launch) {
    print_err_line(format_unlock_link_prompt(prompt));
    auto note = open_browser_or_note(terminal_and_environment(noBrowser), prompt.link, kUnlockSshNote, launch);
    print_err_line(format_waiting_line(prompt, note));
}

void TerminalUnlockPrompter::show_browser_prompt(const BrowserPrompt& prompt) {
    // The qvl:: is needed: unqualified, the name would find this one-argument member instead of
    // the free function.
    qvl::show_browser_prompt(noBrowser_, prompt);
}

void TerminalUnlockPrompter::notice(std::string_view text) { print_err_line(text); }

}  // namespace qvl
