/*
 * Parses a URL's text into its parts, writes the parts back as an origin or a full URL, and checks
 * that a server address is a bare origin. parse_url trims the text and feeds it byte by byte to a
 * state machine, whose states gather text in one shared buffer and hand a byte on by moving the
 * read position back. Host text goes through parse_host, which reads an IPv6 address, an IPv4
 * address, a domain or the opaque host of a non-special scheme. Text that is not a valid URL gives
 * nothing, while a host mapper that cannot be had throws.
 */
#include "url/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "error/error.hpp"
#include "text/output.hpp"

namespace qvl::url {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked the byte with is_hex: anything that is not a digit or a to f falls
// through to the upper-case formula.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Percent-encode sets, as predicates over one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// '#' is not in this set, because the fragment runs to the end of the input and a further '#'
// inside it is ordinary text.
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Special schemes also escape the apostrophe in a query; for other schemes it stays as written.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool in_userinfo_set(unsigned char c) {
    // The range '[' to '^' covers four bytes in ASCII order: '[', '\', ']' and '^'.
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
           c == '|';
}

// Writes the byte as it is, or as '%' and two upper-case hex digits when the set holds it: '{' is
// 0x7B and becomes %7B. None of the named sets above holds '%', so escapes already present in the
// input pass through and are not encoded twice.
void append_encoded(std::string& out, unsigned char c, bool (*set)(unsigned char)) {
    static const char kHex[] = "0123456789ABCDEF";
    if (set(c)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

// Decodes in a single pass, so text that an escape produces is not decoded again: "%2541" gives
// "%41". A '%' without two hex digits after it is copied as it stands.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        unsigned char c = in[i];
        if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
// '%' is refused here although an opaque host may hold it: a domain has already been
// percent-decoded, so one that is left cannot be an escape.
bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The result holds at least one part, since empty text gives one empty part; the callers rely on
// that when they read back(). A trailing dot gives an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Only a bare "0x" gets here empty, and it counts as zero. A lone "0" is too short for either
    // prefix and is read as decimal.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (unsigned char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) d = hex_value(c);
        else if (radix == 10 && is_digit(c)) d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
        else return std::nullopt;
        value = value * radix + d;
        // The cap is below 2^36, so the next step's multiplication by at most 16 cannot overflow
        // 64 bits, and it is above the largest limit parse_ipv4 allows (2^32), so a capped number
        // is still refused there.
        if (value > 0xFFFFFFFFull * 16) value = 0xFFFFFFFFull * 16;  // saturate: already too big
    }
    return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, then only the last
// part counts: "a.0x1f" is true, and parse_ipv4 then refuses it because "a" is no number.
bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With n parts the last may take 5 - n bytes: one part must stay below 2^32, two parts leave
    // it 2^24, four leave it 256. The check above of at most four parts keeps the shift in range.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i) out += '.';
    }
    return out;
}

