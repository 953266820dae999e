#include "cli/grammar.hpp"

namespace qvl {

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    ParseOutcome outcome;
    outcome.exit_code = 2;
    outcome.err = "error: the command line is not understood yet\n";
    return outcome;
}

}  // namespace qvl
