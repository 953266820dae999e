#include "instructions/internal.hpp"

#include "text/output.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace qvl::instructions_detail {

struct HtmlFragment::Block {
    Block* prev;
    Block* next;
    std::size_t size;
};

namespace {
// The allocation follows its block header, aligned like malloc's.
constexpr std::size_t kHeader = (sizeof(HtmlFragment::Block) + alignof(std::max_align_t) - 1) /
                                alignof(std::max_align_t) * alignof(std::max_align_t);
}  // namespace

void* HtmlFragment::allocate(void* self_ptr, size_t size) {
    auto* self = static_cast<HtmlFragment*>(self_ptr);
    // Only C frames of the parser lie between here and the setjmp, and every
    // block it holds is in our list.
    if (size > self->budget_ - self->live_) std::longjmp(self->abandon_, 1);
    self->live_ += size;
    void* raw = std::malloc(kHeader + (size ? size : 1));
    if (!raw) std::abort();  // the C parser cannot unwind an exception
    auto* block = static_cast<Block*>(raw);
    block->prev = nullptr;
    block->size = size;
    block->next = self->head_;
    if (self->head_) self->head_->prev = block;
    self->head_ = block;
    return reinterpret_cast<unsigned char*>(block) + kHeader;
}

void HtmlFragment::deallocate(void* self_ptr, void* ptr) {
    if (!ptr) return;
    auto* self = static_cast<HtmlFragment*>(self_ptr);
    auto* block = reinterpret_cast<Block*>(static_cast<unsigned char*>(ptr) - kHeader);
    if (block->prev) block->prev->next = block->next;
    else self->head_ = block->next;
    if (block->next) block->next->prev = block->prev;
    self->live_ -= block->size;
    std::free(block);
}

HtmlFragment::HtmlFragment(std::string_view html) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &HtmlFragment::allocate;
    options.deallocator = &HtmlFragment::deallocate;
    options.userdata = this;
    options.max_errors = 0;  // parse errors are not reported to anyone
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    if (auto limited = limit_nesting(html, kMaxHtmlDepth)) {
        limited_ = std::move(*limited);
        html = limited_;
    }
    budget_ = html.size() * 64 + (std::size_t{16} << 20);
    if (setjmp(abandon_) == 0) output_ = gumbo_parse_with_options(&options, html.data(), html.size());
}

HtmlFragment::~HtmlFragment() {
    while (head_) {
        Block* next = head_->next;
        std::free(head_);
        head_ = next;
    }
}

const GumboNode* HtmlFragment::root() const { return output_ ? output_->root : nullptr; }

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

bool is_void_tag(std::string_view n) {
    return one_of(n, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                      "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}
bool is_raw_text_tag(std::string_view n) {
    return one_of(n, {"script", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "textarea", "title",
                      "plaintext"});
}
// End tags do not reach past these (the tree builder's scope boundaries).
bool is_scope_boundary(std::string_view n) {
    return one_of(n, {"table", "td", "th", "caption", "marquee", "object", "applet", "template", "html", "svg",
                      "math"});
}
// Elements removed together with their content.
bool is_dropped_with_content(std::string_view n) {
    return one_of(n, {"script", "style", "template", "iframe", "object", "noscript", "svg", "math"});
}
// The tree builder reopens these in every block while they stay unclosed.
bool is_formatting_tag(std::string_view n) {
    return one_of(n, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt",
                      "u"});
}
// Tags that close an open element of the same name.
bool closes_same(std::string_view n) {
    return one_of(n, {"p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "a", "nobr", "button"});
}

// Index just past the '>' that ends the tag whose attributes start at i.
std::size_t tag_end(std::string_view s, std::size_t i) {
    bool after_equals = false;
    while (i < s.size()) {
        char c = s[i];
        if (c == '>') return i + 1;
        if (after_equals && (c == '"' || c == '\'')) {
            std::size_t close = s.find(c, i + 1);
            if (close == std::string_view::npos) return s.size();
            i = close + 1;
            after_equals = false;
            continue;
        }
        if (c == '=') after_equals = true;
        else if (!is_tag_space(c)) after_equals = false;
        ++i;
    }
    return s.size();
}

std::size_t find_ascii_case(std::string_view s, std::string_view what, std::size_t from) {
    for (std::size_t i = from; i + what.size() <= s.size(); ++i) {
        std::size_t k = 0;
        while (k < what.size() && static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + k]))) == what[k]) ++k;
        if (k == what.size()) return i;
    }
    return std::string_view::npos;
}

