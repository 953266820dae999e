#pragma once
// `qvl secret`: one asset's secret on the terminal, as raw bytes, as JSON, in
// a private file or as a managed export. Synchronous; the runner runs it on
// the blocking pool.
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "platform/secure.hpp"

namespace qvl {

void run_secret_command(const cli::Secret& args, const std::optional<std::string>& profile, bool json);

// The JSON form {notificationSent, payloadVersion, secret, verified}, pretty
// and terminal-safe as dump_json makes it (no line feed at the end), built in
// a wiping buffer for print_json_text.
SecretString secret_json_document(bool notificationSent, std::int64_t payloadVersion, std::string_view secret,
                                  bool verified);

}  // namespace qvl
