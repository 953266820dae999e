/*
 * Pins how instruction HTML turns into Markdown and plain text, by exact string comparison. One
 * table of inputs drives both public converters, so their outputs for the same HTML stand side by
 * side. Another test also calls the internal converter directly, to reach handlers whose tags the
 * public path removes first. The last test goes from Markdown to editor HTML and back, and needs
 * the second rendering to equal the first.
 */
#include <gtest/gtest.h>

#include "instructions/instructions.hpp"
#include "instructions/internal.hpp"

using namespace qvl;

namespace {

struct Case {
    std::string html;
    std::string markdown;
    // For a link this holds the address before the link text, but only where the Markdown keeps
    // the link: the ftp row has just its text.
    std::string plain;
};

}  // namespace

TEST(InstructionsConvert, StoredHtmlToMarkdownAndPlainText) {
    // Code delimiters must outgrow the backticks they enclose: a run of three inside the block
    // needs a fence of four, and a`b needs two. Code that starts with a backtick also gets a space
    // of padding on both sides. Ordered items count up from the start attribute, so start=3 gives
    // 3. and 4., with nested content indented four columns.
    const Case cases[] = {
        {"", "", ""},
        {" \n\t ", "", ""},
        {"<h2>Sub <em>title</em></h2><p>para one</p><hr><p>x</p>", "## Sub *title*\n\npara one\n\n* * *\n\nx",
         "Sub title\npara one\n\nx"},
        {"<h1>a</h1><h6>b</h6>", "# a\n\n###### b", "a\nb"},
        {"<p><s>two</s> <s> </s> <s></s>|<u>under</u></p>", "~~two~~ |under", "two |under"},
        {"<p><strong>b</strong> <em>i</em> <strong> spaced </strong>!</p>", "**b** *i* **spaced** !", "b i spaced !"},
        {"<p>line<br>break</p>", "line  \nbreak", "line\nbreak"},
        {"<pre><code class=\"language-yaml\">a: 1\nb: ```x```</code></pre>", "````yaml\na: 1\nb: ```x```\n````",
         "a: 1\nb: ```x```"},
        {"<p>use <code>a`b</code> and <code>`x</code></p>", "use ``a`b`` and `` `x ``", "use a`b and `x"},
        {"<ol start=\"3\"><li>a</li><li>b<ul><li>c</li></ul></li></ol>", "3.  a\n4.  b\n    *   c", "a\nb\nc"},
        {"<ul><li>a</li><li><p>b</p><p>c</p></li></ul>", "*   a\n*   b\n\n    c", "a\n\nb\nc"},
        // the items of a tight list end one line each
        {"<p>a</p><ul><li>b</li><li>c</li></ul>", "a\n\n*   b\n*   c", "a\nb\nc"},
        {"<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2", "q1\nq2"},
        {"<p><a href=\"https://e.com/a(b)\" title=\"T\">link</a> <a href=\"ftp://x\">ftp</a> "
         "<a href=\"mailto:a@b.c\">mail</a></p>",
         "[link](https://e.com/a\\(b\\) \"T\") ftp [mail](mailto:a@b.c)",
         " https://e.com/a(b) link ftp  mailto:a@b.c mail"},
        // text that would read as markup is escaped, and reads back as the same text
        {"<p>1. not a list * _x_ [y] &lt;b&gt; # h &amp;copy; ~t~ \\</p>",
         "1\\. not a list \\* \\_x\\_ \\[y\\] \\<b> # h \\&copy; \\~t\\~ \\\\",
         "1. not a list * _x_ [y] <b> # h &copy; ~t~ \\"},
        {"<p># not a heading</p><p>- not an item</p><p>&gt; not a quote</p>",
         "\\# not a heading\n\n\\- not an item\n\n\\> not a quote", "# not a heading\n- not an item\n> not a quote"},
        // removed elements never reach the Markdown
        {"<script>alert(1)</script><p>safe</p><style>p{}</style><svg><text>x</text></svg>", "safe", "safe"},
        {"<div>loose <b>text</b></div><p>  spaced   out  </p>", "loose text\n\nspaced out", "loose text\nspaced out"},
        {"<p>a&nbsp;b</p>", "a\u00a0b", "a\u00a0b"},
        {"<em><blockquote>q</blockquote></em>", "> q", "q"},
    };
    for (const auto& c : cases) {
        // A mismatch does not stop the loop, so the message carries the HTML to tell which row
        // failed.
        EXPECT_EQ(instructions_to_markdown(c.html), c.markdown) << "html: " << c.html;
        EXPECT_EQ(instructions_plain_text(c.html), c.plain) << "html: " << c.html;
    }
}

TEST(InstructionsConvert, StrikethroughHandlers) {
    // del and strike never pass the sanitiser; the converter still knows them.
    EXPECT_EQ(instructions_detail::convert_to_markdown("<del>a</del> <s>b</s> <strike> c </strike> x<del> </del>y"),
              "~~a~~ ~~b~~ ~~ c ~~ x y");
    // The text inside the dropped tags survives, so the result has no tildes.
    EXPECT_EQ(instructions_to_markdown("<del>a</del> <strike>b</strike>"), "a b");
}

TEST(InstructionsConvert, MarkdownRoundTripsThroughTheEditorHtml) {
    const char* markdown[] = {
        "# Recover the database\n\n1.  Log in to [the console](https://console.example/db \"Console\")\n2.  Run "
        "`restore --latest`\n\n```bash\npg_restore -d app dump.sql\n```\n\n> Call **Ana** first.\n\n*   one\n*   "
        "~~two~~\n    *   nested\n\n* * *\n\nline  \nbreak",
        "Literal \\*stars\\* and \\_under\\_ and \\<tags> and 1\\. number",
    };
    for (const char* md : markdown) {
        std::string html = markdown_to_editor_html(md).html;
        std::string back = instructions_to_markdown(html);
        // HTML is compared because one document has several Markdown spellings, such as one space
        // or three after a list marker.
        EXPECT_EQ(markdown_to_editor_html(back).html, html) << "markdown: " << md << "\nback: " << back;
    }
}
