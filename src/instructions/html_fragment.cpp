#include "instructions/internal.hpp"

#include "text/output.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <cctype>
#include <cstdlib>
#include <new>
#include <vector>

namespace qvl::instructions_detail {

// Small blocks come from slabs and go back to a free list of their size;
// larger ones are allocated alone, linked so that they go with the
// fragment. Every block is preceded by its size, the low bit marking a
// large one.
struct HtmlFragment::Block {
    Block* prev;
    Block* next;
};

namespace {

constexpr std::size_t kSmallMax = 1024;
constexpr std::size_t kSlab = 256 * 1024;
constexpr std::size_t kLargeFlag = 1;

std::size_t& size_word(void* block) { return static_cast<std::size_t*>(block)[-1]; }

thread_local SlabCache* active_cache = nullptr;
thread_local void* spare_slabs = nullptr;

void* take_slab() {
    if (void* slab = spare_slabs) {
        spare_slabs = *static_cast<void**>(slab);
        return slab;
    }
    return std::malloc(kSlab);
}

void give_slab(void* slab) {
    if (!active_cache) {
        std::free(slab);
        return;
    }
    *static_cast<void**>(slab) = spare_slabs;
    spare_slabs = slab;
}

}  // namespace

SlabCache::SlabCache() : owner_(active_cache == nullptr) {
    if (owner_) active_cache = this;
}

SlabCache::~SlabCache() {
    if (!owner_) return;
    active_cache = nullptr;
    while (spare_slabs) {
        void* next = *static_cast<void**>(spare_slabs);
        std::free(spare_slabs);
        spare_slabs = next;
    }
}

void* HtmlFragment::allocate(void* self_ptr, size_t size) {
    auto* self = static_cast<HtmlFragment*>(self_ptr);
    const std::size_t rounded = (std::max<std::size_t>(size, 8) + 7) & ~std::size_t{7};
    // Only C frames of the parser lie between here and the setjmp, and every
    // block it holds goes with the fragment.
    if (rounded > self->budget_ - self->live_) std::longjmp(self->abandon_, 1);
    self->live_ += rounded;
    if (rounded > kSmallMax) {
        auto* large = static_cast<Block*>(std::malloc(sizeof(Block) + sizeof(std::size_t) + rounded));
        if (!large) refused(self);
        large->prev = nullptr;
        large->next = self->large_;
        if (self->large_) self->large_->prev = large;
        self->large_ = large;
        void* block = reinterpret_cast<unsigned char*>(large + 1) + sizeof(std::size_t);
        size_word(block) = rounded | kLargeFlag;
        return block;
    }
    void*& free_list = self->free_[rounded / 8];
    if (free_list) {
        void* block = free_list;
        free_list = *static_cast<void**>(block);
        return block;
    }
    if (static_cast<std::size_t>(self->end_ - self->bump_) < sizeof(std::size_t) + rounded) {
        auto* slab = static_cast<unsigned char*>(take_slab());
        if (!slab) refused(self);
        *reinterpret_cast<void**>(slab) = self->slabs_;
        self->slabs_ = slab;
        self->bump_ = slab + sizeof(void*);
        self->end_ = slab + kSlab;
    }
    self->bump_ += sizeof(std::size_t);
    void* block = self->bump_;
    self->bump_ += rounded;
    size_word(block) = rounded;
    return block;
}

// The C parser cannot unwind an exception: the parse is left at its
// setjmp, and the constructor throws std::bad_alloc from there.
void HtmlFragment::refused(HtmlFragment* self) {
    self->refused_ = true;
    std::longjmp(self->abandon_, 1);
}

void HtmlFragment::deallocate(void* self_ptr, void* block) {
    if (!block) return;
    auto* self = static_cast<HtmlFragment*>(self_ptr);
    const std::size_t word = size_word(block);
    self->live_ -= word & ~kLargeFlag;
    if (word & kLargeFlag) {
        auto* large = reinterpret_cast<Block*>(static_cast<unsigned char*>(block) - sizeof(std::size_t)) - 1;
        if (large->prev) large->prev->next = large->next;
        else self->large_ = large->next;
        if (large->next) large->next->prev = large->prev;
        std::free(large);
        return;
    }
    *static_cast<void**>(block) = self->free_[word / 8];
    self->free_[word / 8] = block;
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
    if (setjmp(abandon_) == 0) {
        output_ = gumbo_parse_with_options(&options, html.data(), html.size());
    } else if (refused_) {
        release();
        throw std::bad_alloc();
    }
}

HtmlFragment::~HtmlFragment() { release(); }

void HtmlFragment::release() {
    while (large_) {
        Block* next = large_->next;
        std::free(large_);
        large_ = next;
    }
    while (slabs_) {
        void* next = *static_cast<void**>(slabs_);
        give_slab(slabs_);
        slabs_ = next;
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
constexpr std::string_view kDroppedWithContent[] = {"script", "style",    "template", "iframe",
                                                     "object", "noscript", "svg",      "math"};
bool is_dropped_with_content(std::string_view n) {
    for (std::string_view name : kDroppedWithContent)
        if (n == name) return true;
    return false;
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
    // Whether a start tag is kept: not deeper than `max_depth`, nor a
    // formatting element while kMaxFormatting are unclosed.
    bool admits(const std::string& name, std::size_t max_depth) const {
        return open.size() < max_depth && !(is_formatting_tag(name) && formatting.size() >= kMaxFormatting);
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
        if (!elements.admits(tag.name, max_depth)) {
            // An element removed with its content cannot leave its content
            // behind: at this depth the input is hostile, and the rest goes.
            if (is_dropped_with_content(tag.name)) {
                drop(tag.begin, html.size());
                break;
            }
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
    for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1))
        for (std::string_view name : kDroppedWithContent)
            if (find_ascii_case(html.substr(at + 1, name.size()), name, 0) == 0) return at;
    return html.size();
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
        if (!elements.admits(tag.name, kMaxHtmlDepth)) continue;  // as limit_nesting drops it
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
