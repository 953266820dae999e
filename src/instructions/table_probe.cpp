// Finds whether Markdown holds a table, as the table extension would read
// it, in time linear in the text. The extension itself checks every possible
// delimiter row against the whole paragraph above it and gathers cells in
// lists it walks from the start, so hostile text costs it quadratic time. The
// block structure here is cmark-gfm's own: a syntax extension of ours sees
// every line that no built-in block rule took, with the container it would
// continue, and compares the cells of a delimiter row with those of the line
// before it, which is the only line the extension takes as the header.
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <mutex>

#include "instructions/internal.hpp"

namespace qvl::instructions_detail {
namespace {

// The extension stops counting a row's cells at this number and drops the row.
constexpr long kMaxColumns = 65535;

bool is_table_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Cells of one line read as a table row: the pipes that no backslash
// escapes separate cells, one pipe may stand at either end, and a line with
// no cell at all is no row. Returns 0 for no row, -1 for too many cells.
long row_cells(const unsigned char* s, std::size_t len) {
    while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r')) --len;
    std::size_t i = 0;
    auto skip_pipe = [&] {
        if (i < len && s[i] == '|') {
            ++i;
            while (i < len && is_table_space(s[i])) ++i;
            return true;
        }
        return false;
    };
    skip_pipe();
    long cells = 0;
    while (i < len) {
        const std::size_t start = i;
        while (i < len && !(s[i] == '|' && (i == 0 || s[i - 1] != '\\'))) ++i;
        const bool cell = i > start;
        const bool pipe = skip_pipe();
        if (!cell && !pipe) break;
        if (cells == kMaxColumns) return -1;
        ++cells;
    }
    return cells;
}

// Cells of a delimiter row (`| :-- | --: |`), or 0 when the line is none.
long delimiter_cells(const unsigned char* s, std::size_t len) {
    while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r')) --len;
    std::size_t i = 0;
    if (i < len && s[i] == '|') ++i;
    long cells = 0;
    for (;;) {
        while (i < len && is_table_space(s[i])) ++i;
        if (i < len && s[i] == ':') ++i;
        const std::size_t dashes = i;
        while (i < len && s[i] == '-') ++i;
        if (i == dashes) return 0;
        if (i < len && s[i] == ':') ++i;
        while (i < len && is_table_space(s[i])) ++i;
        if (cells == kMaxColumns) return 0;
        ++cells;
        if (i < len && s[i] == '|') {
            ++i;
            std::size_t after = i;
            while (after < len && is_table_space(s[after])) ++after;
            if (after == len) return cells;  // a closing pipe
            continue;
        }
        return i == len ? cells : 0;
    }
}

struct ProbeState {
    bool found = false;
    int last_line = -1;      // the line the probe saw last
    bool in_paragraph = false;  // whether that line went into a paragraph
    bool overflow = false;   // a line of the paragraph had too many cells: it makes no table header
    long last_cells = 0;     // cells of that line as a row; 0 for none, -1 for too many
};

// Called for every line that no built-in block rule took, so for every line
// of paragraph text. A line not seen here ends the paragraph.
cmark_node* probe_line(cmark_syntax_extension* self, int indented, cmark_parser* parser, cmark_node* container,
                       unsigned char* input, int len) {
    auto* state = static_cast<ProbeState*>(cmark_syntax_extension_get_private(self));
    if (state->found) return nullptr;
    const int line = cmark_parser_get_line_number(parser);
    const bool paragraph_open = state->in_paragraph && state->last_line == line - 1;
    state->last_line = line;
    state->in_paragraph = false;
    const auto line_len = static_cast<std::size_t>(len);
    const auto nonspace = static_cast<std::size_t>(cmark_parser_get_first_nonspace(parser));
    if (cmark_parser_is_blank(parser) || nonspace > line_len) return nullptr;
    const cmark_node_type type = cmark_node_get_type(container);
    if (type == CMARK_NODE_PARAGRAPH) {
        if (!indented && !state->overflow && state->last_cells > 0 &&
            delimiter_cells(input + nonspace, line_len - nonspace) == state->last_cells) {
            state->found = true;
            return nullptr;
        }
    }
    // A lazy continuation line (its container holds the open paragraph) is
    // kept from the end of the container markers, other paragraph lines from
    // their first non-space.
    const bool lazy = type != CMARK_NODE_PARAGRAPH && paragraph_open && cmark_node_first_child(container);
    const bool continued = type == CMARK_NODE_PARAGRAPH || lazy;
    const auto offset = lazy ? static_cast<std::size_t>(cmark_parser_get_offset(parser)) : nonspace;
    if (offset > line_len) return nullptr;
    state->in_paragraph = true;
    state->last_cells = row_cells(input + offset, line_len - offset);
    state->overflow = (continued && state->overflow) || state->last_cells < 0;
    return nullptr;
}

// Whether some line could hold a delimiter row: the row is all pipes,
// colons, dashes and spaces, so it ends a line with a run of those that
// holds a dash. Most text has none, and then needs no parse.
bool may_hold_delimiter_row(std::string_view s) {
    bool dash = false;  // in the current run of delimiter row characters
    for (char c : s) {
        if (c == '\n' || c == '\r') {
            if (dash) return true;
        } else if (c == '-') {
            dash = true;
        } else if (c != '|' && c != ':' && !is_table_space(static_cast<unsigned char>(c))) {
            dash = false;
        }
    }
    return dash;
}

}  // namespace

cmark_syntax_extension* table_probe_extension() {
    // Made once: cmark-gfm makes an extension with its own allocator, which
    // ends the process when refused. Its state is set under the parse lock.
    static cmark_syntax_extension* const probe = [] {
        cmark_syntax_extension* made = cmark_syntax_extension_new("qvl-table-probe");
        cmark_syntax_extension_set_open_block_func(made, probe_line);
        return made;
    }();
    return probe;
}

std::optional<bool> markdown_has_table(std::string_view markdown, MarkdownArena& arena, std::size_t budget) {
    if (!may_hold_delimiter_row(markdown)) return false;
    ProbeState state;
    cmark_syntax_extension* probe = table_probe_extension();
    arena.reset();
    arena.set_budget(budget);
    cmark_parser* parser = arena.guarded([&] {
        cmark_parser* made = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, arena.mem());
        cmark_parser_attach_syntax_extension(made, probe);
        return made;
    });
    bool complete;
    {
        std::lock_guard<std::mutex> lock(markdown_parse_mutex());
        cmark_syntax_extension_set_private(probe, &state, nullptr);
        // The parse ends soon after the first table. The last line reaches
        // the extension once it ends; finishing the parse would only add the
        // inline nodes, which the probe never reads.
        complete = arena.feed(parser, markdown, state.found) && (state.found || arena.feed(parser, "\n", state.found));
        cmark_syntax_extension_set_private(probe, nullptr, nullptr);
    }
    arena.reset();  // the parser with it
    if (!complete) return std::nullopt;
    return state.found;
}

bool markdown_has_table(std::string_view markdown) {
    MarkdownArena arena;
    return *markdown_has_table(markdown, arena, SIZE_MAX);
}

}  // namespace qvl::instructions_detail
