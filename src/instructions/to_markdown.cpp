// Stored instructions HTML back to Markdown. Runs only on sanitised HTML, so
// it knows the allowed elements and treats anything else as a container.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "instructions/instructions.hpp"
#include "text/output.hpp"
#include "instructions/internal.hpp"

namespace qvl {
namespace {

using namespace instructions_detail;

// Deeper elements are written as their plain text, so no input can exhaust
// the stack of this recursive converter.
constexpr int kMaxDepth = 200;

// These are the five white space characters of HTML. A no-break space is not among them, so it
// stays in the text as it is.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Returns a view into `s`, so the storage behind `s` must outlive the result. Text made up only of
// `chars` gives an empty view.
std::string_view trim_chars(std::string_view s, std::string_view chars) {
    std::size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    std::size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

std::size_t count_leading(std::string_view s, char c) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == c) ++n;
    return n;
}
std::size_t count_trailing(std::string_view s, char c) {
    std::size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == c) ++n;
    return n;
}

// Joins two pieces of output: block separators (line feeds) at the seam are
// merged, at most one blank line, and doubled spaces are dropped.
std::string join(std::string a, std::string_view b) {
    // The larger count at the seam wins, not the sum: "x\n\n" and "\n\ny" give two line feeds,
    // "x\n" and "y" give one.
    std::size_t ta = count_trailing(a, '\n'), lb = count_leading(b, '\n');
    a.resize(a.size() - ta);
    b.remove_prefix(lb);
    std::size_t nls = std::min<std::size_t>(2, std::max(ta, lb));
    // Only a blank line strips the spaces before it. Ahead of a single line feed they must stay,
    // since "  \n" is the hard break written for `br`.
    if (nls == 2)
        while (!a.empty() && a.back() == ' ') a.pop_back();
    // At the start of a line, leading spaces could turn text into an indented block; after a
    // space, one more would double it.
    if (nls > 0 || (!a.empty() && a.back() == ' '))
        while (!b.empty() && b.front() == ' ') b.remove_prefix(1);
    a.append(nls, '\n');
    a += b;
    return a;
}

// Walks the tree with its own stack instead of recursion, so `convert` can call it on elements of
// any depth.
std::string text_content(const GumboNode* node) {
    std::string out;
    std::vector<const GumboNode*> stack{node};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (n->type == GUMBO_NODE_ELEMENT) {
            const GumboVector& kids = n->v.element.children;
            // Children are pushed last to first, so they are popped in document order.
            for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
        } else if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
            out += n->v.text.text;
        }
    }
    return out;
}

// A run of white space at either end becomes one space and is not removed, because it may separate
// words across two nodes; `join` settles it at the seam.
std::string collapse_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_html_space(c)) {
            if (out.empty() || out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// `amp` is the index of the ampersand. True for "&amp;" and "&#38;", where a backslash is needed
// to keep the text literal; false for "AT&T" and "&;".
bool entity_follows(std::string_view s, std::size_t amp) {
    std::size_t i = amp + 1;
    if (i < s.size() && s[i] == '#') ++i;
    std::size_t start = i;
    while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
    return i > start && i < s.size() && s[i] == ';';
}

// Escapes what Markdown would otherwise read as markup.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    // Leading digits matter only when followed by "." or ")", which would start an ordered list:
    // "12. x" has `digits` 2, so the character at index 2 is escaped, giving "12\. x".
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    // These characters are markup only at the start of a line, so just the first one is examined:
    // "-a" becomes "\-a" while "a-b" stays. The callers collapse white space beforehand, so `text`
    // holds no line feeds.
    if (!text.empty() && std::string_view("#>-+=").find(text[0]) != std::string_view::npos) out += '\\';
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool list_number = digits > 0 && i == digits && (c == '.' || c == ')');
        if (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']' || c == '~' || c == '<' ||
            list_number || (c == '&' && entity_follows(text, i)))
            out += '\\';
        out += c;
    }
    return out;
}

std::size_t longest_run(std::string_view s, char c) {
    std::size_t best = 0, run = 0;
    for (char x : s) {
        run = x == c ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// Looks for a run of exactly `len`; a longer one does not count. The loop goes one step past the
// end so that a run closing the string is tested too. `len` must be at least 1.
bool has_run_of(std::string_view s, char c, std::size_t len) {
    std::size_t run = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] == c) {
            ++run;
        } else {
            if (run == len) return true;
            run = 0;
        }
    }
    return false;
}

std::string inline_code(std::string code) {
    // A blank line would end the paragraph and with it the code span, so line breaks become
    // spaces.
    for (char& c : code)
        if (c == '\n' || c == '\r') c = ' ';
    if (code.empty()) return {};
    // A code span closes at the first backtick run as long as its fence, so the shortest length
    // that does not occur is enough: "a`b" gets two backticks, "a``b" only one.
    std::size_t n = 1;
    while (has_run_of(code, '`', n)) ++n;
    std::string fence(n, '`');
    // A backtick at the edge would merge with the fence. Markdown also strips one space from each
    // side when both sides have one, so " a " gets an extra pair to lose. Code of spaces alone is
    // not stripped and needs none.
    bool pad = code.front() == '`' || code.back() == '`' ||
               (code.front() == ' ' && code.back() == ' ' && code.find_first_not_of(' ') != std::string::npos);
    std::string space = pad ? " " : "";
    return fence + space + code + space + fence;
}

