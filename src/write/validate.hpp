#pragma once
// What an asset write checks before anything is sealed: the name, website and
// instructions, the attachment files read from disk, their names, count and
// the request budget. Every failure throws CliError (usage errors unless said
// otherwise); nothing talks to the service.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "error/error.hpp"
#include "vault/content.hpp"

namespace qvl::write {

inline constexpr std::size_t kMaxAssetNameUnits = 255;        // UTF-16 code units, trimmed
inline constexpr std::size_t kMaxWebsiteUnits = 2048;         // UTF-16 code units, trimmed
inline constexpr std::size_t kMaxInstructionsUnits = 1048576; // UTF-16 code units of the HTML
inline constexpr std::uint64_t kRequestBudgetBytes = 67108864; // 64 MiB of attachment plaintext
inline constexpr std::uint64_t kRequestBudgetMiB = 64;

// The trimmed name.
std::string validate_asset_name(std::string_view name);
// None when the trimmed text is empty (no website); else the trimmed text as written.
std::optional<std::string> validate_website(std::string_view website);
// None when the text is only white space (no instructions); else the editor
// HTML. The conversion's notices are appended to `warnings`, also when the
// HTML then proves too long.
std::optional<std::string> validate_instructions(std::string_view markdown, std::vector<std::string>& warnings);

// By the last extension, ASCII case folded; "application/octet-stream" when unknown.
const char* mime_type_for_name(std::string_view file_name);

// The path's last component, converted lossily to UTF-8; "{} has no file
// name" for a root or a path ending in "..".
std::string attachment_file_name(const std::filesystem::path& path);

using KeptAttachments = std::vector<const api::AttachmentMeta*>;

// The attachments that stay when `remove` names are taken out, each name
// removing the first remaining entry of exactly that name; names that match
// nothing are passed over. Borrows from `attachments`.
KeptAttachments kept_attachments(const std::vector<api::AttachmentMeta>& attachments,
                                 const std::vector<std::string>& remove);

// "An asset can have at most 20 attachments; this would make {total}".
void check_attachment_count(std::size_t total);
// The count (at most 20 with the kept ones) and the uniqueness of new names
// among themselves and against the kept ones.
void check_attachment_names(const std::vector<std::string>& names, const KeptAttachments& kept);
// New contents against the contents that stay (no count).
void check_new_attachment_names(const std::vector<vault::AttachmentContent>& kept,
                                const std::vector<vault::AttachmentContent>& added);

// "{} exceeds the 10 MiB attachment limit".
CliError attachment_too_large_error(const std::filesystem::path& path);
// Reads one open file: regular, at most 10 MiB, with a file name.
vault::AttachmentContent read_attachment_file(int fd, const std::filesystem::path& path);
// Opens the path (links followed) and reads it; "Cannot read {}: {}" when it will not open.
vault::AttachmentContent open_attachment_file(const std::filesystem::path& path);
// The request budget less the kept attachments' sizes (0 when they exceed it).
std::uint64_t request_budget_left(const KeptAttachments& kept);
// Takes the attachment's length from the remaining budget, or refuses it
// with the budget unchanged.
void charge_request_budget(std::uint64_t& remaining, const vault::AttachmentContent& attachment);
// Names and count first, before any file is opened; then each file in order
// against the budget left by the kept attachments.
std::vector<vault::AttachmentContent> read_attachment_files(const std::vector<std::filesystem::path>& paths,
                                                            const KeptAttachments& kept);

}  // namespace qvl::write
