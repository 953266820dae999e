#pragma once
// Shared pieces of the instructions pipeline; not for use outside it.
#include <gumbo.h>

#include <csetjmp>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::instructions_detail {

// An HTML fragment parsed in the context of a div. The parser's memory is
// kept in one list and released at once, so even a very deep tree is freed
// without recursion. Some inputs make the HTML5 tree builder create elements
// without bound (formatting elements reopened in every block); the parse is
// abandoned when its memory passes a budget proportional to the input.
class HtmlFragment {
public:
    explicit HtmlFragment(std::string_view html);
    ~HtmlFragment();
    HtmlFragment(const HtmlFragment&) = delete;
    HtmlFragment& operator=(const HtmlFragment&) = delete;

    // The element whose children are the fragment's nodes; null when the
    // parse was abandoned.
    const GumboNode* root() const;

    struct Block;

private:
    static void* allocate(void* self, size_t size);
    static void deallocate(void* self, void* ptr);
    Block* head_ = nullptr;
    GumboOutput* output_ = nullptr;
    std::string limited_;  // the input when start tags had to be dropped
    std::size_t live_ = 0;
    std::size_t budget_ = 0;
    std::jmp_buf abandon_;
};

// The HTML5 tree builder scans its stack of open elements for most tags, so
// its time grows with the square of the nesting depth. Start tags that would
// open an element deeper than `max_depth` (by a simple model of the tree
// builder) are dropped, their content kept. Returns nothing when no tag
// needs to go.
std::optional<std::string> limit_nesting(std::string_view html, std::size_t max_depth);
inline constexpr std::size_t kMaxHtmlDepth = 512;

// Lower-case tag name of an element; "" for an element the parser does not know.
std::string_view element_name(const GumboNode* node);

// The HTML-to-Markdown converter alone, without the sanitiser in front.
std::string convert_to_markdown(std::string_view html);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// The text without Unicode White_Space at its end.
std::string_view trim_unicode_space_end(std::string_view s);

}  // namespace qvl::instructions_detail
