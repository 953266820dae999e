/*
 * Decodes UTF-8, cleans text and writes it to the two standard streams. Plain lines pass through
 * sanitize_terminal_text, then write_out_raw or write_err_raw, which take the stream's lock and
 * end in write_fd. JSON goes another way: dump_impl makes escaped text and print_json_text writes
 * it, throwing on failure where the line printers stay silent. The character-level helpers all
 * step through text with utf8::next, so they agree on what an ill-formed byte is. Process-wide
 * atomics remember the first lost stdout write, whether a JSON document was begun and whether the
 * result was delivered.
 */
#include "text/output.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <cerrno>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace qvl {

namespace utf8 {

// Needs i < s.size(), as the first byte is read unchecked. Each path moves i forward by at least
// one, which is what ends the callers' loops. Example: E2 82 AC starts with cp = 0x2, becomes 0x82
// and then 0x20AC, and i moves by 3.
char32_t next(std::string_view s, std::size_t& i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) { ++i; return c; }
    std::size_t len = 0;
    char32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else { ++i; return 0xFFFD; }
    if (i + len > s.size()) { ++i; return 0xFFFD; }
    for (std::size_t k = 1; k < len; ++k) {
        // Only the lead byte is consumed on failure, so a good character after it is not
        // swallowed: C3 41 gives U+FFFD, then 'A'.
        if ((b(i + k) & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum refuses overlong forms: C0 AF has the right shape but decodes to 0x2F, below
    // 0x80. Surrogates and values past 0x10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += len;
    return cp;
}

std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
    return n;
}

bool valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t before = i;
        char32_t c = next(s, i);
        // U+FFFD is also a legal character, so the bytes consumed tell the cases apart: an
        // ill-formed byte advances i by one, the real character by three.
        if (c == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    // Only a starting size: an ill-formed byte grows to the three bytes of U+FFFD.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) append(out, next(s, i));
    return out;
}

}  // namespace utf8

namespace {

bool is_bidi_mark(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool is_flagged(char32_t c) { return (is_control(c) && c != 0x09 && c != 0x0A) || is_bidi_mark(c); }
bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::atomic<int> g_lost_output{0};
std::atomic<bool> g_json_document{false};

// Notes a failed write to stdout as lost output and passes its errno on. A
// broken pipe is not a loss: the reader chose to leave (head, grep -q, a
// pager's quit). Standard error is never noted: nothing on it is a result.
int noted_stdout_write(int err) {
    if (err != 0 && err != EPIPE) {
        int none = 0;
        // Succeeds only while the stored value is 0, so the first errno stays and later ones are
        // dropped, even with several threads writing.
        g_lost_output.compare_exchange_strong(none, err);
    }
    return err;
}

bool write_fd(int fd, std::string_view bytes) {
    const int err = platform::write_all(fd, bytes.data(), bytes.size());
    if (fd == STDOUT_FILENO) noted_stdout_write(err);
    if (err != 0) errno = err;  // for callers that report it
    return err == 0;
}

// JSON text with terminal-driving characters escaped as \uXXXX (C1, DEL and
// the bidirectional marks), on top of what the JSON writer already escapes.
std::string terminal_safe_json(const std::string& dumped) {
    std::string out;
    out.reserve(dumped.size());
    std::size_t i = 0;
    while (i < dumped.size()) {
        std::size_t start = i;
        char32_t c = utf8::next(dumped, i);
        if (is_json_terminal_escaped(c)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(dumped, start, i - start);
        }
    }
    return out;
}

// Serves both JSON types; they share one exception type, so the single catch covers both.
// Non-ASCII text is left as it is by the dump, and the escaping pass then picks out the characters
// a terminal could act on.
template <class J>
std::string dump_impl(const J& value) {
    try {
        // Ill-formed UTF-8 (a file name, bytes from a file) becomes U+FFFD
        // instead of costing the whole document.
        return terminal_safe_json(value.dump(2, ' ', false, J::error_handler_t::replace));
    } catch (const nlohmann::json::exception& e) {
        throw CliError::from_json_error(e.what());
    }
}

}  // namespace

// Recursive, so a caller may hold the lock over several lines while each print function takes it
// again.
std::recursive_mutex& stdout_lock() { static std::recursive_mutex m; return m; }
std::recursive_mutex& stderr_lock() { static std::recursive_mutex m; return m; }

int lost_output_errno() noexcept { return g_lost_output.load(); }
bool json_document_begun() noexcept { return g_json_document.load(); }
// The exchange reads and sets in one step, so of several threads just one gets true.
bool claim_json_document() noexcept { return !g_json_document.exchange(true); }

bool write_out_raw(std::string_view bytes) {
    std::lock_guard lk(stdout_lock());
    return write_fd(STDOUT_FILENO, bytes);
}

bool write_err_raw(std::string_view bytes) {
    std::lock_guard lk(stderr_lock());
    return write_fd(STDERR_FILENO, bytes);
}

// The line feed joins the text before the write, so both go out under one hold of the lock. The
// result is dropped here; a failure other than a broken pipe remains readable through
// lost_output_errno.
void print_out_line(std::string_view text) {
    std::string line = sanitize_terminal_text(text);
    line.push_back('\n');
    write_out_raw(line);
}

void print_err_line(std::string_view text) {
    std::string line = sanitize_terminal_text(text);
    line.push_back('\n');
    write_err_raw(line);
}

void print_warning(const std::vector<std::string>& texts) {
    // Clipping also turns line breaks into spaces, so each warning takes one line.
    for (const auto& t : texts) print_err_line("warning: " + clip_text(t, kClipDefault));
}

namespace {
std::atomic<bool> g_result_delivered{false};
}  // namespace

void mark_result_delivered() noexcept { g_result_delivered.store(true); }

bool result_delivered() noexcept { return g_result_delivered.load(); }

// The text is written as given, so it must already be escaped. A broken pipe throws here although
// it is not noted as lost output.
void print_json_text(std::string_view document) {
    std::lock_guard lk(stdout_lock());
    g_json_document = true;
    // The document and its line feed in one write: a reader that takes the
    // first bytes and leaves never finds the rest still unwritten.
    if (int err = noted_stdout_write(platform::write_line(STDOUT_FILENO, document)))
        throw CliError::from_io_errno(err);
}

std::string dump_json(const nlohmann::json& value) { return dump_impl(value); }
std::string dump_json(const nlohmann::ordered_json& value) { return dump_impl(value); }
void print_json(const nlohmann::json& value) { print_json_text(dump_impl(value)); }
void print_json(const nlohmann::ordered_json& value) { print_json_text(dump_impl(value)); }

// Unflagged characters are copied as their original bytes. An ESC before "[31m" becomes U+FFFD and
// the rest stays as harmless visible text.
std::string sanitize_terminal_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = utf8::next(text, i);
        // An ill-formed byte decodes as U+FFFD too: a lone 0x9B is an 8-bit CSI
        // to some terminals.
        if (is_flagged(c) || c == 0xFFFD) utf8::append(out, 0xFFFD);
        else out.append(text.substr(start, i - start));
    }
    return out;
}