// Reads the text between the brackets into eight 16-bit pieces. `piece` is the next one to fill,
// and `compress` is the index just after the "::", or -1 while none has been seen.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" takes up one piece at once, so it stands for at least one zero piece;
        // `compress` points at the piece that follows it.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave it open how many zeros each one stands for.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex belong to a dotted decimal tail, so the position goes
            // back to read them again as decimal.
            p -= length;
            // The tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) == -1 || !is_digit(at(p))) return std::nullopt;
                while (at(p) != -1 && is_digit(at(p))) {
                    int number = at(p) - '0';
                    // The first digit is stored as it is; a further digit after a leading 0 is
                    // refused, so "01" is not accepted as a decimal part.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one piece, the first ending up in the high byte: "1.2"
                // makes 0x0102. That is why the piece advances after the second and the fourth
                // number only.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ':' must be followed by another piece, so "1:" is refused.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces read after the "::" to the end, leaving zeros in the gap. For "1::2"
        // the pieces are 1, 0, 2 with compress 2 and piece 3, so one swap puts the 2 into piece 7.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // Compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // The strict comparison keeps the first of two equal runs, and starting best_len at 1
        // leaves a single zero piece written out as "0".
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // The piece before the run has already written its own ':', so one more completes the
            // "::"; at the very start there is none before it and both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        std::uint16_t v = a[i];
        // The loop body runs once even for zero, so a zero piece outside the compressed run is
        // written as "0".
        do { piece.insert(piece.begin(), kHex[v & 15]); v >>= 4; } while (v);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ICU's failure of a step of the host mapping: a refusal is a shortage, and
// anything else says the mapping itself is not to be had; neither is a
// verdict on the host.
[[noreturn]] void mapping_failed(UErrorCode err) {
    if (err == U_MEMORY_ALLOCATION_ERROR) throw CliError::out_of_memory("mapping a host name");
    throw CliError::general(std::string("Cannot map host names: ICU's UTS #46 mapping failed (") + u_errorName(err) +
                            ")");
}

// Opened on first use and kept. An open that failed is not kept: ICU opens
// the mapper on a later try, once memory is there.
const UIDNA* uts46() {
    // Shared by all threads. The acquire load pairs with the release in the exchange below, so a
    // thread that sees the pointer also sees the finished mapper.
    static std::atomic<UIDNA*> held{nullptr};
    if (UIDNA* p = held.load(std::memory_order_acquire)) return p;
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &err);
    if (U_FAILURE(err)) {
        if (made != nullptr) uidna_close(made);
        mapping_failed(err);
    }
    UIDNA* first = nullptr;
    // Threads may open a mapper at the same time; the first to store its own wins. On failure the
    // exchange puts the stored pointer into `first`, so the loser closes its copy and returns the
    // one that is kept.
    if (held.compare_exchange_strong(first, made, std::memory_order_acq_rel)) return made;
    uidna_close(made);  // another thread's came first
    return first;
}

