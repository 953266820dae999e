#include "instructions/internal.hpp"

#include "text/output.hpp"

#include <unicode/uchar.h>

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

}  // namespace

std::optional<std::string> limit_nesting(std::string_view html, std::size_t max_depth) {
    std::vector<std::string> open;
    std::string out;
    std::size_t copied = 0, i = 0;
    bool dropped = false;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.substr(i, 4) == "<!--") {
            std::size_t end = html.find("-->", i + 4);
            i = end == std::string_view::npos ? html.size() : end + 3;
            continue;
        }
        std::size_t j = i + 1;
        const bool closing = j < html.size() && html[j] == '/';
        if (closing) ++j;
        if (j >= html.size() || !is_ascii_alpha(html[j])) {
            if (!closing && j < html.size() && (html[j] == '!' || html[j] == '?')) {
                std::size_t end = html.find('>', j);
                i = end == std::string_view::npos ? html.size() : end + 1;
            } else {
                i = j;
            }
            continue;
        }
        std::size_t k = j;
        while (k < html.size() && !is_tag_space(html[k]) && html[k] != '/' && html[k] != '>') ++k;
        std::string name(html.substr(j, k - j));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t end = tag_end(html, k);
        if (closing) {
            for (std::size_t d = open.size(); d-- > 0;) {
                if (open[d] == name) {
                    open.resize(d);
                    break;
                }
                if (is_scope_boundary(open[d])) break;
            }
            i = end;
            continue;
        }
        if (is_raw_text_tag(name)) {
            if (name == "plaintext") break;
            std::size_t close = find_ascii_case(html, "</" + name, end);
            i = close == std::string_view::npos ? html.size() : close;
            continue;
        }
        if (!is_void_tag(name)) {
            if (!open.empty() && open.back() == name && closes_same(name)) open.pop_back();
            if (open.size() >= max_depth) {
                out.append(html, copied, i - copied);
                copied = end;
                dropped = true;
            } else {
                open.push_back(name);
            }
        }
        i = end;
    }
    if (!dropped) return std::nullopt;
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
