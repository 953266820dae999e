#pragma once
// The hidden passphrase prompt on the controlling terminal, and stdin read
// from a terminal with its echo off.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/secure.hpp"

namespace qvl::platform {

// Writes `prompt` to /dev/tty and reads one line from it with echo and the
// signal keys off; the terminal's settings come back on every path, any of
// the ending signals (ending_signals()) included; one ignored as qvl came
// stays ignored. Backspace deletes one character,
// Ctrl-U the whole line; other control keys but tab are dropped. The suspend
// key and SIGTSTP, SIGTTIN and SIGTTOU put the terminal back and stop the
// process; on resume it is hidden again, the partial line dropped and the
// prompt written anew. The terminal's settings are read in the foreground
// only (started in the background, the job stops until it is brought
// forward), and again after each stop. Returns the line without its end.
// Throws CliError: Ctrl-C gives the interrupted error (signal 2, message
// `interrupt_message`); any other failure, end of input included, gives
// code "usage" "Cannot read the passphrase: {}".
SecretString read_hidden_line(std::string_view prompt, std::string_view interrupt_message);

// A secret typed on the terminal that stdin is: echo off for the length of
// the read, the line discipline and the signal keys as they were, so Enter,
// Ctrl-D and Ctrl-C act as usual. The terminal's settings come back on every
// path through the hidden prompt's signal handling: a signal that ends the
// process puts them back first; a stop (the suspend key, SIGTSTP, SIGTTIN,
// SIGTTOU) puts them back, and on resume echo goes off again and the prompt
// is written anew. The settings are read as read_hidden_line reads them:
// in the foreground, again after each stop. Failures are CliError "Cannot
// read {what}: {}" (usage).
class UnechoedInput {
public:
    // Echo off on `fd`, then `prompt` on stderr.
    UnechoedInput(int fd, std::string_view prompt, std::string_view what);
    // Echo back on, then a line feed on stderr (the typed line end was not echoed).
    ~UnechoedInput();
    UnechoedInput(const UnechoedInput&) = delete;
    UnechoedInput& operator=(const UnechoedInput&) = delete;

    // Waits for input and reads up to `size` bytes into `into`; 0 at the end
    // of input. Sets `restarted` when a stop came first: what was read before
    // it is to be dropped, as the fresh prompt asks for it anew.
    std::size_t read(std::uint8_t* into, std::size_t size, bool& restarted);

private:
    struct State;
    int fd_;
    std::string prompt_;
    std::string what_;
    std::unique_ptr<State> state_;
};

}  // namespace qvl::platform