// Spaces, control characters and angle brackets would end or break the destination, so they are
// percent-encoded: a space, 0x20, becomes "%20". Parentheses and backslashes get a backslash
// instead.
std::string link_destination(std::string_view href) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned so that those of multi-byte characters compare above 0x20
    // and pass through unchanged.
    for (unsigned char c : href) {
        if (c <= 0x20 || c == 0x7F || c == '<' || c == '>') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            if (c == '(' || c == ')' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Starts with the space that separates a title from the destination. Collapsing first removes line
// feeds, so no blank line can cut the title short.
std::string link_title(std::string_view title) {
    std::string out = " \"";
    for (char c : collapse_space(title)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Indents every line after the first by `width` spaces; blank lines stay blank.
std::string indent_rest(std::string_view text, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != '\n') out.append(width, ' ');
    }
    return out;
}

// Text without a line feed is still one line, so empty text gives `blank_prefix` alone; an empty
// blockquote becomes ">".
std::string prefix_lines(std::string_view text, std::string_view prefix, std::string_view blank_prefix) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        out += line.empty() ? blank_prefix : prefix;
        out += line;
        if (end == std::string_view::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// A missing attribute and an empty one both give an empty view; `has_attribute` tells them apart.
// The view points into the parsed tree and must not outlive it.
std::string_view attribute(const GumboNode* node, const char* name) {
    const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
    return attr ? std::string_view(attr->value) : std::string_view();
}
bool has_attribute(const GumboNode* node, const char* name) {
    return gumbo_get_attribute(&node->v.element.attributes, name) != nullptr;
}

const GumboNode* child_at(const GumboNode* node, unsigned i) {
    return static_cast<const GumboNode*>(node->v.element.children.data[i]);
}

// Declared ahead because the functions call each other in a circle: `convert`, `convert_element`,
// `convert_children` and back to `convert`.
std::string convert(const GumboNode* node, int depth);

// `depth` is that of `node` itself; the children are converted one level deeper. Joining piece by
// piece lets neighbours share one blank line.
std::string convert_children(const GumboNode* node, int depth) {
    std::string out;
    for (unsigned i = 0; i < node->v.element.children.length; ++i) out = join(std::move(out), convert(child_at(node, i), depth + 1));
    return out;
}

// Asks for a blank line on both sides. Two blocks in a row bring four line feeds, which `join`
// cuts to two. The same double line feed is what `holds_blocks` looks for.
std::string block(std::string_view content) { return "\n\n" + std::string(content) + "\n\n"; }

std::string code_block(const GumboNode* pre) {
    std::string language;
    for (unsigned i = 0; i < pre->v.element.children.length; ++i) {
        const GumboNode* child = child_at(pre, i);
        if (child->type == GUMBO_NODE_ELEMENT && element_name(child) == "code") {
            // The first `code` child settles the language, even if it has no class. The prefix
            // "language-" is nine characters long.
            std::string_view cls = attribute(child, "class");
            if (cls.substr(0, 9) == "language-") language = std::string(cls.substr(9));
            break;
        }
    }
    // Takes the text of the whole `pre` unescaped, since backslashes inside a fence would show up
    // as text.
    std::string code = text_content(pre);
    // The fence must be longer than any backtick run in the code: a run of three gives four, and
    // code without backticks gets the minimum of three.
    std::string fence(std::max<std::size_t>(3, longest_run(code, '`') + 1), '`');
    return block(fence + language + "\n" + code + "\n" + fence);
}

std::string list(const GumboNode* node, int depth) {
    const bool ordered = element_name(node) == "ol";
    std::uint64_t number = 1;
    // The view is copied into a string because `strtoull` needs a terminating null.
    if (ordered && has_attribute(node, "start")) number = std::strtoull(std::string(attribute(node, "start")).c_str(), nullptr, 10);
    std::string out;
    for (unsigned i = 0; i < node->v.element.children.length; ++i) {
        const GumboNode* child = child_at(node, i);
        if (child->type == GUMBO_NODE_ELEMENT && element_name(child) == "li") {
            // The marker's width sets the indent of the item's other lines: 4 for "*   " and "1.
            // ", 5 for "10.  ".
            std::string prefix = ordered ? std::to_string(number++) + ".  " : "*   ";
            std::string content(trim_chars(convert_children(child, depth + 1), " \n"));
            // An empty item is its bare marker, such as "1.", without trailing spaces.
            std::string item = content.empty() ? std::string(trim_chars(prefix, " ")) : prefix + indent_rest(content, prefix.size());
            // The added line feed puts each item on its own line without a blank line between
            // them, as the trimmed item brings none of its own.
            out = out.empty() ? item : join(std::move(out) + "\n", item);
        } else if (child->type == GUMBO_NODE_ELEMENT) {
            // An element other than `li`, such as a list nested directly in a list, is kept
            // between the items. Text directly inside the list is dropped.
            out = join(std::move(out), convert(child, depth + 1));
        }
    }
    const GumboNode* parent = node->parent;
    // A list inside an item follows its text after a single line feed, so "a" holding "b" becomes
    // "*   a\n    *   b" and stays compact.
    if (parent && parent->type == GUMBO_NODE_ELEMENT && element_name(parent) == "li") return "\n" + out + "\n";
    return block(out);
}

// Content that holds blocks (a blockquote inside em) cannot be wrapped in
// inline markers; it is written without them rather than as stray markers.
bool holds_blocks(std::string_view content) { return content.find("\n\n") != std::string_view::npos; }

// Wraps inline content in delimiters, moving edge spaces outside them.
std::string delimit(const std::string& content, std::string_view marker) {
    // Markdown does not take a marker next to an inner space as emphasis, so " a " with "**" must
    // become " **a** ".
    std::string_view core = trim_chars(content, " ");
    // Returning early for white space alone also ensures that the two searches below find a
    // character.
    if (trim_white_space(content).empty() || holds_blocks(content)) return content;
    std::size_t lead = content.find_first_not_of(' ');
    std::size_t trail = content.size() - 1 - content.find_last_not_of(' ');
    return std::string(lead, ' ') + std::string(marker) + std::string(core) + std::string(marker) + std::string(trail, ' ');
}

std::string convert_element(const GumboNode* node, int depth) {
    std::string_view name = element_name(node);
    // Edge spaces and line feeds go because `block` supplies the separators; a hard break at the
    // end of a paragraph goes with them.
    if (name == "p") return block(trim_chars(convert_children(node, depth), " \n"));
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        std::string text = convert_children(node, depth);
        // A heading is one line, so a `br` inside it becomes spaces, which are then collapsed to
        // one.
        for (char& c : text)
            if (c == '\n') c = ' ';
        std::string hashes(static_cast<std::size_t>(name[1] - '0'), '#');
        std::string body(trim_chars(collapse_space(text), " "));
        return block(body.empty() ? hashes : hashes + " " + body);
    }
    if (name == "blockquote") {
        std::string content(trim_chars(convert_children(node, depth), " \n"));
        // Blank lines inside the quote get ">" as well; without it the quote would split in two.
        return block(prefix_lines(content, "> ", ">"));
    }
    if (name == "ul" || name == "ol") return list(node, depth);
    // Reached only for an `li` outside a list, since `list` converts its own items.
    if (name == "li") return block(trim_chars(convert_children(node, depth), " \n"));
    if (name == "pre") return code_block(node);
    if (name == "hr") return block("* * *");
    if (name == "br") return "  \n";
    if (name == "strong") return delimit(convert_children(node, depth), "**");
    if (name == "em") return delimit(convert_children(node, depth), "*");
    if (name == "s" || name == "del" || name == "strike") {
        std::string content = convert_children(node, depth);
        return trim_white_space(content).empty() || holds_blocks(content) ? content : "~~" + content + "~~";
    }
    if (name == "code") return inline_code(text_content(node));
    if (name == "a") {
        std::string content = convert_children(node, depth);
        // Without an href there is nothing to link to, so the content stands alone.
        if (!has_attribute(node, "href")) return content;
        std::string out = "[" + content + "](" + link_destination(attribute(node, "href"));
        if (has_attribute(node, "title")) out += link_title(attribute(node, "title"));
        return out + ")";
    }
    return convert_children(node, depth);  // u and anything unexpected: the content alone
}

std::string convert(const GumboNode* node, int depth) {
    switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
            return escape_text(collapse_space(node->v.text.text));
        case GUMBO_NODE_ELEMENT:
            // The root's children have depth 1, so elements down to level 200 keep their markup;
            // below that only their text is written.
            if (depth > kMaxDepth) return escape_text(collapse_space(text_content(node)));
            return convert_element(node, depth);
        default:
            return {};
    }
}

}  // namespace

namespace instructions_detail {

std::string convert_to_markdown(std::string_view html) {
    std::string out;
    for (std::string_view piece : html_pieces(html, kHtmlPiece)) {
        HtmlFragment fragment(piece);
        // A piece without a parsed root still yields its text, escaped like any other. Pieces are
        // joined like siblings, so a cut between them adds no line break of its own.
        out = join(std::move(out), fragment.root() ? convert_children(fragment.root(), 0)
                                                   : escape_text(collapse_space(fallback_text(piece))));
    }
    return std::string(trim_unicode_space_end(trim_chars(out, " \n")));
}

}  // namespace instructions_detail

std::string instructions_to_markdown(std::string_view stored_html) {
    // Declared first, so it lives until sanitising and conversion are both done.
    SlabCache slabs;
    if (trim_white_space(stored_html).empty()) return {};
    // Sanitising must come first, because the converter knows only the allowed elements.
    return convert_to_markdown(sanitize_instructions_html(stored_html));
}

}  // namespace qvl
