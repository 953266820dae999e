/*
 * Resolves a typed selector to an index into an asset's listed attachment names and picks where
 * the attachment goes. The list from attachment_names serves twice: select_attachment searches it,
 * and listed_attachment compares the same index with the decrypted attachments. Both calls need
 * the same list, because an index taken from another listing could point at a different file.
 */
#include "assets/attachment.hpp"

#include <limits>

#include "error/closures.hpp"
#include "fsx/command_io.hpp"
#include "fsx/fsx.hpp"
#include "text/output.hpp"
#include "vault/content.hpp"

namespace qvl::assets {

namespace {

// ASCII digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> parse_position(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With n at 1844674407370955161, a digit 5 still fits and gives the 64-bit maximum, while
        // a digit 6 lowers the limit to 1844674407370955160 and is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace

std::vector<std::string> attachment_names(const api::Asset& asset) {
    std::vector<std::string> names;
    names.reserve(asset.attachments.size());
    for (const auto& a : asset.attachments) names.push_back(a.name);
    return names;
}

std::size_t select_attachment(const std::vector<std::string>& names, std::string_view selector) {
    // Names are tried before positions, so an attachment called "2" is chosen by "2" even when it
    // is listed third.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == selector) return i;
    }
    // With three names "+2" gives index 1, while "0" and "4" fall through to the error.
    if (auto n = parse_position(trim_white_space(selector)); n && *n >= 1 && *n <= names.size()) {
        return static_cast<std::size_t>(*n - 1);
    }
    std::string available;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) available += ", ";
        available += std::to_string(i + 1) + ". " + names[i];
    }
    if (names.empty()) available = "none";
    throw CliError::usage("No attachment " + vault::quoted_text(selector) + ". Available: " + available);
}

AttachmentDestination attachment_destination(const std::optional<std::string>& output, bool export_, bool force,
                                             std::string_view listed_name) {
    if (export_) return ToManagedExport{};
    if (output && *output == "-") return ToStdout{};
    std::filesystem::path path;
    if (output) {
        path = attachment_output_path(*output, listed_name);
    } else {
        path = value_or_throw(fsx::sanitize_file_name(listed_name), unusable_attachment_name_error);
    }
    prepare_output_path(path, force);
    return path;
}

const vault::AttachmentContent& listed_attachment(const RevealedContent& revealed,
                                                  const std::vector<std::string>& names, std::size_t index,
                                                  MessageAudience audience) {
    const auto& decrypted = revealed.content.content.attachments;
    // Compares by place, so a reordered list counts as changed even if the name still exists
    // elsewhere in it.
    if (index >= decrypted.size() || index >= names.size() || decrypted[index].name != names[index]) {
        throw is_agent(audience) ? attachments_changed_error() : attachments_changed_since_listing_error();
    }
    return decrypted[index];
}

CliError attachments_changed_since_listing_error() {
    return CliError(ErrorKind::Conflict, "asset_changed", "The attachments changed since they were listed; retry.");
}

}  // namespace qvl::assets