bool is_terminal_flagged(char32_t c) { return is_flagged(c); }
bool is_json_terminal_escaped(char32_t c) { return (c >= 0x7F && c <= 0x9F) || is_bidi_mark(c); }

// The first pass turns each run of white space, controls and bidirectional marks into one space,
// with none at the ends; the second keeps at most `limit` code points, not bytes. A cut can land
// after a space, hence the final trim: "a b" with limit 2 gives "a".
std::string clip_text(std::string_view text, std::size_t limit) {
    std::string joined;
    bool pending_space = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = utf8::next(text, i);
        if (is_white(c) || is_control(c) || is_bidi_mark(c)) {
            if (!joined.empty()) pending_space = true;
            continue;
        }
        if (pending_space) { joined.push_back(' '); pending_space = false; }
        if (c == 0xFFFD) utf8::append(joined, c);
        else joined.append(text.substr(start, i - start));
    }
    std::string out;
    std::size_t n = 0;
    i = 0;
    while (i < joined.size() && n < limit) {
        std::size_t start = i;
        utf8::next(joined, i);
        out.append(joined, start, i - start);
        ++n;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Controls are dropped without leaving a space, so "a", tab, "b" gives "ab". The limit counts code
// points before trimming, so leading spaces use it up: two spaces and "ab" with limit 3 give "a".
std::string clean_label(std::string_view text, std::size_t limit) {
    std::vector<char32_t> kept;
    std::size_t i = 0;
    while (i < text.size() && kept.size() < limit) {
        char32_t c = utf8::next(text, i);
        if (!is_control(c)) kept.push_back(c);
    }
    std::size_t b = 0, e = kept.size();
    while (b < e && is_white(kept[b])) ++b;
    while (e > b && is_white(kept[e - 1])) --e;
    std::string out;
    for (std::size_t k = b; k < e; ++k) utf8::append(out, kept[k]);
    return out;
}

std::string_view trim_white_space(std::string_view s) {
    // begin == s.size() means nothing but white space so far. end follows the last other
    // character, so inner spaces stay: " a b " gives begin 1, end 4.
    std::size_t begin = s.size(), end = 0, i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        if (is_white(utf8::next(s, i))) continue;
        if (begin == s.size()) begin = start;
        end = i;
    }
    return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += sep;
        out += texts[i];
    }
    return out;
}

