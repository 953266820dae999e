#include "instructions/internal.hpp"

#include "cli/output.hpp"

#include <unicode/uchar.h>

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

std::string_view trim_unicode_space_end(std::string_view s) {
    std::size_t keep = 0, i = 0;
    while (i < s.size())
        if (!is_unicode_space(utf8::next(s, i))) keep = i;
    return s.substr(0, keep);
}

}  // namespace qvl::instructions_detail
