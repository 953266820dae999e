/*
 * Builds fixed-text errors for a number of callers and applies small transformations to optional
 * values. The error makers only return the error, so throwing it is up to the caller. The helpers
 * for optional texts pass absence through, apart from default_client_name, which replaces it.
 */
#include "error/closures.hpp"

#include "text/output.hpp"

namespace qvl {

CliError invalid_lease_share_error() { return locked_error("The server returned an invalid lease share."); }
CliError corrupt_lease_file_error() { return locked_error("The lease file is corrupt."); }
CliError invalid_unlocked_identity_error() { return locked_error("The unlocked identity is invalid."); }
CliError identity_mismatch_lease_error() { return locked_error("The unlocked identity does not match the lease."); }

CliError unusable_file_name_error() { return CliError::usage("Unusable file name"); }

CliError unusable_attachment_name_error() {
    return CliError::usage("The attachment name is not a usable file name; pass -o PATH");
}

CliError attachments_changed_error() {
    // Kind Conflict makes the process exit with 6, the same as a 409 from the service.
    return CliError(ErrorKind::Conflict, "asset_changed", "The attachments changed; call get_asset again.");
}

CliError unlock_relay_invalid_error() {
    return CliError(ErrorKind::General, "unlock_relay_invalid",
                    "The server returned an unlock request qvl can't use. Nothing was saved. Run `qvl unlock` again.");
}

CliError unexpected_device_response_error(std::string_view reader_text) {
    return CliError::general("Unexpected device response: " + std::string(reader_text));
}

CliError ring_lease_list_error(const std::filesystem::path& dir, std::string_view io_error_text) {
    return CliError::general("Cannot list team vault key leases in " + dir.string() + ": " + std::string(io_error_text));
}

// Only an absent name is replaced; a present but empty one is returned empty.
std::string default_client_name(const std::optional<std::string>& name) { return name ? *name : "qvl"; }

std::optional<std::string> clean_optional_label(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return clean_label(*text, 255);
}

std::optional<std::string> trim_optional_string(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Text made up of white space alone comes back as a present, empty string, not as absent.
    return std::string(trim_white_space(*text));
}

std::optional<std::pair<std::string, std::string>> pair_optional_texts(std::optional<std::string> a,
                                                                       std::optional<std::string> b) {
    // A lone text is dropped, so callers never have to handle half a pair.
    if (!a || !b) return std::nullopt;
    return std::make_pair(std::move(*a), std::move(*b));
}

std::optional<std::string> display_to_string(const std::optional<std::filesystem::path>& p) {
    if (!p) return std::nullopt;
    // string() gives the path without the quotes and escapes that streaming a path would add.
    return p->string();
}

}  // namespace qvl
