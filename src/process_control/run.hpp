#pragma once
// `qvl run`: reveal the bound credentials, start the program with them and
// keep it alive only while their leases hold.
#include <optional>
#include <string>
#include <vector>

namespace qvl::process_control {

struct RunRequest {
    std::vector<std::string> env;   // --env NAME=ASSET values, in line order
    std::vector<std::string> file;  // --file NAME=ASSET values, in line order
    bool inherit_env = false;
    std::vector<std::string> command;  // program and arguments
    std::optional<std::string> profile;
    bool json = false;
};

// Returns when the program exited with 0. Throws the program's own status as
// "program_failed" (kind Exit, already reported), or the error that stopped
// it. Credential files are deleted on every path.
void run_program(const RunRequest& request);

}  // namespace qvl::process_control
