#pragma once
// The local files that create_asset and update_asset attach: read only from
// below an attach root, never from qvl's configuration or export directories,
// within the attachment limits of one asset and one request. Every check that
// needs no file contents runs before the first file is read. Failures throw
// CliError.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/server.hpp"
#include "vault/content.hpp"
#include "write/validate.hpp"

namespace qvl::mcp {

namespace fs = std::filesystem;

// An entry that passed the path checks: its path below the root and the file
// it named then, which the file opened later must still be.
struct CheckedAttachPath {
    fs::path relative;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The canonical attach root of a call: --attach-root, else the working
// directory unless that is "/", the home directory or one of its ancestors.
fs::path attach_root(const McpServer& server);

// Canonicalises the entry (relative ones below root) and refuses what lies
// outside root, inside a protected directory, or is root itself.
CheckedAttachPath check_attach_path(const fs::path& root, const std::vector<fs::path>& protectedDirs,
                                    const std::string& entry);

// "path_protected" when path lies in one of the directories; `text` names it.
void check_not_protected_path(const std::vector<fs::path>& protectedDirs, const fs::path& path,
                              const std::string& text);

// The files of attachFiles as attachments, in their order; nothing at all is
// looked at when there are none. `beforeOpen` runs after every path check
// and before the first file is opened (a seam for tests of that window).
std::vector<vault::AttachmentContent> load_attach_files(const McpServer& server,
                                                        const std::optional<std::vector<std::string>>& attachFiles,
                                                        const write::KeptAttachments& kept,
                                                        const std::function<void()>& beforeOpen = {});

}  // namespace qvl::mcp
