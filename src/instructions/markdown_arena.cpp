#include <cmark-gfm-extension_api.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error/memory_end.hpp"
#include "instructions/internal.hpp"

namespace qvl::instructions_detail {

namespace {

// The arena the current thread entered last: cmark-gfm's allocator
// functions take no context.
thread_local MarkdownArena* current_arena = nullptr;

// Every block starts with its size; a large block has its own allocation,
// marked by the low bit, and the links that free it with the arena.
constexpr std::size_t kLargeFlag = 1;
constexpr std::size_t kLarge = 16 * 1024;
constexpr std::size_t kFirstSlab = 64 * 1024;
constexpr std::size_t kMaxSlab = 4 * 1024 * 1024;

std::size_t round_up(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

std::size_t& size_word(void* block) { return static_cast<std::size_t*>(block)[-1]; }

void* arena_calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / 2 / size) current_arena->refused();
    return current_arena->allocate(count * size);
}
void* arena_realloc(void* block, std::size_t size) { return current_arena->reallocate(block, size); }
void arena_free(void* block) { current_arena->free_block(block); }

cmark_mem arena_mem{arena_calloc, arena_realloc, arena_free};

}  // namespace

struct MarkdownArena::Slab {
    Slab* next;
    std::size_t size;
};

struct MarkdownArena::Large {
    Large* prev;
    Large* next;
    std::size_t size;  // the size word of the block that follows
};

MarkdownArena::MarkdownArena(std::size_t budget) : budget_(budget), outer_(current_arena) { current_arena = this; }

MarkdownArena::~MarkdownArena() {
    release();
    current_arena = outer_;
}

cmark_mem* MarkdownArena::mem() { return &arena_mem; }

void MarkdownArena::release() {
    reset();
    while (spare_) {
        Slab* next = spare_->next;
        std::free(spare_);
        spare_ = next;
    }
}

void MarkdownArena::reset() {
    while (slabs_) {
        Slab* next = slabs_->next;
        slabs_->next = spare_;
        spare_ = slabs_;
        slabs_ = next;
    }
    while (large_) {
        Large* next = large_->next;
        std::free(large_);
        large_ = next;
    }
    bump_ = end_ = nullptr;
    used_ = 0;
}

void MarkdownArena::charge(std::size_t bytes) {
    used_ += bytes;
    if (armed_ && used_ > budget_) std::longjmp(abandon_, 1);
}

void* MarkdownArena::allocate(std::size_t size) {
    size = round_up(size ? size : 1);
    if (size >= kLarge) {
        charge(size);
        auto* large = static_cast<Large*>(std::calloc(1, sizeof(Large) + size));
        if (!large) refused();
        large->size = size | kLargeFlag;
        large->prev = nullptr;
        large->next = large_;
        if (large_) large_->prev = large;
        large_ = large;
        return large + 1;
    }
    if (static_cast<std::size_t>(end_ - bump_) < size + sizeof(std::size_t)) {
        Slab* slab = spare_;
        if (slab) {
            spare_ = slab->next;
        } else {
            const std::size_t slab_size = slabs_ ? std::min(2 * slabs_->size, kMaxSlab) : kFirstSlab;
            slab = static_cast<Slab*>(std::malloc(slab_size));
            if (!slab) refused();
            slab->size = slab_size;
        }
        slab->next = slabs_;
        slabs_ = slab;
        bump_ = reinterpret_cast<unsigned char*>(slab) + round_up(sizeof(Slab));
        end_ = reinterpret_cast<unsigned char*>(slab) + slab->size;
        charge(slab->size);
    }
    bump_ += sizeof(std::size_t);
    void* block = bump_;
    bump_ += size;
    size_word(block) = size;
    std::memset(block, 0, size);  // slabs are used again after a reset
    return block;
}

void* MarkdownArena::reallocate(void* block, std::size_t size) {
    if (!block) return allocate(size);
    const std::size_t old = size_word(block);
    if (old & kLargeFlag) {
        const std::size_t old_size = old & ~kLargeFlag;
        size = round_up(size ? size : 1);
        if (size <= old_size) return block;
        charge(size - old_size);
        auto* large = static_cast<Large*>(block) - 1;
        auto* moved = static_cast<Large*>(std::realloc(large, sizeof(Large) + size));
        if (!moved) refused();
        moved->size = size | kLargeFlag;
        if (moved->prev) moved->prev->next = moved;
        else large_ = moved;
        if (moved->next) moved->next->prev = moved;
        return moved + 1;
    }
    // The block last handed out grows in place while its slab has room.
    const std::size_t rounded = round_up(size ? size : 1);
    if (rounded <= old) return block;
    if (static_cast<unsigned char*>(block) + old == bump_ && rounded < kLarge &&
        static_cast<std::size_t>(end_ - static_cast<unsigned char*>(block)) >= rounded) {
        bump_ = static_cast<unsigned char*>(block) + rounded;
        size_word(block) = rounded;
        return block;
    }
    void* moved = allocate(size);
    std::memcpy(moved, block, old);
    return moved;
}

void MarkdownArena::free_block(void* block) {
    if (!block) return;
    // Small blocks go back with the arena; large ones at once.
    if (!(size_word(block) & kLargeFlag)) return;
    auto* large = static_cast<Large*>(block) - 1;
    used_ -= large->size & ~kLargeFlag;
    if (large->prev) large->prev->next = large->next;
    else large_ = large->next;
    if (large->next) large->next->prev = large->prev;
    std::free(large);
}

// cmark-gfm cannot unwind an exception: inside a call that can be left at
// its setjmp, the call is left and throws std::bad_alloc from there; outside
// one (the few node edits between calls), the process ends naming memory.
void MarkdownArena::refused() {
    if (!catching_) end_for_want_of_memory();
    refused_ = true;
    std::longjmp(abandon_, 1);
}

void MarkdownArena::abandoned(cmark_parser* parser) {
    armed_ = catching_ = false;
    // The parse may have stopped among the inlines, with the extensions'
    // special characters switched on for the whole process.
    if (parser) cmark_manage_extensions_special_characters(parser, 0);
    if (refused_) {
        refused_ = false;
        throw std::bad_alloc();
    }
}

cmark_node* MarkdownArena::parse(cmark_parser* parser, std::string_view text) {
    if (setjmp(abandon_) != 0) {
        abandoned(parser);
        return nullptr;
    }
    armed_ = catching_ = true;
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* doc = cmark_parser_finish(parser);
    armed_ = catching_ = false;
    return doc;
}

bool MarkdownArena::feed(cmark_parser* parser, std::string_view text, const bool& stop) {
    if (setjmp(abandon_) != 0) {
        abandoned(parser);
        return false;
    }
    armed_ = catching_ = true;
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < text.size() && !stop; at += kPiece)
        cmark_parser_feed(parser, text.data() + at, std::min(kPiece, text.size() - at));
    armed_ = catching_ = false;
    return true;
}

char* MarkdownArena::render_html(cmark_node* doc, cmark_llist* extensions) {
    if (setjmp(abandon_) != 0) {
        abandoned(nullptr);
        return nullptr;
    }
    catching_ = true;
    char* html = cmark_render_html_with_mem(doc, CMARK_OPT_DEFAULT, extensions, &arena_mem);
    catching_ = false;
    return html;
}

}  // namespace qvl::instructions_detail
