// Markdown to the editor's HTML, and instructions to plain text.
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "error/memory_end.hpp"
#include "url/url.hpp"
#include "instructions/instructions.hpp"
#include "instructions/internal.hpp"

namespace qvl {

namespace {

// cmark-gfm's own allocator prints a line and aborts when refused: a
// shortage would end the process with a signal. Refused, these end it as
// every other shortage does (exit 1 naming memory, allocating nothing).
void* calloc_or_end(std::size_t count, std::size_t size) {
    void* p = std::calloc(count, size);
    if (p == nullptr && count != 0 && size != 0) end_for_want_of_memory();
    return p;
}

void* realloc_or_end(void* old, std::size_t size) {
    void* p = std::realloc(old, size);
    if (p == nullptr && size != 0) end_for_want_of_memory();
    return p;
}

}  // namespace

void prepare_markdown() {
    static const bool registered = [] {
        // First: the registration below and whatever else reaches the
        // library's default allocator (the extensions' own records) allocate
        // through it.
        cmark_mem* library = cmark_get_default_mem_allocator();
        library->calloc = calloc_or_end;
        library->realloc = realloc_or_end;
        cmark_gfm_core_extensions_ensure_registered();
        instructions_detail::table_probe_extension();
        return true;
    }();
    (void)registered;
}

namespace {

using namespace instructions_detail;

const char* or_empty(const char* s) { return s ? s : ""; }

// A parsed Markdown document with the given extensions attached. Its nodes
// live in the arena, which it resets, until it ends. A parse that passes
// the budget is abandoned.
class MarkdownDoc {
public:
    MarkdownDoc(MarkdownArena& arena, std::string_view text, std::initializer_list<const char*> extensions,
                std::size_t budget)
        : arena_(arena) {
        prepare_markdown();
        arena_.reset();
        arena_.set_budget(budget);
        cmark_parser* parser = arena_.guarded([&] {
            cmark_parser* made = cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, arena_.mem());
            for (const char* name : extensions)
                cmark_parser_attach_syntax_extension(made, cmark_find_syntax_extension(name));
            return made;
        });
        std::lock_guard<std::mutex> lock(markdown_parse_mutex());
        doc_ = arena_.parse(parser, text);
        if (doc_) extensions_ = cmark_parser_get_syntax_extensions(parser);
    }
    ~MarkdownDoc() { arena_.reset(); }
    MarkdownDoc(const MarkdownDoc&) = delete;
    MarkdownDoc& operator=(const MarkdownDoc&) = delete;

    // Null when the parse was abandoned.
    cmark_node* root() const { return doc_; }

    // What allocates in the arena goes through these (a text kept as a
    // chunk is copied out on first read).
    cmark_node* new_node(cmark_node_type type) {
        return arena_.guarded([&] { return cmark_node_new_with_mem(type, arena_.mem()); });
    }
    const char* literal(cmark_node* node) const {
        return or_empty(arena_.guarded([&] { return cmark_node_get_literal(node); }));
    }
    const char* url(cmark_node* node) const { return or_empty(arena_.guarded([&] { return cmark_node_get_url(node); })); }
    const char* title(cmark_node* node) const {
        return or_empty(arena_.guarded([&] { return cmark_node_get_title(node); }));
    }
    void set_literal(cmark_node* node, const char* text) {
        arena_.guarded([&] { return cmark_node_set_literal(node, text); });
    }
    void set_link(cmark_node* node, const char* url, const char* title) {
        arena_.guarded([&] { return cmark_node_set_url(node, url) + cmark_node_set_title(node, title); });
    }
    cmark_iter* iter(cmark_node* root) const { return arena_.guarded([&] { return cmark_iter_new(root); }); }

    std::string render_html(std::size_t reserve) const {
        const char* html = arena_.render_html(doc_, extensions_);
        std::string out;
        out.reserve(reserve);
        out += html;
        return out;  // the arena takes the rendering back at its reset
    }

    // Every node in document order (enter events only).
    std::vector<cmark_node*> nodes() const {
        std::vector<cmark_node*> out;
        cmark_iter* it = iter(doc_);
        cmark_event_type ev;
        while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE)
            if (ev == CMARK_EVENT_ENTER) out.push_back(cmark_iter_get_node(it));
        cmark_iter_free(it);
        return out;
    }

private:
    MarkdownArena& arena_;  // holds the parser and every node
    cmark_node* doc_ = nullptr;
    cmark_llist* extensions_ = nullptr;
};

