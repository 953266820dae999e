#pragma once
// The terminal side of a browser approval: the link and code shown to the
// person, whether a browser is opened for them, and the waiting line. Writes
// to standard error only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvl {

struct BrowserPrompt {
    std::string link;
    std::string code;
    // Keyring unlocks only: the keyring's label and its team's display name.
    std::optional<std::pair<std::string, std::string>> keyringHeading;
    std::uint64_t expiresIn = 0;  // seconds, as the service gave it
};

struct SessionEnvironment {
    bool ssh = false;
};

struct TerminalEnvironment {
    bool noBrowser = false;
    bool stdinIsTerminal = false;
    bool stderrIsTerminal = false;
    bool ssh = false;
};

// SSH_CONNECTION, else SSH_TTY, set to a non-empty value.
SessionEnvironment session_environment();
TerminalEnvironment terminal_and_environment(bool noBrowser);

// Opens a URL in the default browser; false when that failed.
using BrowserLauncher = std::function<bool(const std::string& url)>;
BrowserLauncher default_browser_launcher();

inline constexpr std::string_view kBrowserFailedNote = "(Could not open a browser; open the link manually.)";

// The browser rule shared by unlock and login: a browser is considered only
// when --no-browser is absent and stdin and stderr are terminals; in an SSH
// session none is started and `ssh_note` is the note; otherwise the launcher
// runs and its failure gives kBrowserFailedNote. Returns the note, if any.
std::optional<std::string> open_browser_or_note(const TerminalEnvironment& env, const std::string& link,
                                                std::string_view ssh_note, const BrowserLauncher& launch);

std::string format_unlock_link_prompt(const BrowserPrompt& prompt);
std::string format_waiting_line(const BrowserPrompt& prompt, const std::optional<std::string>& note);

// The prompt block, the browser (by the rule above) and the waiting line, as
// two writes to standard error. Never fails.
void show_browser_prompt(bool noBrowser, const BrowserPrompt& prompt,
                         const BrowserLauncher& launch = default_browser_launcher());

// What the unlock operations get from the command runner.
class UnlockPrompter {
public:
    virtual ~UnlockPrompter() = default;
    virtual void show_browser_prompt(const BrowserPrompt& prompt) = 0;
    // One line on standard error.
    virtual void notice(std::string_view text) = 0;
};

class TerminalUnlockPrompter : public UnlockPrompter {
public:
    explicit TerminalUnlockPrompter(bool noBrowser) : noBrowser_(noBrowser) {}
    void show_browser_prompt(const BrowserPrompt& prompt) override;
    void notice(std::string_view text) override;

private:
    bool noBrowser_;
};

}  // namespace qvl
