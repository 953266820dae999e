#pragma once
// `qvl runbook`: the recovery runbook starter, printed or saved to a new file.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qvl {

// 34 lines, each ending in CR LF; written exactly as it stands.
extern const std::string_view kRunbookTemplate;

// Never replaces an existing file; throws the file layer's CliError.
void print_runbook(const std::optional<std::filesystem::path>& output, bool json);

}  // namespace qvl