// Unset, empty and ill-formed values all look the same to the caller.
std::optional<std::string_view> utf8_env(const char* name) {
    auto v = platform::env_view(name);
    if (!v || v->empty() || !utf8::valid(*v)) return std::nullopt;
    return v;
}

// 1280 is 1.25 KiB, scaled to 12.5 and rounded to 12, giving "1.2 KiB"; 1792 scales to 17.5 and
// gives "1.8 KiB". GiB is the largest unit.
std::string format_byte_size(std::uint64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    double x = static_cast<double>(n) / 1024.0;
    const char* unit = "KiB";
    if (x >= 1024.0) { x /= 1024.0; unit = "MiB"; }
    if (x >= 1024.0) { x /= 1024.0; unit = "GiB"; }
    // One decimal, an exact half rounded to the even digit.
    double scaled = x * 10.0;
    double r = std::nearbyint(scaled);  // default rounding mode: to nearest, ties to even
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", r / 10.0, unit);
    return buf;
}

// Builds the error and returns it; throwing is left to the caller. "file" with a limit of 1048576
// reads "File exceeds the 1.0 MiB input limit".
CliError input_limit_message(std::string_view what, std::uint64_t limit) {
    std::string desc;
    if (!what.empty()) {
        std::size_t i = 0;
        char32_t first = utf8::next(what, i);
        UChar src[2];
        int32_t src_len = 0;
        U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(first));
        // Wider than the source because upper-casing can lengthen text: "ß" becomes "SS".
        UChar dst[8];
        UErrorCode ec = U_ZERO_ERROR;
        int32_t n = u_strToUpper(dst, 8, src, src_len, "", &ec);
        if (U_SUCCESS(ec)) {
            for (int32_t k = 0; k < n;) {
                UChar32 c;
                U16_NEXT(dst, k, n, c);
                utf8::append(desc, static_cast<char32_t>(c));
            }
        } else {
            utf8::append(desc, first);
        }
        desc.append(what.substr(i));
    }
    return CliError(ErrorKind::Usage, "usage", desc + " exceeds the " + format_byte_size(limit) + " input limit");
}

}  // namespace qvl
