#pragma once
// `qvl login`: the device-flow sign-in and its printed outcome.
#include <optional>
#include <string>
#include <string_view>

#include "auth/sign_in.hpp"
#include "cli/cli.hpp"

namespace qvl {

// The whole command, blocking: session, sign-in (Ctrl-C ends the wait), output.
void run_login_command(const cli::Login& args, const std::optional<std::string>& profile, bool json);

// The result on stdout (text or JSON) and its warnings on stderr, all made
// before any is written.
void print_login_result(bool json, std::string_view profile_name, const LoginOutcome& outcome);

}  // namespace qvl