bool link_target_kept(const char* destination) {
    auto url = url::parse_url(or_empty(destination));
    return url && (url->scheme == "http" || url->scheme == "https" || url->scheme == "mailto");
}

cmark_node* text_node(MarkdownDoc& doc, const char* literal) {
    cmark_node* text = doc.new_node(CMARK_NODE_TEXT);
    doc.set_literal(text, literal);
    return text;
}

// Puts `replacement` where `node` was, moving node's children into it.
void replace_node(cmark_node* node, cmark_node* replacement) {
    while (cmark_node* child = cmark_node_first_child(node)) {
        cmark_node_unlink(child);
        cmark_node_append_child(replacement, child);
    }
    cmark_node_insert_before(node, replacement);
    cmark_node_unlink(node);
    cmark_node_free(node);
}

// Puts the children of `node` where it was.
void unwrap_node(cmark_node* node) {
    while (cmark_node* child = cmark_node_first_child(node)) {
        cmark_node_unlink(child);
        cmark_node_insert_before(node, child);
    }
    cmark_node_unlink(node);
    cmark_node_free(node);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out += to;
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

bool is_heading_name(std::string_view name, bool closing) {
    if (closing) {
        if (name.empty() || name.front() != '/') return false;
        name.remove_prefix(1);
    }
    return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Drops the line feeds that the renderer writes between blocks, leaving
// those inside pre elements and inside paragraphs.
std::string compact_line_feeds(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool in_pre = false;
    std::size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            std::size_t end = html.find('>', i);
            if (end == std::string_view::npos) end = html.size() - 1;
            std::string_view tag = html.substr(i, end - i + 1);
            out += tag;
            i = end + 1;
            std::string_view inner = tag.substr(1);
            if (!inner.empty() && inner.back() == '>') inner.remove_suffix(1);
            while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
            std::size_t ws = inner.find_first_of(" \t\n\r\f");
            std::string name(inner.substr(0, ws));
            for (char& ch : name) ch = ascii_lower(ch);
            if (name == "pre") in_pre = true;
            if (name == "/pre") in_pre = false;
            if (!in_pre && (is_one_of(name, {"p", "/p", "ul", "ol", "li", "hr", "br", "/ul", "/ol", "/li", "/pre",
                                             "blockquote", "/blockquote"}) ||
                            is_heading_name(name, true)))
                while (i < html.size() && html[i] == '\n') ++i;
            continue;
        }
        if (c == '\n' && !in_pre && i + 1 < html.size() && html[i + 1] == '<') {
            std::size_t j = i + 2;
            std::string name;
            while (j < html.size() && std::isalnum(static_cast<unsigned char>(html[j])))
                name += ascii_lower(html[j++]);
            if (is_one_of(name, {"p", "ul", "ol", "li", "hr", "pre", "blockquote"}) || is_heading_name(name, false)) {
                ++i;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

bool is_in_tight_item(cmark_node* node) {
    cmark_node* parent = cmark_node_parent(node);
    return parent && cmark_node_get_type(parent) == CMARK_NODE_ITEM &&
           cmark_node_get_list_tight(cmark_node_parent(parent));
}

bool is_markdown_space(char c) { return c == ' ' || c == '\t'; }

// Whether s[i, end) is a thematic break drawn with `c`: it then ends the
// containers of its line, whatever the markers before it.
bool is_thematic_break(std::string_view s, std::size_t i, std::size_t end, char c) {
    int marks = 0;
    for (; i < end; ++i) {
        if (s[i] == c) ++marks;
        else if (!is_markdown_space(s[i])) return false;
    }
    return marks >= 3;
}

// Length of the list or block quote marker at s[i], 0 for none; `escape`
// gets the offset of the character a backslash turns into text.
std::size_t container_marker(std::string_view s, std::size_t i, std::size_t end, std::size_t& escape) {
    escape = i;
    const char c = s[i];
    auto space_or_end = [&](std::size_t at) { return at == end || is_markdown_space(s[at]); };
    if (c == '>') return 1;
    if ((c == '-' || c == '+' || c == '*') && space_or_end(i + 1)) return is_thematic_break(s, i, end, c) ? 0 : 1;
    std::size_t j = i;
    while (j < end && j - i < 9 && s[j] >= '0' && s[j] <= '9') ++j;
    if (j > i && j < end && (s[j] == '.' || s[j] == ')') && space_or_end(j + 1)) {
        escape = j;
        return j + 1 - i;
    }
    return 0;
}

}  // namespace

namespace instructions_detail {

std::mutex& markdown_parse_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> limit_markdown_nesting(std::string_view s, std::size_t max_depth) {
    // Every container a line continues or opens takes a marker (with one
    // space after it) or, for a list item, at least two columns of
    // indentation; so markers plus half the other white space before a
    // marker bound the depth it could open.
    std::optional<std::string> out;
    std::size_t copied = 0, line = 0;
    while (line < s.size()) {
        std::size_t end = s.find_first_of("\r\n", line);
        if (end == std::string_view::npos) end = s.size();
        std::size_t i = line, column = 0, spaces = 0, markers = 0;
        while (i < end) {
            while (i < end && is_markdown_space(s[i])) {
                const std::size_t next = s[i] == '\t' ? column + 4 - column % 4 : column + 1;
                spaces += next - column;
                column = next;
                ++i;
            }
            std::size_t escape = i;
            const std::size_t len = i < end ? container_marker(s, i, end, escape) : 0;
            if (len == 0) break;
            if (++markers + spaces / 2 > max_depth) {
                if (!out) out.emplace().reserve(s.size() + s.size() / 16);
                out->append(s, copied, escape - copied);
                *out += '\\';
                copied = escape;
                break;
            }
            i += len;
            column += len;
            // One space after a marker belongs to it.
            if (i < end && s[i] == ' ') {
                ++i;
                ++column;
            } else if (i < end && s[i] == '\t') {
                const std::size_t next = column + 4 - column % 4;
                spaces += next - column - 1;
                column = next;
                ++i;
            }
        }
        line = end + 1;
    }
    if (out) out->append(s, copied, std::string_view::npos);
    return out;
}

}  // namespace instructions_detail

namespace {

// Markdown whose tree would take more than this is hostile (ordinary text
// takes a few bytes of tree per byte, lists of one-letter items and one
// paragraph of a million short lines take a hundred and more) and is parsed
// in pieces instead, each on its own.
std::size_t markdown_budget(std::size_t size) { return 24 * size + (std::size_t{8} << 20); }
constexpr std::size_t kMarkdownPiece = 64 * 1024;

// Cuts text into pieces of at most `size` bytes: after a blank line where
// one is near the end of the piece, else after a line, else after a space,
// else between two characters.
std::vector<std::string_view> markdown_pieces(std::string_view s, std::size_t size) {
    std::vector<std::string_view> out;
    auto near_end = [&](std::size_t at) { return at != std::string_view::npos && at >= size / 2; };
    while (s.size() > size) {
        const std::string_view window = s.substr(0, size);
        std::size_t cut = window.rfind("\n\n");
        if (near_end(cut)) {
            cut += 2;
        } else if (near_end(cut = window.find_last_of("\r\n"))) {
            cut += window[cut] == '\r' && s[cut + 1] == '\n' ? 2 : 1;
        } else if (near_end(cut = window.rfind(' '))) {
            cut += 1;
        } else {
            cut = size;
            while (cut > size / 2 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        }
        out.push_back(s.substr(0, cut));
        s.remove_prefix(cut);
    }
    if (!s.empty()) out.push_back(s);
    return out;
}

// Renders Markdown into `result`, appending to its HTML; false when it
// passed the budget (and nothing was added).
bool render_editor_html(std::string_view markdown, std::size_t budget, MarkdownArena& arena, EditorHtml& result) {
    const auto table = markdown_has_table(markdown, arena, budget);
    if (!table) return false;
    std::string html;
    {
        MarkdownDoc doc(arena, markdown, {"strikethrough"}, budget);
        if (!doc.root()) return false;
        if (*table) add_notice(result.notices, kTableNotice);
        // Every use of a link reference repeats its destination, so a long
        // one used many times would multiply the input; past what the text
        // itself could hold, links keep only their text.
        const std::size_t link_limit = markdown.size() + std::max<std::size_t>(markdown.size(), 100 * 1024);
        std::size_t link_bytes = 0;
        for (cmark_node* node : doc.nodes()) {
            const cmark_node_type type = cmark_node_get_type(node);
            if (type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE) {
                link_bytes += std::strlen(doc.url(node)) + std::strlen(doc.title(node));
                if (link_bytes > link_limit) {
                    unwrap_node(node);
                    continue;
                }
            }
            switch (type) {
                case CMARK_NODE_HTML_INLINE:
                    add_notice(result.notices, kRawHtmlNotice);
                    replace_node(node, text_node(doc, doc.literal(node)));
                    break;
                case CMARK_NODE_HTML_BLOCK: {
                    add_notice(result.notices, kRawHtmlNotice);
                    cmark_node* para = doc.new_node(CMARK_NODE_PARAGRAPH);
                    cmark_node_append_child(para, text_node(doc, doc.literal(node)));
                    replace_node(node, para);
                    break;
                }
                case CMARK_NODE_LINK:
                    if (!link_target_kept(doc.url(node))) add_notice(result.notices, kLinkNotice);
                    break;
                case CMARK_NODE_IMAGE: {
                    add_notice(result.notices, kImageNotice);
                    cmark_node* link = doc.new_node(CMARK_NODE_LINK);
                    doc.set_link(link, doc.url(node), doc.title(node));
                    replace_node(node, link);
                    break;
                }
                default:
                    break;
            }
        }
        html = doc.render_html(markdown.size() * 2);
    }
    // The tree goes before the sanitiser builds its own, unless more pieces follow.
    if (budget != SIZE_MAX) arena.release();
    replace_all(html, "<del>", "<s>");
    replace_all(html, "</del>", "</s>");
    replace_all(html, "\n</code></pre>", "</code></pre>");
    html = compact_line_feeds(html);
    result.html += sanitize_instructions_html(html);
    return true;
}

// The text of parsed Markdown for search, appended to `out`.
void append_plain_text(const MarkdownDoc& doc, std::string& out) {
    cmark_iter* it = doc.iter(doc.root());
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
        cmark_node* node = cmark_iter_get_node(it);
        const cmark_node_type type = cmark_node_get_type(node);
        const bool enter = ev == CMARK_EVENT_ENTER;
        switch (type) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_CODE:
                out += doc.literal(node);
                break;
            case CMARK_NODE_CODE_BLOCK:  // a leaf: its text, then the end of the block
                out += doc.literal(node);
                out += '\n';
                break;
            case CMARK_NODE_LINK:
                if (enter) {
                    out += ' ';
                    out += doc.url(node);
                    out += ' ';
                }
                break;
            case CMARK_NODE_PARAGRAPH:
                // The items of a tight list hold their text without paragraphs:
                // the item's end closes the line, unless a nested block follows.
                if (!enter && !(is_in_tight_item(node) && !cmark_node_next(node))) out += '\n';
                break;
            case CMARK_NODE_HEADING:
            case CMARK_NODE_BLOCK_QUOTE:
            case CMARK_NODE_ITEM:
                if (!enter) out += '\n';
                break;
            case CMARK_NODE_SOFTBREAK:
                out += ' ';
                break;
            case CMARK_NODE_LINEBREAK:
            case CMARK_NODE_THEMATIC_BREAK:
                out += '\n';
                break;
            default:
                break;
        }
    }
    cmark_iter_free(it);
}

}  // namespace

EditorHtml markdown_to_editor_html(std::string_view markdown) {
    SlabCache slabs;
    EditorHtml result;
    const auto limited = limit_markdown_nesting(markdown, kMaxMarkdownDepth);
    if (limited) markdown = *limited;
    MarkdownArena arena;
    if (render_editor_html(markdown, markdown_budget(markdown.size()), arena, result)) return result;
    result = {};
    for (std::string_view piece : markdown_pieces(markdown, kMarkdownPiece))
        render_editor_html(piece, SIZE_MAX, arena, result);
    return result;
}

std::string instructions_plain_text(std::string_view stored_html) {
    SlabCache slabs;
    // Our own Markdown: the converter already bounds its depth.
    const std::string markdown = instructions_to_markdown(stored_html);
    std::string out;
    MarkdownArena arena;
    bool whole;
    {
        MarkdownDoc doc(arena, markdown, {"strikethrough"}, markdown_budget(markdown.size()));
        whole = doc.root() != nullptr;
        if (whole) append_plain_text(doc, out);
    }
    if (!whole) {
        for (std::string_view piece : markdown_pieces(markdown, kMarkdownPiece)) {
            MarkdownDoc doc(arena, piece, {"strikethrough"}, SIZE_MAX);
            append_plain_text(doc, out);
        }
    }
    out.resize(trim_unicode_space_end(out).size());
    return out;
}

}  // namespace qvl
