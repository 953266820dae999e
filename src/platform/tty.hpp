#pragma once
// The hidden passphrase prompt on the controlling terminal.
#include <string_view>

#include "platform/secure.hpp"

namespace qvl::platform {

// Writes `prompt` to /dev/tty and reads one line from it with echo and the
// signal keys off; the terminal's settings come back on every path, a
// signal that ends the process included. Backspace deletes one character,
// Ctrl-U the whole line; other control keys but tab are dropped. The suspend
// key and SIGTSTP, SIGTTIN and SIGTTOU put the terminal back and stop the
// process; on resume it is hidden again, the partial line dropped and the
// prompt written anew. Returns the line without its end.
// Throws CliError: Ctrl-C gives the interrupted error (signal 2, message
// `interrupt_message`); any other failure, end of input included, gives
// code "usage" "Cannot read the passphrase: {}".
SecretString read_hidden_line(std::string_view prompt, std::string_view interrupt_message);

}  // namespace qvl::platform
