#pragma once
// The command-line grammar of qvl. Parsing never prints and never exits: the
// outcome says what to print and the exit status, so the caller decides.
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace qvl {

struct ParseOutcome {
    // Set when the line parsed into a command; out, err and exit_code are then unused.
    std::optional<Cli> cli;
    // Otherwise: 0 for help and version (text in out), 2 for every usage error
    // and for the help shown because a subcommand is missing (text in err).
    int exit_code = 0;
    std::string out;
    std::string err;
};

// args[0] names the program and is otherwise ignored.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace qvl
