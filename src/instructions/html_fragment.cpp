#include "instructions/internal.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdlib>

namespace qvl::instructions_detail {

struct HtmlFragment::Block {
    Block* prev;
    Block* next;
};

namespace {
// The allocation follows its block header, aligned like malloc's.
constexpr std::size_t kHeader = (sizeof(HtmlFragment::Block) + alignof(std::max_align_t) - 1) /
                                alignof(std::max_align_t) * alignof(std::max_align_t);
}  // namespace

void* HtmlFragment::allocate(void* self_ptr, size_t size) {
    auto* self = static_cast<HtmlFragment*>(self_ptr);
    void* raw = std::malloc(kHeader + (size ? size : 1));
    if (!raw) std::abort();  // the C parser cannot unwind an exception
    auto* block = static_cast<Block*>(raw);
    block->prev = nullptr;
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
    output_ = gumbo_parse_with_options(&options, html.data(), html.size());
}

HtmlFragment::~HtmlFragment() {
    while (head_) {
        Block* next = head_->next;
        std::free(head_);
        head_ = next;
    }
}

const GumboNode* HtmlFragment::root() const { return output_->root; }

std::string_view element_name(const GumboNode* node) {
    const GumboElement& el = node->v.element;
    if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
    return {};
}

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

char32_t next_code_point(std::string_view s, std::size_t& i) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string_view trim_unicode_space_end(std::string_view s) {
    std::size_t keep = 0, i = 0;
    while (i < s.size()) {
        char32_t c = next_code_point(s, i);
        if (!is_unicode_space(c)) keep = i;
    }
    return s.substr(0, keep);
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t i = 0, start = s.size();
    while (i < s.size()) {
        std::size_t at = i;
        if (!is_unicode_space(next_code_point(s, i))) {
            start = at;
            break;
        }
    }
    return trim_unicode_space_end(s.substr(start));
}

}  // namespace qvl::instructions_detail
