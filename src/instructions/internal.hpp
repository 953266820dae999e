#pragma once
// Shared pieces of the instructions pipeline; not for use outside it.
#include <gumbo.h>

#include <string>
#include <string_view>

namespace qvl::instructions_detail {

// An HTML fragment parsed in the context of a div. The parser's memory is
// kept in one list and released at once, so even a very deep tree is freed
// without recursion.
class HtmlFragment {
public:
    explicit HtmlFragment(std::string_view html);
    ~HtmlFragment();
    HtmlFragment(const HtmlFragment&) = delete;
    HtmlFragment& operator=(const HtmlFragment&) = delete;

    // The element whose children are the fragment's nodes.
    const GumboNode* root() const;

    struct Block;

private:
    static void* allocate(void* self, size_t size);
    static void deallocate(void* self, void* ptr);
    Block* head_ = nullptr;
    GumboOutput* output_ = nullptr;
};

// Lower-case tag name of an element; "" for an element the parser does not know.
std::string_view element_name(const GumboNode* node);

// The HTML-to-Markdown converter alone, without the sanitiser in front.
std::string convert_to_markdown(std::string_view html);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// The text without Unicode White_Space at its end.
std::string_view trim_unicode_space_end(std::string_view s);

}  // namespace qvl::instructions_detail