// Gives the lower-case ASCII form of a domain, or nothing when the mapping refuses it. Plain ASCII
// names take a short way without ICU, so they work even when the mapper cannot be opened.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    // A label starting with "xn--" in either case holds encoded Unicode, so an ASCII name with
    // such a label still needs ICU to check what it encodes.
    bool has_ace = false;
    if (ascii) {
        for (auto label : split_dots(domain))
            if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                label[3] == '-')
                has_ace = true;
    }
    if (ascii && !has_ace) {
        std::string out = domain;
        for (char& c : out) c = lower(c);
        return out;
    }
    const UIDNA* idna = uts46();
    // A first guess at the size. When it is too small, ICU reports the length it needs and the
    // second attempt uses that, plus one for the terminator.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        // Tested before the general failure check, so that a lack of memory throws and is not
        // reported as an invalid host.
        if (err == U_MEMORY_ALLOCATION_ERROR) mapping_failed(err);
        if (U_FAILURE(err)) return std::nullopt;
        // Hyphen placement and DNS lengths are not checked by the URL rules.
        const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if ((info.errors & ~ignored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

// `not_special` picks the opaque form, which is only escaped; otherwise the host is a domain or an
// IPv4 address. Brackets mean IPv6 in both cases, and the result keeps them.
std::optional<std::string> parse_host(std::string_view input, bool not_special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::nullopt;
        return serialize_ipv6(*v6);
    }
    if (not_special) {
        std::string out;
        for (unsigned char c : input) {
            if (is_forbidden_host_byte(c)) return std::nullopt;
            append_encoded(out, c, in_c0_control_set);
        }
        return out;
    }
    // Decoding comes before mapping and the byte check after both, because each step can bring out
    // a forbidden byte: "a%2Fb" decodes to "a/b" and is refused, and mapping turns a full-width
    // slash into a plain one.
    std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (is_forbidden_domain_byte(c)) return std::nullopt;
    // Once the last label is a number the host is an IPv4 address or invalid; there is no falling
    // back to a domain.
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
// The escaped spellings count too, since path bytes are collected without decoding and "%2e"
// arrives here as written. Without this, "/a/%2e%2e/b" would keep a segment that means "..".
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l(s);
    for (char& c : l) c = lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Where the reader stands in the URL. There are no states for relative references, as parse_url
// takes no base.
enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority,
    Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

// Leading and trailing C0 controls and spaces go, and so do tabs and line
// breaks anywhere: the states never see them.
std::string strip_input(std::string_view raw) {
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string input;
    input.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input += raw[i];
    return input;
}

// The slash goes before each segment, so no segments give an empty path, while one empty segment
// gives "/".
std::string join_path(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

// What the state machine carries from one input byte to the next, and the
// states whose steps are too long to read inside the switch. A step that
// returns false found the input not to be a valid URL. `p` is the position
// being read; a step that leaves the byte to the next state moves it back by
// one, the authority state back to the authority's start.
struct Machine {
    explicit Machine(std::string_view text) : input(text), end(static_cast<std::ptrdiff_t>(text.size())) {}

    // A view only: the text must outlive the machine, so parse_url keeps the stripped copy beside
    // it.
    std::string_view input;
    std::ptrdiff_t end;
    std::ptrdiff_t p = 0;
    State state = State::SchemeStart;
    // Text of the component being read. Each state that uses it clears it before handing over,
    // since the next state starts to gather in the same buffer.
    std::string buffer;
    Url url;
    // Finished segments, joined into url.path at the end. An opaque path does not use them and is
    // written to url.path directly.
    std::vector<std::string> path;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    // Bytes are widened as unsigned, so 0xFF gives 255 and cannot be taken for the -1 that marks
    // the end.
    int at(std::ptrdiff_t i) const { return i < end ? static_cast<unsigned char>(input[i]) : -1; }  // -1: end
    bool next_is(char x) const { return p + 1 < end && input[p + 1] == x; }
    bool special() const { return is_special_scheme(url.scheme); }
    // The bytes that end the authority, the host, the port and each path
    // segment.
    bool ends_component(int c) const {
        return c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    }
    void start_query() {
        // An empty query is not the same as none: for a URL that ends in a bare '?', href writes
        // that '?' back.
        url.query = "";
        state = State::Query;
    }
    void start_fragment() {
        url.fragment = "";
        state = State::Fragment;
    }

    bool scheme(int c);
    bool authority(int c);
    bool host(int c);
    bool port(int c);
    bool file_host(int c);
    bool take_host();
    void end_path_segment(bool slash);
};

// The scheme ends at ':', which decides how the rest is read.
bool Machine::scheme(int c) {
    if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
        buffer += lower(static_cast<char>(c));
        return true;
    }
    if (c != ':') return false;
    url.scheme = buffer;
    buffer.clear();
    // "file" must be tested first, because it is a special scheme as well but has a host and slash
    // handling of its own.
    if (url.scheme == "file") {
        state = State::File;
    } else if (special()) {
        state = State::SpecialAuthoritySlashes;
    } else if (next_is('/')) {
        state = State::PathOrAuthority;
        // Skips the slash just looked at, so PathOrAuthority starts on the byte after it and a
        // second slash there means an authority.
        ++p;
    } else {
        url.opaque_path = true;
        state = State::OpaquePath;
    }
    return true;
}

// Everything before the last '@' is the userinfo (an earlier '@' becomes
// part of it); at the authority's end its rest is read again as the host.
bool Machine::authority(int c) {
    if (c == '@') {
        // The earlier '@' turned out to be part of the userinfo, so it is put back in escaped form
        // before the text that followed it. For "a@b@host" the username becomes "a%40b".
        if (at_sign_seen) buffer.insert(0, "%40");
        at_sign_seen = true;
        for (unsigned char bc : buffer) {
            // Only the first ':' separates the name from the password. The flag outlasts this
            // call, so text before a later '@' goes on in the password, and further colons are
            // escaped into it.
            if (bc == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, bc, in_userinfo_set);
        }
        buffer.clear();
    } else if (ends_component(c)) {
        if (at_sign_seen && buffer.empty()) return false;
        // Goes back to the host's first byte: for "host/" the buffer holds 4 bytes, so the
        // position moves back 5 from the slash and the loop's own step lands on the 'h'.
        p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
        buffer.clear();
        state = State::Host;
    } else {
        buffer += static_cast<char>(c);
    }
    return true;
}

// A ':' outside an IPv6 address's brackets starts the port.
bool Machine::host(int c) {
    if (c == ':' && !inside_brackets) {
        if (buffer.empty() || !take_host()) return false;
        state = State::Port;
    } else if (ends_component(c)) {
        // The ending byte is left for PathStart, which must see whether it is a slash, '?', '#' or
        // the end.
        --p;
        // Only a non-special scheme may have an empty host here; file URLs, which may too, go
        // through file_host.
        if (special() && buffer.empty()) return false;
        if (!take_host()) return false;
        state = State::PathStart;
    } else {
        // Inside brackets a ':' belongs to the address, so "[::1]:80" starts its port only at the
        // colon after the ']'.
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer += static_cast<char>(c);
    }
    return true;
}

// The scheme's default port is no port.
bool Machine::port(int c) {
    if (c != -1 && is_digit(c)) {
        buffer += static_cast<char>(c);
        // Leading zeros aside, more than five digits cannot be a port.
        return !(buffer.size() > 5 && buffer.find_first_not_of('0') != std::string::npos &&
                 buffer.size() - buffer.find_first_not_of('0') > 5);
    }
    if (!ends_component(c)) return false;
    // A ':' with no digits after it is accepted and leaves the port unset.
    if (!buffer.empty()) {
        // Cannot overflow, because the digit check above let through at most five digits after any
        // leading zeros.
        unsigned long value = 0;
        for (char d : buffer) value = value * 10 + static_cast<unsigned long>(d - '0');
        if (value > 65535) return false;
        auto dp = default_port(url.scheme);
        if (dp && *dp == value) url.port.reset();
        else url.port = static_cast<std::uint16_t>(value);
        buffer.clear();
    }
    state = State::PathStart;
    --p;
    return true;
}

// A file URL's host "localhost" is the empty host.
bool Machine::file_host(int c) {
    if (!ends_component(c)) {
        buffer += static_cast<char>(c);
        return true;
    }
    --p;
    if (buffer.empty()) {
        url.host = "";
    } else {
        if (!take_host()) return false;
        if (url.host == "localhost") url.host = "";
    }
    state = State::PathStart;
    return true;
}

// The buffer, parsed, becomes the URL's host.
bool Machine::take_host() {
    // The buffer is cleared only on success; a failure ends the whole parse, so what is left in it
    // no longer matters.
    auto parsed = parse_host(buffer, !special());
    if (!parsed) return false;
    url.host = std::move(*parsed);
    buffer.clear();
    return true;
}

// ".." drops the segment before it and "." is dropped; either one that ends
// the path (no slash after it) leaves an empty last segment behind.
void Machine::end_path_segment(bool slash) {
    if (is_double_dot(buffer)) {
        // At the root there is nothing to drop, so extra ".." segments are ignored.
        if (!path.empty()) path.pop_back();
        // The empty segment keeps the final slash: "/a/b/.." ends as the segments "a" and "",
        // which join to "/a/".
        if (!slash) path.emplace_back();
    } else if (is_single_dot(buffer)) {
        if (!slash) path.emplace_back();
    } else {
        path.push_back(buffer);
    }
    buffer.clear();
}

}  // namespace

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// "file" is special but has no default port, so it falls through to nothing here.
std::optional<std::uint16_t> default_port(std::string_view s) {
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    if (s == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// Scheme, host and any port that is not the default, without credentials or path. A scheme not
// listed, "file" included, gives the text "null".
std::string Url::origin() const {
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        std::string out = scheme + "://" + host.value_or("");
        if (port) out += ":" + std::to_string(*port);
        return out;
    }
    return "null";
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
        // Without a host, a path that begins with "//" would be read back as an authority; the
        // "/." in front prevents that, and parsing drops it again as a dot segment.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Runs the machine over the stripped text. It gives nothing as soon as a step refuses a byte, but
// an error from the host mapper is thrown through to the caller.
std::optional<Url> parse_url(std::string_view raw) {
    const std::string input = strip_input(raw);
    Machine m(input);
    // The loop goes one step past the last byte, so that the state then current sees -1 and can
    // finish its component. A state that moves the position back there is followed by the next
    // state, which sees the end again.
    for (; m.p <= m.end; ++m.p) {
        const int c = m.at(m.p);
        switch (m.state) {
            case State::SchemeStart:
                if (c == -1 || !is_alpha(c)) return std::nullopt;  // relative references need a base; we take none
                m.buffer += lower(static_cast<char>(c));
                m.state = State::Scheme;
                break;
            case State::Scheme:
                if (!m.scheme(c)) return std::nullopt;
                break;
            case State::SpecialAuthoritySlashes:
                if (c == '/' && m.next_is('/')) ++m.p;
                else --m.p;
                m.state = State::SpecialAuthorityIgnoreSlashes;
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    m.state = State::Authority;
                    --m.p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    m.state = State::Authority;
                } else {
                    m.state = State::Path;
                    --m.p;
                }
                break;
            case State::Authority:
                if (!m.authority(c)) return std::nullopt;
                break;
            case State::Host:
                if (!m.host(c)) return std::nullopt;
                break;
            case State::Port:
                if (!m.port(c)) return std::nullopt;
                break;
            case State::File:
            case State::FileSlash:
                if (m.state == State::File) m.url.host = "";
                if (c == '/' || c == '\\') {
                    // One slash leads to FileSlash and a second one to FileHost; after a single
                    // slash the rest is the path.
                    m.state = m.state == State::File ? State::FileSlash : State::FileHost;
                } else {
                    m.state = State::Path;
                    --m.p;
                }
                break;
            case State::FileHost:
                if (!m.file_host(c)) return std::nullopt;
                break;
            case State::PathStart:
                if (m.special()) {
                    m.state = State::Path;
                    // A missing slash is supplied: the byte is read again as path, so a special
                    // URL that ends after its host still gets one empty segment and the path "/".
                    if (c != '/' && c != '\\') --m.p;
                } else if (c == '?') {
                    m.start_query();
                } else if (c == '#') {
                    m.start_fragment();
                } else if (c != -1) {
                    m.state = State::Path;
                    if (c != '/') --m.p;
                }
                break;
            case State::Path:
                if (m.ends_component(c)) {
                    // A backslash gets here only for special schemes, as ends_component does not
                    // stop at it for others; for those it is path text.
                    m.end_path_segment(c == '/' || c == '\\');
                    if (c == '?') m.start_query();
                    else if (c == '#') m.start_fragment();
                } else {
                    append_encoded(m.buffer, static_cast<unsigned char>(c), in_path_set);
                }
                break;
            case State::OpaquePath:
                if (c == '?') m.start_query();
                else if (c == '#') m.start_fragment();
                else if (c != -1) append_encoded(m.url.path, static_cast<unsigned char>(c), in_c0_control_set);
                break;
            case State::Query:
                if (c == '#') m.start_fragment();
                else if (c != -1)
                    append_encoded(*m.url.query, static_cast<unsigned char>(c),
                                   m.special() ? in_special_query_set : in_query_set);
                break;
            case State::Fragment:
                if (c != -1) append_encoded(*m.url.fragment, static_cast<unsigned char>(c), in_fragment_set);
                break;
        }
    }
    // An opaque path was already written byte by byte, and joining the empty segment list would
    // erase it.
    if (!m.url.opaque_path) m.url.path = join_path(m.path);
    return std::move(m.url);
}

// Escapes one piece of raw text for use inside a path. Beyond the path set it escapes the slash,
// the backslash and '%', so the text stays one segment and a '%' in it is read as itself: "a/b%"
// becomes "a%2Fb%25".
std::string encode_path_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment)
        append_encoded(out, c, [](unsigned char x) { return in_path_set(x) || x == '/' || x == '%' || x == '\\'; });
    return out;
}

}  // namespace qvl::url

