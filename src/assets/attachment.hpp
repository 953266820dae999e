#pragma once
// Choosing one attachment of an asset, where `attachment get` writes it, and
// the check that the decrypted attachments still match the listing. Failures
// throw CliError.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records.hpp"
#include "assets/reveal.hpp"

namespace qvl::assets {

// The listed names of the asset's attachments, in order.
std::vector<std::string> attachment_names(const api::Asset& asset);

// The position of the first name equal to the selector byte for byte; else
// the selector, white space around it ignored, as a 1-based decimal position
// with an optional "+"; else the usage error "No attachment {}. Available: {}".
std::size_t select_attachment(const std::vector<std::string>& names, std::string_view selector);

struct ToManagedExport {};
struct ToStdout {};
using AttachmentDestination = std::variant<ToManagedExport, ToStdout, std::filesystem::path>;

// Where `attachment get` writes the selected attachment: --export, "-o -",
// "-o PATH" (into an existing directory under the sanitised name) or, with
// no -o, the sanitised name in the current directory. A file path is checked
// with prepare_output_path here, before anything is fetched.
AttachmentDestination attachment_destination(const std::optional<std::string>& output, bool export_, bool force,
                                             std::string_view listed_name);

// The decrypted attachment at `index` when it still carries the listed name;
// "asset_changed" (kind Conflict) otherwise, worded for `audience` (an agent
// is told to call get_asset again).
const vault::AttachmentContent& listed_attachment(const RevealedContent& revealed,
                                                  const std::vector<std::string>& names, std::size_t index,
                                                  MessageAudience audience);
CliError attachments_changed_since_listing_error();

}  // namespace qvl::assets
