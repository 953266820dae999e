// The allow-list sanitiser of instructions HTML and its fragment serialiser.
#include <cstdint>
#include <vector>

#include "url/url.hpp"
#include "instructions/instructions.hpp"
#include "text/output.hpp"
#include "instructions/internal.hpp"

namespace qvl {
namespace {

using namespace instructions_detail;

// Turns untrusted HTML into a small subset of tags and attributes, written afresh from a parsed
// tree and not by editing the input text. A pass cuts the text into pieces, parses each and walks
// its tree with an explicit stack, while small filters decide on each attribute value and an
// escaper writes the text back. Elements outside this list lose their tags but keep their
// children, unless they are on the dropped list. The public entry point repeats the pass on its
// own output, up to a fixed number of times, until nothing changes.
constexpr std::string_view kAllowedElements[] = {
    "p", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "em", "s",
    "u", "code", "pre", "ul", "ol", "li", "blockquote", "a", "br", "hr",
};
// Removed together with everything inside them.
constexpr std::string_view kDroppedElements[] = {
    "script", "style", "template", "iframe", "object", "noscript", "svg", "math",
};

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view name) {
    for (auto item : list)
        if (item == name) return true;
    return false;
}

bool is_void(std::string_view name) { return name == "br" || name == "hr"; }

// A value that does not parse is refused like one with another scheme, so "javascript:alert(1)"
// loses its href while the link text stays.
bool href_allowed(std::string_view value) {
    auto url = url::parse_url(value);
    return url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto");
}

bool is_language_word(std::string_view word) {
    constexpr std::string_view prefix = "language-";
    // At least one and at most 64 bytes must follow the nine-byte prefix: "language-c++" passes,
    // "language-" alone does not.
    if (word.size() <= prefix.size() || word.size() > prefix.size() + 64 || word.substr(0, prefix.size()) != prefix)
        return false;
    for (unsigned char c : word.substr(prefix.size())) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '+' || c == '#' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// code class: the first "language-..." word, or nothing.
std::optional<std::string> filter_code_class(std::string_view value) {
    std::size_t i = 0, word_start = 0;
    while (i <= value.size()) {
        // utf8::next moves i past the character, so its start is kept here: the word ends before a
        // space of any byte length and the next begins after it. For "hl language-cpp", "hl" is
        // tried first, then bytes 3 to 15 at the end of the value.
        std::size_t at = i;
        bool end = i == value.size();
        bool space = !end && is_unicode_space(utf8::next(value, i));
        if (end || space) {
            auto word = value.substr(word_start, at - word_start);
            if (is_language_word(word)) return std::string(word);
            word_start = i;
            if (end) break;
        }
    }
    return std::nullopt;
}

// ol start: an unsigned 32-bit decimal number, written plainly.
std::optional<std::string> filter_ol_start(std::string_view value) {
    std::string_view v = trim_white_space(value);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after every digit keeps n below 2^32 before the next multiplication, so the
        // 64-bit sum cannot wrap however long the input is. "+007" comes out as "7"; "4294967296"
        // and "-1" give nothing.
        if (n > 4294967295ull) return std::nullopt;
    }
    return std::to_string(n);
}

// An empty result means the attribute is left out. The value returned is still unescaped; the
// serialiser escapes it. It writes attr.name as it stands, which relies on only the fixed names
// compared here getting through.
std::optional<std::string> allowed_attribute(std::string_view element, const GumboAttribute& attr) {
    if (attr.attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) return std::nullopt;
    std::string_view name = attr.name;
    std::string_view value = attr.value;
    if (name == "lang" || name == "title") return std::string(value);
    if (element == "a" && name == "href" && href_allowed(value)) return std::string(value);
    if (element == "ol" && name == "start") return filter_ol_start(value);
    if (element == "code" && name == "class") return filter_code_class(value);
    return std::nullopt;
}

void append_escaped(std::string& out, std::string_view text, bool attribute) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Quotes need escaping only inside attribute values, which are always written between
        // double quotes. The two bytes C2 A0 are a no-break space in UTF-8, so the extra step of i
        // skips the second one.
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"' && attribute) out += "&quot;";
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            out += "&nbsp;";
            ++i;
        } else {
            out += c;
        }
    }
}

