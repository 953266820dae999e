#pragma once
// Small error makers and value helpers shared by the lease, relay, sign-in,
// attachment and MCP code. None of them prints anything.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace qvl {

// Lease problems: code "locked" with the standard unlock hint.
CliError invalid_lease_share_error();        // "The server returned an invalid lease share."
CliError corrupt_lease_file_error();         // "The lease file is corrupt."
CliError invalid_unlocked_identity_error();  // "The unlocked identity is invalid."
CliError identity_mismatch_lease_error();    // "The unlocked identity does not match the lease."

CliError unusable_file_name_error();         // usage: "Unusable file name"
CliError unusable_attachment_name_error();   // usage: "... pass -o PATH"
CliError attachments_changed_error();        // "asset_changed", kind Conflict
CliError unlock_relay_invalid_error();       // "unlock_relay_invalid"
CliError unexpected_device_response_error(std::string_view reader_text);
CliError ring_lease_list_error(const std::filesystem::path& dir, std::string_view io_error_text);

// The value when present, else throws the error that make() builds.
template <class T, class F>
T value_or_throw(std::optional<T> v, F make) {
    if (!v) throw make();
    return std::move(*v);
}

// An absent device name becomes "qvl".
std::string default_client_name(const std::optional<std::string>& name);
// clean_label with the limit 255; absent stays absent.
std::optional<std::string> clean_optional_label(const std::optional<std::string>& text);
// White space (Unicode White_Space) trimmed at both ends; absent stays absent.
std::optional<std::string> trim_optional_string(const std::optional<std::string>& text);
// Both texts, or nothing when either is absent.
std::optional<std::pair<std::string, std::string>> pair_optional_texts(std::optional<std::string> a,
                                                                       std::optional<std::string> b);
std::optional<std::string> display_to_string(const std::optional<std::filesystem::path>& p);

// The decrypted attachment at `index` when its name equals the listed name at
// that index byte for byte. A is any record with a `name` member.
template <class A>
std::optional<A> attachment_name_matches(std::optional<A> decrypted, const std::vector<std::string>& listed,
                                         std::size_t index) {
    if (!decrypted || index >= listed.size() || decrypted->name != listed[index]) return std::nullopt;
    return decrypted;
}

}  // namespace qvl
