#pragma once
// Everything printed for people or scripts goes through these helpers: whole
// lines under the stream's lock, and no text that can drive a terminal.
#include <cstdint>
#include <mutex>
#include <optional>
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
// The errno of the first write to stdout that failed (a closed stream, a
// full disk, EIO), or 0: output went nowhere, which `main` reports as a
// failure of a command that otherwise succeeded. A broken pipe (the reader
// left) and every write to stderr are not counted.
int lost_output_errno() noexcept;
// A JSON document was begun on stdout (print_json_text), whether or not it
// was written whole: with --json stdout carries one document, so no error
// document follows.
bool json_document_begun() noexcept;
// Marks the document begun; true when none was before (the caller writes it).
bool claim_json_document() noexcept;
// The command's result (its --json success document, or its text) and
// everything it prints with it were written whole, and nothing it does is
// left: the runner marks it when the command's body returns, a command
// earlier where it is done before then. A shortage after this (the hand-back
// to the runtime, its ending) does not turn the delivered success into a
// failure, which no error document could follow.
void mark_result_delivered() noexcept;
bool result_delivered() noexcept;
void print_warning(const std::vector<std::string>& texts);

// Pretty JSON (2-space indent) and a line feed on stdout, in one write.
// Characters that could drive a terminal are written as \u escapes; the JSON
// value is unchanged. A failed write, a broken pipe too, is the CliError.
void print_json(const nlohmann::json& value);
void print_json(const nlohmann::ordered_json& value);
// The one way a JSON document reaches stdout: its text, as dump_json makes it
// (or built the same way in a wiping buffer), and a line feed in one write,
// marked begun first. A failed write, a broken pipe too, is the CliError.
void print_json_text(std::string_view document);
// The same document as text, without the trailing line feed.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

// The text with each ill-formed UTF-8 byte and each flagged character
// replaced by U+FFFD.
std::string sanitize_terminal_text(std::string_view text);
// A character that could drive a terminal: C0 controls other than tab and
// line feed, DEL to U+009F, and the bidirectional marks.
bool is_terminal_flagged(char32_t c);
// A character that printed JSON escapes beyond what the JSON writer does:
// DEL to U+009F and the bidirectional marks.
bool is_json_terminal_escaped(char32_t c);

// Appends the text with every flagged character (and ill-formed UTF-8)
// replaced by U+FFFD; true when anything was replaced. The output is any
// string type, so that a decrypted secret stays in a wiping buffer.
template <class Str>
bool sanitize_secret_text(std::string_view text, Str& out);
// Appends the text as a JSON string literal, quotes included, escaped as
// print_json escapes it. The text must be UTF-8.
template <class Str>
void append_json_string(Str& out, std::string_view text);
std::string clip_text(std::string_view text, std::size_t limit);
std::string clean_label(std::string_view text, std::size_t limit);
// The text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);
// The texts with `sep` between each two.
std::string join_texts(const std::vector<std::string>& texts, std::string_view sep);
// An environment variable that is set, not empty and valid UTF-8, viewed
// where it stands in the environment (no copy of a secret is made).
std::optional<std::string_view> utf8_env(const char* name);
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

template <class Str>
bool sanitize_secret_text(std::string_view text, Str& out) {
    bool replaced = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = utf8::next(text, i);
        // A well-formed U+FFFD is three bytes; one byte is an ill-formed one.
        const bool ill_formed = c == 0xFFFD && i - start == 1;
        if (is_terminal_flagged(c) || ill_formed) {
            utf8::append(out, 0xFFFD);
            replaced = true;
        } else {
            out.append(text.data() + start, i - start);
        }
    }
    return replaced;
}

template <class Str>
void append_json_string(Str& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto unicode_escape = [&](char32_t c) {
        const char esc[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
                             kHex[c & 0xF]};
        out.append(esc, sizeof esc);
    };
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = utf8::next(text, i);
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '\t': out.append("\\t", 2); break;
            default:
                if (c < 0x20 || is_json_terminal_escaped(c)) unicode_escape(c);
                else out.append(text.data() + start, i - start);
        }
    }
    out.push_back('"');
}

}  // namespace qvl
