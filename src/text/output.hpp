#pragma once
// Everything printed for people or scripts goes through these helpers: whole
// lines under the stream's lock, and no text that can drive a terminal.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace qvl {

// Process-wide reentrant locks of the two standard streams.
std::recursive_mutex& stdout_lock();
std::recursive_mutex& stderr_lock();

void print_out_line(std::string_view text);
void print_err_line(std::string_view text);
// Writes raw bytes to stdout under its lock (no sanitising, no line feed).
// Returns false when the write failed.
bool write_out_raw(std::string_view bytes);
bool write_err_raw(std::string_view bytes);
void print_warning(const std::vector<std::string>& texts);

// Pretty JSON (2-space indent) and a line feed on stdout. Characters that could
// drive a terminal are written as \u escapes; the JSON value is unchanged.
void print_json(const nlohmann::json& value);
void print_json(const nlohmann::ordered_json& value);
// The same document as text, without the trailing line feed.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

std::string sanitize_terminal_text(std::string_view text);
struct SanitizedSecret {
    std::string text;
    bool replaced = false;
};
SanitizedSecret sanitize_secret_text(std::string_view text);
std::string clip_text(std::string_view text, std::size_t limit);
std::string clean_label(std::string_view text, std::size_t limit);
// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);
std::string format_byte_size(std::uint64_t n);
CliError input_limit_message(std::string_view what, std::uint64_t limit);

// Limits for clip_text.
inline constexpr std::size_t kClipDefault = 2048;
inline constexpr std::size_t kClipServerMessage = 500;
inline constexpr std::size_t kClipCandidateId = 255;
inline constexpr std::size_t kClipLabel = 64;

namespace utf8 {
// Decodes one scalar value at s[i], advancing i. Ill-formed bytes decode as
// U+FFFD one byte at a time.
char32_t next(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of c; any string type, so that secrets stay in
// their wiping strings.
template <class Str>
void append(Str& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}
std::size_t length(std::string_view s);
bool valid(std::string_view s);
// The text with each ill-formed byte replaced by U+FFFD.
std::string lossy(std::string_view s);
}  // namespace utf8

}  // namespace qvl
