#include <gtest/gtest.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>

#include <time.h>

#include "instructions/instructions.hpp"
#include "instructions/internal.hpp"

using namespace qvl;
using namespace qvl::instructions_detail;

namespace {

// The table extension's own answer.
bool extension_sees_table(const std::string& md) {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension("table"));
    cmark_node* doc;
    {
        std::lock_guard<std::mutex> lock(markdown_parse_mutex());
        cmark_parser_feed(parser, md.data(), md.size());
        doc = cmark_parser_finish(parser);
    }
    bool found = false;
    cmark_iter* it = cmark_iter_new(doc);
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;)
        if (ev == CMARK_EVENT_ENTER && std::strcmp(cmark_node_get_type_string(cmark_iter_get_node(it)), "table") == 0)
            found = true;
    cmark_iter_free(it);
    cmark_node_free(doc);
    cmark_parser_free(parser);
    return found;
}

std::string repeat(std::string_view unit, std::size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    return out;
}

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time the calling thread spent in f: a busy machine delays the
// work, it does not make it longer.
double seconds(const std::function<void()>& f) {
    const double t0 = thread_cpu_seconds();
    f();
    return thread_cpu_seconds() - t0;
}

std::size_t count(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

TEST(InstructionsHostile, TableProbeAgreesWithTheTableExtension) {
    const struct {
        const char* markdown;
        bool table;
    } cases[] = {
        {"| a | b |\n|---|---|\n| 1 | 2 |", true},
        {"a | b\n--|:-:", true},                          // no outer pipes
        {"| a |\n|---|", true},                           // header only, one column
        {"a\n:-", true},                                  // one column without pipes
        {"a\n---", false},                                // a setext heading
        {"| a | b |\n|---|", false},                      // delimiter row of another width
        {"| a \\| b |\n|---|---|", false},                // an escaped pipe is text
        {"| a \\| b |\n|---|", true},
        {"text\nmore\n| a | b |\n|-|-|", true},           // header is the last paragraph line
        {"| a | b |\n- | -", false},                      // a list item, not a delimiter row
        {"- | a | b |\n  |---|---|", true},               // inside a list item
        {"> | a | b |\n> |---|---|", true},               // inside a block quote
        {"> | a | b |\n|---|---|", false},                // the row would continue lazily
        {"> x\n  |a:\n> |-|-|", true},                    // a lazy line is the header
        {"```\n| a | b |\n|---|---|\n```", false},        // fenced code
        {"    | a | b |\n    |---|---|", false},          // indented code
        {"<div>\n| a | b |\n|---|---|\n</div>", false},   // an HTML block
        {"| a | b |\n    |---|---|", false},              // an indented delimiter row continues the paragraph
        {"| a | b |\r\n|---|---|\r\n", true},
        {"| a | b |\r|---|---|", true},
        {"x\n|-|-|\nx\n|-|-|", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extension_sees_table(c.markdown), c.table) << "markdown: " << c.markdown;
        EXPECT_EQ(markdown_has_table(c.markdown), c.table) << "markdown: " << c.markdown;
    }
    // Random texts from the pieces that decide where tables and blocks start.
    const char* pieces[] = {"|", "|", "-", "--", ":", " ", "  ", "\t", "\\", "\\|", "a", "b c", "\n", "\n", "\n",
                            "> ", ">", "- ", "* ", "1. ", "    ", "```\n", "<div>\n", "\n\n", "===", "---\n", "\r",
                            "\r\n", "`", "[a]: /u\n", "#", "\v", "|-|-|\n", "| a | b |\n", "|:-:|", "\n   "};
    std::mt19937 rng(16);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    for (int i = 0; i < 3000; ++i) {
        std::string md;
        for (int n = std::uniform_int_distribution<int>(1, 30)(rng); n > 0; --n) md += pieces[pick(rng)];
        ASSERT_EQ(markdown_has_table(md), extension_sees_table(md)) << "markdown: " << md;
    }
}

TEST(InstructionsHostile, EveryFunctionGrowsLinearly) {
    // A quadratic function takes sixteen times as long on four times the
    // input; the guard allows eight, and one second of noise.
    const struct {
        const char* name;
        std::function<std::string(std::size_t)> make;
    } inputs[] = {
        {"x|-|-|", [](std::size_t n) { return repeat("x\n|-|-|\n", n); }},
        {"lines then a table", [](std::size_t n) { return repeat("a\n", n) + "|a|b|\n|-|-|\n"; }},
        {"wide table", [](std::size_t n) { return repeat("|a", n / 2) + "|\n" + repeat("|-", n / 2) + "|\n"; }},
        {"> nesting", [](std::size_t n) { return std::string(n, '>'); }},
        {"- nesting", [](std::size_t n) { return repeat("- ", n) + "x"; }},
        {"nesting then blank lines",
         [](std::size_t n) { return repeat("- ", n / 4) + "x" + std::string(n / 2, '\n') + "y"; }},
        {"* a list", [](std::size_t n) { return repeat("* a\n", n); }},
        {"deep html", [](std::size_t n) { return repeat("<div>", n) + "<template>secret</template>"; }},
        {"reopened formatting",
         [](std::size_t n) {
             std::string out;
             for (int i = 0; out.size() < n / 2; ++i) out += "<b title=" + std::to_string(i) + ">";
             return out + repeat("<p>x</p>", n / 2);
         }},
    };
    const std::function<std::size_t(const std::string&)> functions[] = {
        [](const std::string& s) { return markdown_to_editor_html(s).html.size(); },
        [](const std::string& s) { return sanitize_instructions_html(s).size(); },
        [](const std::string& s) { return instructions_to_markdown(s).size(); },
        [](const std::string& s) { return instructions_plain_text(s).size(); },
    };
    constexpr std::size_t kSmall = 24 * 1024;
    for (const auto& input : inputs) {
        const std::string small = input.make(kSmall), large = input.make(4 * kSmall);
        for (std::size_t f = 0; f < std::size(functions); ++f) {
            const double t_small = seconds([&] { functions[f](small); });
            const double t_large = seconds([&] { functions[f](large); });
            EXPECT_LT(t_large, 8 * t_small + 1.0) << input.name << ", function " << f << ": " << t_small << " s, then "
                                                 << t_large << " s";
        }
    }
}

TEST(InstructionsHostile, ContainerNestingIsBounded) {
    const std::size_t depth = kMaxMarkdownDepth;
    const struct {
        std::string markdown;
        const char* open_tag;
    } cases[] = {
        {std::string(10000, '>') + "x", "<blockquote>"},
        {repeat("> ", 20000) + "x", "<blockquote>"},
        {repeat("- ", 20000) + "x", "<ul>"},
        {repeat("1. ", 20000) + "x", "<ol>"},
        {repeat("* ", 20000) + "x", "<ul>"},
    };
    for (const auto& c : cases) {
        const std::string html = markdown_to_editor_html(c.markdown).html;
        EXPECT_EQ(count(html, c.open_tag), depth) << c.markdown.substr(0, 10);
        EXPECT_NE(html.find('x'), std::string::npos);
    }
    // Indentation continues deep lists without markers; it counts too.
    std::string indented;
    for (std::size_t i = 0; i < 2 * depth; ++i) indented += std::string(2 * i, ' ') + "- x\n";
    EXPECT_EQ(count(markdown_to_editor_html(indented).html, "<ul>"), depth);

    // The markers past the bound are escaped; shallower text is left alone.
    EXPECT_EQ(limit_markdown_nesting("> > > x", 2), std::optional<std::string>("> > \\> x"));
    EXPECT_EQ(limit_markdown_nesting("- 1. 12) x\n      - y", 2), std::optional<std::string>("- 1. 12\\) x\n      \\- y"));
    EXPECT_EQ(limit_markdown_nesting("> - a\n\n  text\n- - -\n" + repeat("- ", 200) + "\n", 2), std::nullopt);
    EXPECT_EQ(limit_markdown_nesting("# Title\n\n1. step\n   - detail\n     > quote\n", depth), std::nullopt);
    EXPECT_EQ(markdown_to_editor_html(repeat("- ", 200)).html, "<hr>");  // a thematic break stays one
}

TEST(InstructionsHostile, RemovedElementsTakeTheirContentAtAnyDepth) {
    for (const char* element : {"template", "svg", "math", "object", "script", "style", "iframe", "noscript"}) {
        const std::string open = std::string("<") + element + ">", close = std::string("</") + element + ">";
        for (const std::size_t depth : {std::size_t{100}, kMaxHtmlDepth - 1, kMaxHtmlDepth, std::size_t{3000}}) {
            const std::string html = repeat("<div>", 5 * depth) + "kept" + open + "<p>secret</p>" + close;
            const std::string sanitized = sanitize_instructions_html(html);
            EXPECT_EQ(sanitized.find("secret"), std::string::npos) << element << " at " << depth;
            EXPECT_EQ(instructions_to_markdown(html).find("secret"), std::string::npos) << element << " at " << depth;
            EXPECT_EQ(instructions_plain_text(html).find("secret"), std::string::npos) << element << " at " << depth;
            EXPECT_NE(sanitized.find("kept"), std::string::npos) << element << " at " << depth;
        }
    }
}

TEST(InstructionsHostile, AnAbandonedParseShowsOnlyText) {
    const struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>a <b>b</b></p><!-- c --><br/>d", "a bd"},
        {"x<script>alert(1)</script>y", "x"},
        {"x<SVG><p>s</p></svg>y", "x"},
        {"x</template>y<template >z", "xy"},
        {"<textarea><b>t</b></textarea>after", "<b>t</b>after"},
        {"a < b <!doctype html> c", "a < b  c"},
        // Comments end where the tokenizer ends them, not at the next "-->".
        {"a<!--><script>-->secret</script>", "a"},
        {"a<!---><script>-->secret</script>", "a"},
        {"a<!-- x --!><script>-->secret</script>", "a"},
        {"a<!---->b<!-- - -->c", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(fallback_text(c.html), c.text) << c.html;

    // A parse that outgrows its budget: formatting elements reopened in
    // thousands of paragraphs, with a script among them.
    std::string html = "<p>";
    for (std::size_t i = 0; i < kMaxFormatting; ++i) html += "<strong title=" + std::to_string(i) + ">";
    html += "visible<script>hidden()</script></p>";
    html += repeat("<p>x</p>", 20000 * 8);
    EXPECT_FALSE(HtmlFragment(html).root());
    const std::string out = sanitize_instructions_html(html);
    EXPECT_EQ(out, "visible");
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_EQ(instructions_to_markdown(html).find("hidden"), std::string::npos);
    EXPECT_EQ(instructions_plain_text(html).find("hidden"), std::string::npos);
}

TEST(InstructionsHostile, LargeHtmlIsParsedInPiecesAsAWhole) {
    // Units that leave nothing open, among them unclosed formatting that a
    // later block would reopen: cut anywhere else, a piece would differ.
    const std::string unit =
        "<h2>Step</h2><p>Open <b>the <em>vault</em></b> and <a href=\"https://e.com/\">sign in</a>.</p>"
        "<ul><li>one<ul><li>two</li></ul></li><li>three</li></ul><pre>\ncode &lt;x&gt;</pre><blockquote><p>q</p>"
        "</blockquote><p>left <i>open<p>reopened</i> here</p><hr><ol start=\"3\"><li>n</li></ol>";
    const std::string doc = repeat(unit, 2 * kHtmlPiece + kHtmlPiece / 2);
    const std::size_t units = doc.size() / unit.size();
    ASSERT_GT(html_pieces(doc, kHtmlPiece).size(), 1u);
    std::string expected;
    for (std::size_t i = 0; i < units; ++i) expected += sanitize_instructions_html(unit);
    EXPECT_EQ(sanitize_instructions_html(doc), expected);
    std::string markdown = instructions_to_markdown(unit);
    for (std::size_t i = 1; i < units; ++i) markdown += "\n\n" + instructions_to_markdown(unit);
    EXPECT_EQ(instructions_to_markdown(doc), markdown);

    // No piece starts inside an element removed with its content, nor after
    // any place where one could start.
    for (const char* removed : {"<svg>", "<TEMPLATE>", "<script>", "<math>", "<object>", "<style>", "<noscript>",
                                "<iframe>"}) {
        const std::string hostile = repeat("<p>x</p>", kHtmlPiece / 8) + removed + repeat("<p>secret</p>", 2 * kHtmlPiece);
        const auto pieces = html_pieces(hostile, kHtmlPiece / 16);
        EXPECT_GT(pieces.size(), 1u);
        EXPECT_LE(hostile.size() - pieces.back().size(), hostile.find(removed)) << removed;
    }
    for (const char* removed : {"<svg>", "<template>", "<script>"}) {
        const std::string hostile = repeat("<p>x</p>", kHtmlPiece / 8) + removed + repeat("<p>secret</p>", 2 * kHtmlPiece);
        EXPECT_EQ(sanitize_instructions_html(hostile).find("secret"), std::string::npos) << removed;
    }
}

TEST(InstructionsHostile, CostlyMarkdownIsRenderedInPieces) {
    // A list of short items costs the tree a hundred bytes and more for each
    // byte: it is parsed in pieces, each rendered on its own.
    const std::string list = repeat("* item\n", 256 << 10);
    const EditorHtml html = markdown_to_editor_html(list);
    EXPECT_EQ(count(html.html, "<li>item</li>"), list.size() / 7);
    EXPECT_GT(count(html.html, "<ul>"), 1u);
    EXPECT_EQ(count(instructions_plain_text(html.html), "item"), list.size() / 7);
    // A list of ordinary items of the same size stays whole.
    const std::string steps = repeat("- Open the vault, then read the *first* step aloud to the others.\n", 512 << 10);
    EXPECT_EQ(count(markdown_to_editor_html(steps).html, "<ul>"), 1u);
}

TEST(InstructionsHostile, ReferenceLinksCannotMultiplyTheInput) {
    // Each use of the reference repeats its two kilobytes of destination.
    const std::string destination = "https://e.com/" + std::string(2000, 'a');
    const std::string definition = "[x]: " + destination + "\n\n";
    const std::string markdown = definition + repeat("[x] ", 4 * 10000);
    const std::string html = markdown_to_editor_html(markdown).html;
    EXPECT_LT(html.size(), 2 * markdown.size() + 200 * 1024 + 100 * 10000);
    EXPECT_EQ(count(html, "x"), 10000u);  // every use keeps its text
    EXPECT_GT(count(html, destination), 0u);
    // A few uses keep their destination.
    EXPECT_EQ(count(markdown_to_editor_html(definition + repeat("[x] ", 4 * 40)).html, destination), 40u);
}