// One tag of an HTML text, as far as the tree builder's nesting is concerned.
struct Tag {
    std::size_t begin = 0, end = 0;  // the tag's own text
    std::string name;                // lower case; empty for a comment, doctype and the like
    bool closing = false;
};

// Finds the next tag at or after `i`; false at the end of the text. The
// content of raw text elements is skipped, so their start tag is returned
// with `end` past their content.
bool next_tag(std::string_view html, std::size_t i, Tag& tag) {
    while ((i = html.find('<', i)) != std::string_view::npos) {
        tag = Tag{i, 0, {}, false};
        if (html.substr(i, 4) == "<!--") {
            // Ends where the tokenizer ends it: "<!-->" and "<!--->" are
            // whole comments, and "--!>" closes one as well as "-->".
            if (html.substr(i + 4, 1) == ">") {
                tag.end = i + 5;
            } else if (html.substr(i + 4, 2) == "->") {
                tag.end = i + 6;
            } else {
                const std::size_t dashes = html.find("-->", i + 4), bang = html.find("--!>", i + 4);
                tag.end = std::min(dashes == std::string_view::npos ? html.size() : dashes + 3,
                                   bang == std::string_view::npos ? html.size() : bang + 4);
            }
            return true;
        }
        std::size_t j = i + 1;
        tag.closing = j < html.size() && html[j] == '/';
        if (tag.closing) ++j;
        if (j >= html.size() || !is_ascii_alpha(html[j])) {
            if (!tag.closing && j < html.size() && (html[j] == '!' || html[j] == '?')) {
                std::size_t end = html.find('>', j);
                tag.end = end == std::string_view::npos ? html.size() : end + 1;
                return true;
            }
            i = j;
            continue;
        }
        std::size_t k = j;
        while (k < html.size() && !is_tag_space(html[k]) && html[k] != '/' && html[k] != '>') ++k;
        tag.name.assign(html.substr(j, k - j));
        for (char& c : tag.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        tag.end = tag_end(html, k);
        if (!tag.closing && is_raw_text_tag(tag.name)) {
            if (tag.name == "plaintext") {
                tag.end = html.size();
            } else {
                std::size_t close = find_ascii_case(html, "</" + tag.name, tag.end);
                tag.end = close == std::string_view::npos ? html.size() : close;
            }
        }
        return true;
    }
    return false;
}

// The tree builder's open elements and its unclosed formatting elements
// (which it reopens in each new block), by a simple model of its rules.
struct OpenElements {
    std::vector<std::string> open;
    std::vector<std::string> formatting;

    // Whether a start tag (past the tags it closes) would nest at top level
    // with no formatting element to reopen.
    bool at_top() const { return open.empty() && formatting.empty(); }

    void end_tag(const std::string& name) {
        for (std::size_t d = open.size(); d-- > 0;) {
            if (open[d] == name) {
                open.resize(d);
                break;
            }
            if (is_scope_boundary(open[d])) break;
        }
        for (std::size_t d = formatting.size(); d-- > 0;)
            if (formatting[d] == name) {
                formatting.erase(formatting.begin() + static_cast<std::ptrdiff_t>(d));
                break;
            }
    }
    // The element a start tag closes (a p before a p, ...).
    void close_same(const std::string& name) {
        if (!open.empty() && open.back() == name && closes_same(name)) open.pop_back();
    }
    void start_tag(const std::string& name) {
        if (is_formatting_tag(name)) formatting.push_back(name);
        open.push_back(name);
    }
};

}  // namespace

