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
// Checks only the frame: header, footer, a length that lines of 64
// characters can make, and the last line. The length of the binary file, or
// nothing. The lines in between are checked by armor_decode_range.
std::optional<std::size_t> armor_frame(std::string_view text);
// Decodes bytes [offset, offset + n) of the binary file of framed armor,
// checking each line it reads; false when one of them is not valid armor.
bool armor_decode_range(std::string_view framed, std::size_t offset, std::size_t n, std::uint8_t* out);

// Writes armor while the binary file is produced, so the file itself is
// never held whole. The binary length must be known in advance: the text is
// allocated once.
class ArmorWriter {
public:
    explicit ArmorWriter(std::size_t binary_size);
    void write(ByteView data);
    std::string finish();

private:
    static constexpr std::size_t kStagedLines = 64;
    void line(const std::uint8_t* p, std::size_t n);
    void flush();
    std::string out_;
    bool first_ = true;
    std::uint8_t carry_[48] = {};
    std::size_t carry_len_ = 0;
    // A std::string cannot be sized without filling it, so lines are encoded
    // here, in cache, and appended in blocks.
    char staged_[kStagedLines * 65] = {};
    std::size_t staged_len_ = 0;
};

}  // namespace qvl::vault
