/*
 * Runs Markdown through markdown_to_editor_html and compares the resulting HTML and the list of
 * notices with exact expected values. The main test walks a table of cases, so a new rule of the
 * converter becomes a new row. Expected links are put together by a small helper, which keeps the
 * fixed link attributes in one place. Two further tests cover the order and uniqueness of notices
 * on their own, and conversions running at the same time in several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "instructions/instructions.hpp"

using namespace qvl;

namespace {

// Expected on each link, even one that has lost its href. The leading space lets it follow the
// other attributes directly.
constexpr const char* kA = R"( rel="noopener noreferrer nofollow" target="_blank")";

// attrs is glued straight onto "<a", so it must be empty or begin with a space. a("", "d") gives a
// link without href, the form expected for a refused destination.
std::string a(const std::string& attrs, const std::string& text) {
    return "<a" + attrs + kA + ">" + text + "</a>";
}

// notices is the complete expected list in order, so an empty list asserts that the conversion
// reports nothing.
struct Case {
    std::string markdown;
    std::string html;
    std::vector<std::string> notices;
};

}  // namespace

TEST(InstructionsMarkdown, ConvertsToEditorHtml) {
    // Some rows sit just past a limit. The info string "yaml,linenos" gives no class because a
    // comma cannot be part of a language name, while "rust ignore" keeps its first word. A name of
    // 70 letters is over the 64 that the class rule accepts. Three tildes inside a line are not
    // strikethrough and stay as text.
    const Case cases[] = {
        // headings
        {"# H1\n\n###### H6\n\nSetext\n===", "<h1>H1</h1><h6>H6</h6><h1>Setext</h1>", {}},
        // lists: start numbers, loose and tight, nesting
        {"1. a\n2. b", "<ol><li>a</li><li>b</li></ol>", {}},
        {"3. a\n4. b", R"(<ol start="3"><li>a</li><li>b</li></ol>)", {}},
        {"0. zero", R"(<ol start="0"><li>zero</li></ol>)", {}},
        {"- a\n- b\n\n- c", "<ul><li><p>a</p></li><li><p>b</p></li><li><p>c</p></li></ul>", {}},
        {"- a\n  1. x\n  2. y\n- b", "<ul><li>a<ol><li>x</li><li>y</li></ol></li><li>b</li></ul>", {}},
        // code: classes, no final line feed, line feeds inside pre kept
        {"`co<de` and ``a ` b``", "<p><code>co&lt;de</code> and <code>a ` b</code></p>", {}},
        {"```yaml\nkey: v\n```", R"(<pre><code class="language-yaml">key: v</code></pre>)", {}},
        {"```yaml,linenos\nx\n```", "<pre><code>x</code></pre>", {}},
        {"```" + std::string(70, 'a') + "\nx\n```", "<pre><code>x</code></pre>", {}},
        {"```rust ignore\nfn main() {}\n\n```", "<pre><code class=\"language-rust\">fn main() {}\n</code></pre>", {}},
        {"    indented\n    code", "<pre><code>indented\ncode</code></pre>", {}},
        {"para\n\n\n\npara2\n\n```\n\n\nkeep\n```", "<p>para</p><p>para2</p><pre><code>\n\nkeep</code></pre>", {}},
        // strikethrough with one and two tildes becomes s
        {"~one~ ~~two~~ ~~~three~~~", "<p><s>one</s> <s>two</s> ~~~three~~~</p>", {}},
        // raw HTML stays as literal text
        {"<span>inline</span> and <b>bold</b>", "<p>&lt;span&gt;inline&lt;/span&gt; and &lt;b&gt;bold&lt;/b&gt;</p>",
         {kRawHtmlNotice}},
        {"<div>\n*block*\n</div>", "<p>&lt;div&gt;\n*block*\n&lt;/div&gt;\n</p>", {kRawHtmlNotice}},
        {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;\n</p>", {kRawHtmlNotice}},
        // links: allowed schemes keep href, others lose it and give the notice
        {"[a](https://e.com) [b](HTTP://E.COM/x) [c](mailto:a@b.c)",
         "<p>" + a(R"( href="https://e.com")", "a") + " " + a(R"( href="HTTP://E.COM/x")", "b") + " " +
             a(R"( href="mailto:a@b.c")", "c") + "</p>",
         {}},
        {"[d](ftp://e.com) [e](/rel) [f](#frag) [g](javascript:alert(1)) [h](JAVASCRIPT:x) [i](&#106;avascript:x)",
         "<p>" + a("", "d") + " " + a("", "e") + " " + a("", "f") + " " + a("", "g") + " " + a("", "h") + " " +
             a("", "i") + "</p>",
         {kLinkNotice}},
        {"[t](https://e.com \"Title\") <https://auto.example/x> <me@example.com>",
         "<p>" + a(R"( href="https://e.com" title="Title")", "t") + " " +
             a(R"( href="https://auto.example/x")", "https://auto.example/x") + " " +
             a(R"( href="mailto:me@example.com")", "me@example.com") + "</p>",
         {}},
        // images become links to the same destination, alt text as link text
        {"![alt *t*](https://e.com/i.png \"T\")",
         "<p>" + a(R"( href="https://e.com/i.png" title="T")", "alt <em>t</em>") + "</p>", {kImageNotice}},
        {"![x](javascript:alert(1))", "<p>" + a("", "x") + "</p>", {kImageNotice}},
        // tables are read as paragraphs; notices once each, table first
        {"| a | b |\n|---|---|\n| 1 | 2 |\n\n| c |\n|---|\n\n![i1](https://e/1) ![i2](https://e/2) ![i3](https://e/3)",
         "<p>| a | b |\n|---|---|\n| 1 | 2 |</p><p>| c |\n|---|</p><p>" + a(R"( href="https://e/1")", "i1") + " " +
             a(R"( href="https://e/2")", "i2") + " " + a(R"( href="https://e/3")", "i3") + "</p>",
         {kTableNotice, kImageNotice}},
        // entities
        {"AT&amp;T &copy; &#65; &lt;b&gt; &nbsp;x", "<p>AT&amp;T \u00a9 A &lt;b&gt; &nbsp;x</p>", {}},
        // line feeds: soft breaks stay, block separators go
        {"line one\nline two  \nline three\\\nfour", "<p>line one\nline two<br>line three<br>four</p>", {}},
        {"> quote\n>\n> second\n\n***\n\ntext", "<blockquote><p>quote</p><p>second</p></blockquote><hr><p>text</p>", {}},
        {"", "", {}},
        // notices in the order first met
        {"<b>x</b> [r](/x) ![i](https://e/i) <i>y</i>",
         "<p>&lt;b&gt;x&lt;/b&gt; " + a("", "r") + " " + a(R"( href="https://e/i")", "i") + " &lt;i&gt;y&lt;/i&gt;</p>",
         {kRawHtmlNotice, kLinkNotice, kImageNotice}},
    };
    for (const auto& c : cases) {
        EditorHtml out = markdown_to_editor_html(c.markdown);
        // EXPECT lets the loop go on after a mismatch, and the Markdown is printed because rows
        // have no name of their own.
        EXPECT_EQ(out.html, c.html) << "markdown: " << c.markdown;
        EXPECT_EQ(out.notices, c.notices) << "markdown: " << c.markdown;
    }
}

TEST(InstructionsMarkdown, AddNoticeKeepsFirstOccurrenceOrder) {
    std::vector<std::string> notices;
    add_notice(notices, "b");
    add_notice(notices, "a");
    add_notice(notices, "b");
    // The second "b" is ignored and does not move the first one, so the order is that of first
    // appearance, not alphabetical.
    EXPECT_EQ(notices, (std::vector<std::string>{"b", "a"}));
}

TEST(InstructionsMarkdown, ConcurrentConversionsKeepStrikethrough) {
    std::string md;
    // A single surviving "~~" among the 50 paragraphs is enough to show that a conversion ran
    // without strikethrough.
    for (int i = 0; i < 50; ++i) md += "word ~~gone~~ and more\n\n";
    // Four threads may increment this at once, so it has to be atomic. The threads only count, and
    // the assertion runs afterwards in the main thread.
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i)
                if (markdown_to_editor_html(md).html.find("~~") != std::string::npos) ++lost;
        });
    // The lambdas hold md and lost by reference, so every thread must end before lost is read and
    // before the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(lost, 0);
}
