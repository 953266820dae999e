#pragma once
// `qvl attachment list` and `qvl attachment get`. Synchronous; the runner
// runs them on the blocking pool.
#include <optional>
#include <string>

#include "cli/cli.hpp"

namespace qvl {

void run_attachment_command(const cli::AttachmentCommand& args, const std::optional<std::string>& profile, bool json);

}  // namespace qvl
