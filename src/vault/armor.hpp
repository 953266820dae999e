#pragma once
// The ASCII armor in which every age file is stored and sent. The decoder
// accepts only the exact form that the encoder writes: header line, padded
// standard Base64 in lines of 64 characters, footer line, line feeds only.
#include <optional>
#include <string>
#include <string_view>

#include "platform/secure.hpp"
#include "vault/encoding.hpp"

namespace qvl::vault {

inline constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----\n";
inline constexpr std::string_view kArmorFooter = "\n-----END AGE ENCRYPTED FILE-----\n";

std::string armor_encode(ByteView binary);

// The binary age file, or nothing when the text is not valid armor. The
// result is wiped on release, as callers may decrypt in place of it.
std::optional<SecretBytes> armor_decode(std::string_view text);

}  // namespace qvl::vault
