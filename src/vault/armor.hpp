#pragma once
// The ASCII armor in which every age file is stored and sent. The decoder
// accepts only the exact form that the encoder writes: header line, padded
// standard Base64 in lines of 64 characters, footer line, line feeds only.
#include <cstddef>
#include <cstdint>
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

// Checks the armor without decoding it; the length of the binary file, or
// nothing when the text is not valid armor.
std::optional<std::size_t> armor_check(std::string_view text);
// Decodes bytes [offset, offset + n) of the binary file of checked armor.
void armor_decode_range(std::string_view checked, std::size_t offset, std::size_t n, std::uint8_t* out);

// Writes armor while the binary file is produced, so the file itself is
// never held whole. The binary length must be known in advance.
class ArmorWriter {
public:
    explicit ArmorWriter(std::size_t binary_size);
    void write(ByteView data);
    std::string finish();

private:
    void line(const std::uint8_t* p, std::size_t n);
    std::string out_;
    std::size_t pos_ = 0;
    bool first_ = true;
    std::uint8_t carry_[48] = {};
    std::size_t carry_len_ = 0;
};

}  // namespace qvl::vault