namespace qvl {

const char* const kDefaultServerOrigin = "https://app.quorvel.com";

// Returns the address as a normalized origin, with lower-case scheme and host and no default port,
// or throws a usage error. Surrounding white space is allowed.
std::string validate_server_url(std::string_view text) {
    std::optional<url::Url> u = url::parse_url(trim_white_space(text));
    if (!u) throw CliError::usage("Invalid server URL: " + std::string(text));
    // A bare '?' or '#' is refused too, since the test is whether a query or fragment is present
    // and not whether it has text. The path "/" is allowed because parsing gives it to every http
    // and https URL written without one.
    if (!u->username.empty() || !u->password.empty() || u->query || u->fragment ||
        !(u->path.empty() || u->path == "/")) {
        throw CliError::usage(std::string("The server URL must be an origin like ") + kDefaultServerOrigin +
                              " (no path, query or credentials)");
    }
    bool loopback = u->host == "localhost" || u->host == "127.0.0.1" || u->host == "[::1]";
    if (!(u->scheme == "https" || (u->scheme == "http" && loopback)) || !u->host || u->host->empty()) {
        throw CliError::usage("The server URL must use https:// (http:// is only allowed for localhost)");
    }
    // The origin has no trailing slash, whether or not the given text had one.
    return u->origin();
}

}  // namespace qvl