// The node must be a document or an element: a text node keeps other data in the same union.
const GumboVector& children_of(const GumboNode* node) {
    return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// Keeps what the policy allows of a parsed fragment and serialises it.
// Iterative, so the depth of the input cannot exhaust the stack.
void serialize_allowed(const GumboNode* root, std::string& out) {
    struct Frame {
        const GumboNode* node;
        unsigned next;
        std::string_view close;  // empty for an unwrapped element
    };
    std::vector<Frame> stack{{root, 0, {}}};
    // The parser drops a line feed right after <pre>, so a pre whose text
    // starts with one is written with an extra one.
    bool pre_just_opened = false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboVector& kids = children_of(frame.node);
        if (frame.next >= kids.length) {
            if (!frame.close.empty()) {
                out += "</";
                out += frame.close;
                out += '>';
                pre_just_opened = false;
            }
            stack.pop_back();
            continue;
        }
        // The index advances before any push_back below, which may move the stack's storage and
        // leave frame dangling. On return to this frame the walk goes on with the next sibling.
        const auto* child = static_cast<const GumboNode*>(kids.data[frame.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA: {
                std::string_view text = child->v.text.text;
                if (text.empty()) break;
                // For "<pre>\n\nx</pre>" the tree holds "\nx"; writing the extra line feed makes
                // the next parse yield "\nx" again.
                if (pre_just_opened && text.front() == '\n') out += '\n';
                pre_just_opened = false;
                append_escaped(out, text, false);
                break;
            }
            case GUMBO_NODE_ELEMENT: {
                std::string_view name = element_name(child);
                // Breaking without a push skips the whole subtree. This test comes before the
                // unwrapping below, which would otherwise let a script's text out as plain text.
                if (contains(kDroppedElements, name)) break;
                const GumboElement& el = child->v.element;
                if (el.tag_namespace != GUMBO_NAMESPACE_HTML || !contains(kAllowedElements, name)) {
                    // The empty close string means no end tag is written, so "<div><p>x</p></div>"
                    // becomes "<p>x</p>". pre_just_opened is left alone, because text inside an
                    // unwrapped element can still land right after the <pre> tag.
                    stack.push_back({child, 0, {}});
                    break;
                }
                out += '<';
                out += name;
                for (unsigned i = 0; i < el.attributes.length; ++i) {
                    const auto& attr = *static_cast<const GumboAttribute*>(el.attributes.data[i]);
                    auto value = allowed_attribute(name, attr);
                    if (!value) continue;
                    out += ' ';
                    out += attr.name;
                    out += "=\"";
                    append_escaped(out, *value, true);
                    out += '"';
                }
                // Input values of rel and target never pass allowed_attribute, so these cannot
                // appear twice on a link.
                if (name == "a") out += R"( rel="noopener noreferrer nofollow" target="_blank")";
                out += '>';
                pre_just_opened = name == "pre";
                // Void elements get no frame, and so neither children nor an end tag.
                if (!is_void(name)) stack.push_back({child, 0, name});
                break;
            }
            default:  // comments, templates, documents
                break;
        }
    }
}

// One pass: parse, keep what the policy allows, serialise. Large input is
// parsed in pieces, one tree at a time.
std::string sanitize_once(std::string_view html) {
    std::string out;
    out.reserve(html.size() + html.size() / 4);
    for (std::string_view piece : html_pieces(html, kHtmlPiece)) {
        HtmlFragment fragment(piece);
        if (fragment.root()) serialize_allowed(fragment.root(), out);
        else append_escaped(out, fallback_text(piece), false);  // abandoned as hostile: its text alone
    }
    return out;
}

}  // namespace

std::string sanitize_instructions_html(std::string_view html) {
    SlabCache slabs;
    // Unwrapping can leave a structure that the parser rebuilds differently
    // (a p inside a p); passes repeat until the output reads back unchanged.
    std::string out = sanitize_once(html);
    // Four more passes at most bound the work. The comparison is of whole strings, so already
    // stable output costs one extra pass.
    for (int pass = 0; pass < 4; ++pass) {
        std::string again = sanitize_once(out);
        if (again == out) break;
        out = std::move(again);
    }
    return out;
}

// Keeps notices in order of first appearance and ignores an exact repeat. The linear scan suits a
// short list.
void add_notice(std::vector<std::string>& notices, std::string_view text) {
    for (const auto& n : notices)
        if (n == text) return;
    notices.emplace_back(text);
}

}  // namespace qvl
