/*
 * Packs the parsed arguments, profile and JSON flag into one request for
 * process_control::run_program.
 */
#include "commands/run.hpp"

#include "process_control/run.hpp"

namespace qvl {

void run_run_command(const cli::RunArgs& args, const std::optional<std::string>& profile, bool json) {
    process_control::run_program({args.env, args.file, args.inherit_env, args.command, profile, json});
}

}  // namespace qvl