std::optional<std::string> limit_nesting(std::string_view html, std::size_t max_depth) {
    OpenElements elements;
    std::string out;
    std::size_t copied = 0;
    bool dropped = false;
    auto drop = [&](std::size_t from, std::size_t to) {
        out.append(html, copied, from - copied);
        copied = to;
        dropped = true;
    };
    Tag tag;
    for (std::size_t i = 0; next_tag(html, i, tag); i = tag.end) {
        if (tag.name.empty() || is_raw_text_tag(tag.name)) continue;
        if (tag.closing) {
            elements.end_tag(tag.name);
            continue;
        }
        if (is_void_tag(tag.name)) continue;
        elements.close_same(tag.name);
        if (elements.open.size() >= max_depth) {
            // An element removed with its content cannot leave its content
            // behind: at this depth the input is hostile, and the rest goes.
            if (is_dropped_with_content(tag.name)) {
                drop(tag.begin, html.size());
                break;
            }
            drop(tag.begin, tag.end);
            continue;
        }
        if (is_formatting_tag(tag.name) && elements.formatting.size() >= kMaxFormatting) {
            drop(tag.begin, tag.end);
            continue;
        }
        elements.start_tag(tag.name);
    }
    if (!dropped) return std::nullopt;
    out.append(html, copied, std::string_view::npos);
    return out;
}

namespace {

// Start tags that may begin a piece: blocks whose conversion starts a new
// paragraph of Markdown, so pieces join as the whole would.
bool starts_piece(std::string_view n) {
    return one_of(n, {"p", "ul", "ol", "li", "blockquote", "pre", "hr", "div", "h1", "h2", "h3", "h4", "h5", "h6"});
}

// Where the first element removed with its content could start.
std::size_t first_removed_element(std::string_view html) {
    std::size_t first = html.size();
    for (std::string_view name : {"<script", "<style", "<template", "<iframe", "<object", "<noscript", "<svg", "<math"})
        first = std::min(first, find_ascii_case(html.substr(0, first), name, 0));
    return first;
}

}  // namespace

std::vector<std::string_view> html_pieces(std::string_view html, std::size_t size) {
    std::vector<std::string_view> out;
    if (html.size() <= size) {
        out.push_back(html);
        return out;
    }
    // No piece may begin inside a removed element, whatever the tree builder
    // makes of the text: cuts come before the first place one could start.
    const std::size_t removed = first_removed_element(html);
    OpenElements elements;
    std::size_t start = 0;
    Tag tag;
    for (std::size_t i = 0; next_tag(html, i, tag) && tag.begin < removed; i = tag.end) {
        if (tag.name.empty() || is_raw_text_tag(tag.name)) continue;
        if (tag.closing) {
            elements.end_tag(tag.name);
            continue;
        }
        if (is_void_tag(tag.name)) continue;
        elements.close_same(tag.name);
        if (elements.at_top() && starts_piece(tag.name) && tag.begin - start >= size) {
            out.push_back(html.substr(start, tag.begin - start));
            start = tag.begin;
        }
        elements.start_tag(tag.name);
    }
    out.push_back(html.substr(start));
    return out;
}

std::string fallback_text(std::string_view html) {
    std::string out;
    std::size_t copied = 0;
    Tag tag;
    for (std::size_t i = 0; next_tag(html, i, tag); i = tag.end) {
        out.append(html, copied, tag.begin - copied);
        copied = tag.end;
        // Whatever follows may lie inside the element, however the tree
        // builder would have placed it.
        if (!tag.closing && is_dropped_with_content(tag.name)) return out;
        if (!tag.closing && is_raw_text_tag(tag.name)) {
            const std::size_t content = tag_end(html, tag.begin + 1 + tag.name.size());
            out.append(html, content, tag.end - content);
        }
    }
    out.append(html, copied, std::string_view::npos);
    return out;
}

std::string_view element_name(const GumboNode* node) {
    const GumboElement& el = node->v.element;
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    return {};
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_unicode_space_end(std::string_view s) {
    std::size_t keep = 0, i = 0;
    while (i < s.size())
        if (!is_unicode_space(utf8::next(s, i))) keep = i;
    return s.substr(0, keep);
}

}  // namespace qvl::instructions_detail
