/*
 * Walks JSON text with a single cursor and builds no value tree, so the strings it decodes go
 * straight into wiped memory. Reading a token skips the whitespace before it, and the larger steps
 * are made of peek, expect and consume, which share that cursor. On top of this, a record of
 * string fields can be read from either an object or an array. A fault ends the scan at once, so
 * no partial result is returned.
 */
#include "api/json_scan.hpp"

#include <optional>

#include "text/json_read.hpp"

namespace qvl::api {

namespace {

// Bounds the recursion of skip_value, and with it the stack that nested input can use. The
// outermost value has depth 0: a value inside 256 arrays is still read, one inside 257 is refused.
constexpr int kMaxDepth = 256;

[[noreturn]] void bad(const char* what) { fail_message(std::string("invalid JSON: ") + what); }

}  // namespace

void JsonScanner::skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

bool JsonScanner::at_end() {
    skip_ws();
    return i_ >= s_.size();
}

// Running out of input is a fault here, so consume also fails at the end instead of returning
// false; only at_end may be used to ask whether text is left. Afterwards the cursor stands on the
// returned character.
char JsonScanner::peek() {
    skip_ws();
    if (i_ >= s_.size()) bad("unexpected end of input");
    return s_[i_];
}

void JsonScanner::expect(char c) {
    if (peek() != c) bad("unexpected character");
    ++i_;
}

bool JsonScanner::consume(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
}

SecretString JsonScanner::read_string() {
    expect('"');
    SecretString out;
    if (auto e = json_text::read_string_body(s_, i_, out)) {
        using F = json_text::StringFault;
        // bad does not return, so no case falls through into the next.
        switch (e->fault) {
            case F::Unterminated: bad("unterminated string");
            case F::ControlCharacter: bad("control character in string");
            case F::TruncatedEscape: bad("truncated escape");
            case F::BadEscape: bad("bad escape");
            case F::InvalidUtf8: bad("invalid UTF-8 in string");
            case F::LoneTrailing:
            case F::MissingLowHalf:
            case F::LoneLeading: bad("lone surrogate");
        }
    }
    return out;
}

void JsonScanner::skip_number() {
    // A true result means a fault, not success.
    if (json_text::skip_number(s_, i_)) bad("bad number");
}

// The cursor must already stand on the word's first letter. What follows the word is not looked
// at: "truex" passes here and fails at the caller's next token.
void JsonScanner::skip_literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) bad("unexpected character");
    i_ += word.size();
}

void JsonScanner::skip_value() { skip_value(0); }

void JsonScanner::skip_value(int depth) {
    if (depth > kMaxDepth) bad("nested too deeply");
    char c = peek();
    switch (c) {
        // Skipped strings are decoded in full, so bad escapes or invalid UTF-8 are refused even in
        // fields nobody reads.
        case '"': (void)read_string(); return;
        case 't': skip_literal("true"); return;
        case 'f': skip_literal("false"); return;
        case 'n': skip_literal("null"); return;
        case '[':
            ++i_;
            if (consume(']')) return;
            // The empty array is handled above, so a value must follow each comma: "[1,]" fails on
            // the closing bracket.
            do skip_value(depth + 1);
            while (consume(','));
            expect(']');
            return;
        case '{':
            ++i_;
            if (consume('}')) return;
            do {
                if (peek() != '"') bad("expected a key");
                (void)read_string();
                expect(':');
                skip_value(depth + 1);
            } while (consume(','));
            expect('}');
            return;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                skip_number();
                return;
            }
            bad("unexpected character");
    }
}

std::vector<std::string> JsonScanner::read_string_array() {
    expect('[');
    std::vector<std::string> out;
    if (consume(']')) return out;
    do {
        if (peek() != '"') fail_message("expected a string");
        SecretString s = read_string();
        // The result holds plain strings; only the decoding buffer is wiped.
        out.emplace_back(s.view());
    } while (consume(','));
    expect(']');
    return out;
}

// Values come back in the order of keys, not of the text. With keys a and b, both
// {"b":"2","x":[1],"a":"1"} and ["1","2"] give "1", "2".
std::vector<SecretString> scan_string_record(std::string_view text, std::initializer_list<std::string_view> keys) {
    JsonScanner sc(text);
    std::vector<std::optional<SecretString>> found(keys.size());
    char first = sc.peek();
    if (first == '{') {
        sc.expect('{');
        if (!sc.consume('}')) {
            do {
                if (sc.peek() != '"') bad("expected a key");
                SecretString key = sc.read_string();
                sc.expect(':');
                std::size_t idx = 0;
                bool declared = false;
                for (auto k : keys) {
                    if (k == key.view()) {
                        declared = true;
                        break;
                    }
                    ++idx;
                }
                if (!declared) {
                    sc.skip_value();
                    // In a do-while, continue jumps to the condition, so the comma after the
                    // skipped value is still consumed.
                    continue;
                }
                // Only declared keys are checked for repeats; an undeclared key may occur more
                // than once.
                if (found[idx]) fail_duplicate_field(key.view());
                if (sc.peek() != '"') fail_message("invalid type, expected a string");
                found[idx] = sc.read_string();
            } while (sc.consume(','));
            sc.expect('}');
        }
        std::size_t idx = 0;
        for (auto k : keys) {
            if (!found[idx]) fail_missing_field(k);
            ++idx;
        }
    } else if (first == '[') {
        sc.expect('[');
        std::size_t n = 0;
        if (!sc.consume(']')) {
            do {
                // Checked before storing, which keeps n inside found; too few elements are caught
                // after the loop.
                if (n >= keys.size()) fail_message("invalid length, expected fewer elements in array");
                if (sc.peek() != '"') fail_message("invalid type, expected a string");
                found[n++] = sc.read_string();
            } while (sc.consume(','));
            sc.expect(']');
        }
        if (n != keys.size()) fail_message("invalid length");
    } else {
        fail_message("invalid type, expected a record");
    }
    if (!sc.at_end()) fail_message("trailing characters");
    std::vector<SecretString> out;
    out.reserve(found.size());
    // Both branches have made sure that each slot is filled, so the dereference has a value.
    for (auto& f : found) out.push_back(std::move(*f));
    return out;
}

}  // namespace qvl::api
