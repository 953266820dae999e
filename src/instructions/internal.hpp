#pragma once
// Shared pieces of the instructions pipeline; not for use outside it.
#include <cmark-gfm.h>
#include <gumbo.h>

#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::instructions_detail {

// While one lives on a thread, the slabs of ended HtmlFragments wait for
// the next one instead of going back to the system: a call parses many
// pieces and passes, and the page faults on fresh memory would cost more
// than the parses. Only the outermost one on a thread frees them.
class SlabCache {
public:
    SlabCache();
    ~SlabCache();
    SlabCache(const SlabCache&) = delete;
    SlabCache& operator=(const SlabCache&) = delete;

private:
    bool owner_;
};

// An HTML fragment parsed in the context of a div. The parser's memory
// comes from slabs of the fragment's own and is released at once, so even a
// very deep tree is freed without recursion, and millions of small nodes
// cost no malloc bookkeeping. Some inputs make the HTML5 tree builder create elements
// without bound (formatting elements reopened in every block); the parse is
// abandoned when its memory passes a budget proportional to the input. Memory
// the system refuses abandons it too, and the constructor throws
// std::bad_alloc.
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
    [[noreturn]] static void refused(HtmlFragment* self);
    void release();
    Block* large_ = nullptr;
    void* slabs_ = nullptr;
    unsigned char* bump_ = nullptr;
    unsigned char* end_ = nullptr;
    void* free_[129] = {};  // free small blocks by size in 8-byte steps
    GumboOutput* output_ = nullptr;
    std::string limited_;  // the input when start tags had to be dropped
    std::size_t live_ = 0;
    std::size_t budget_ = 0;
    bool refused_ = false;
    std::jmp_buf abandon_;
};

// The HTML5 tree builder scans its stack of open elements for most tags, so
// its time grows with the square of the nesting depth, and it reopens every
// unclosed formatting element (b, em, ...) in each new block. Start tags that
// would open an element deeper than `max_depth`, or a formatting element
// while kMaxFormatting are unclosed (by a simple model of the tree builder),
// are dropped, their content kept; an element removed with its content
// takes the rest of the input with it. Returns nothing when no tag needs to
// go.
std::optional<std::string> limit_nesting(std::string_view html, std::size_t max_depth);
inline constexpr std::size_t kMaxHtmlDepth = 512;
inline constexpr std::size_t kMaxFormatting = 12;

// Large HTML cut into pieces of at least `size` bytes that parse as the
// whole would: each begins with a block's start tag where, by the model
// above, no element and no formatting element is open, and none begins
// after the first place where an element removed with its content could
// start. Text without such places stays whole.
std::vector<std::string_view> html_pieces(std::string_view html, std::size_t size);
inline constexpr std::size_t kHtmlPiece = 128 * 1024;

// The text of HTML that could not be parsed: tags and comments gone, and
// nothing from the first element removed with its content on, since the
// content of such an element can be anything after its start tag.
std::string fallback_text(std::string_view html);

// cmark-gfm switches its extensions' inline characters on and off in tables
// shared by the whole process while it parses, so parses must not overlap.
std::mutex& markdown_parse_mutex();

// Memory for Markdown parses: cmark-gfm's blocks come from a few large
// slabs and all go back with the arena, so a tree of millions of nodes
// costs neither millions of frees nor malloc's own bookkeeping. cmark-gfm's
// allocator functions take no context, so the arena in use is the one the
// thread entered last; arenas nest like scopes, and everything allocated
// with mem() must be used while this arena is the innermost one.
class MarkdownArena {
public:
    explicit MarkdownArena(std::size_t budget = SIZE_MAX);
    ~MarkdownArena();
    MarkdownArena(const MarkdownArena&) = delete;
    MarkdownArena& operator=(const MarkdownArena&) = delete;

    cmark_mem* mem();
    // parse, feed and render_html throw std::bad_alloc when the system
    // refuses memory; anything else allocated with mem() ends the process
    // then, naming memory.
    // Feeds the text to a parser made with mem() and finishes it; null when
    // the parse passed the budget and was abandoned (the parser's memory
    // then only goes back with the arena).
    cmark_node* parse(cmark_parser* parser, std::string_view text);
    // Feeds the text in pieces until `stop` turns true, without finishing
    // the parse; false when the budget was passed.
    bool feed(cmark_parser* parser, std::string_view text, const bool& stop);
    // The document as HTML, in the arena and outside the budget.
    char* render_html(cmark_node* doc, cmark_llist* extensions);
    // Bytes in use since the last reset.
    std::size_t used() const { return used_; }
    void set_budget(std::size_t budget) { budget_ = budget; }
    // Takes back everything allocated, keeping the slabs for the next parse
    // (clearing a used page costs less than the fault on a fresh one).
    void reset();
    // Takes back everything and returns it to the system.
    void release();

    void* allocate(std::size_t size);
    void* reallocate(void* block, std::size_t size);
    void free_block(void* block);
    // For the allocator functions: memory the system refused.
    [[noreturn]] void refused();

    // Runs `call`, calls of cmark-gfm alone with nothing that has a
    // destructor (it is left by longjmp), so that memory the system refuses
    // in them throws std::bad_alloc here.
    template <class F>
    auto guarded(F call) -> decltype(call()) {
        if (setjmp(abandon_) != 0) abandoned(nullptr);  // throws
        catching_ = true;
        auto result = call();
        catching_ = false;
        return result;
    }

private:
    struct Slab;
    struct Large;
    void charge(std::size_t bytes);
    void abandoned(cmark_parser* parser);
    Slab* slabs_ = nullptr;
    Slab* spare_ = nullptr;
    Large* large_ = nullptr;
    unsigned char* bump_ = nullptr;
    unsigned char* end_ = nullptr;
    std::size_t used_ = 0;
    std::size_t budget_;
    bool armed_ = false;     // the budget holds
    bool catching_ = false;  // a refusal returns to abandon_
    bool refused_ = false;
    MarkdownArena* outer_;
    std::jmp_buf abandon_;
};

// The extension that finds tables for markdown_has_table; made on first use.
cmark_syntax_extension* table_probe_extension();

// Whether the Markdown holds a table as GitHub's table extension reads it;
// nothing when finding out took more memory than the budget.
std::optional<bool> markdown_has_table(std::string_view markdown, MarkdownArena& arena, std::size_t budget);
bool markdown_has_table(std::string_view markdown);

// Block quotes and list items deeper than this read as text. People nest a
// handful; every line of a nested structure costs the parser work for each
// open level, and every level costs the tree hundreds of bytes.
inline constexpr std::size_t kMaxMarkdownDepth = 32;

// The Markdown with a backslash before each block quote or list marker that
// could open a container deeper than `max_depth`; nothing when none could.
std::optional<std::string> limit_markdown_nesting(std::string_view markdown, std::size_t max_depth);

// Lower-case tag name of an element; "" for an element the parser does not know.
std::string_view element_name(const GumboNode* node);

// The HTML-to-Markdown converter alone, without the sanitiser in front.
std::string convert_to_markdown(std::string_view html);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// The text without Unicode White_Space at its end.
std::string_view trim_unicode_space_end(std::string_view s);

}  // namespace qvl::instructions_detail
