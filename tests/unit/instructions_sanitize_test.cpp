/*
 * Checks the HTML sanitiser against exact tables first and against generated input afterwards. For
 * generated input no exact output is known, so the tests check properties instead: a second parser
 * pass finds nothing outside the allow-list, sanitising the output again changes nothing, and the
 * bytes are valid UTF-8. The random HTML generator and the policy checker below serve those tests,
 * and the checker is also applied to very deep input and to HTML made from random Markdown. The
 * random generators have fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <set>

#include "url/url.hpp"
#include "text/output.hpp"
#include "instructions/instructions.hpp"
#include "instructions/internal.hpp"

using namespace qvl;

namespace {

// The whole attribute text is compared, so the order of rel and target and the spacing matter too.
constexpr const char* kRel = R"( rel="noopener noreferrer nofollow" target="_blank")";

// out is compared byte for byte, including line feeds and the way entities are written.
struct Case {
    std::string in;
    std::string out;
};

}  // namespace

TEST(InstructionsSanitize, AppliesTheAllowList) {
    // The start value " +007 " loses its spaces, plus sign and leading zeros and becomes 7.
    // 4294967295 is the largest unsigned 32-bit number and is kept, while one more drops the
    // attribute but not the list. An HTML parser discards a line feed directly after the pre tag,
    // so the output must carry one extra when the content begins with one. In the span row the
    // line feed is real content, hence two in the result; with one, the next parse would lose it.
    const Case cases[] = {
        // dropped with content, unwrapped, comments
        {"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
        {"<style>p{}</style><template><p>t</p></template><iframe src=x>if</iframe><object>o</object>"
         "<noscript>ns</noscript>ok",
         "ok"},
        {"<div>kept <span>text</span></div>", "kept text"},
        {"<!-- c --><p>a<!-- d -->b</p>", "<p>ab</p>"},
        {"<custom-el data-x=1>c</custom-el><font color=red>f</font>", "cf"},
        {"<img src=x onerror=alert(1)><input value=v>t", "t"},
        // attributes: event handlers and styles go, lang and title stay everywhere
        {R"h(<p onclick="x()" style="x" id="y" lang="en" title="t">a</p>)h", R"(<p lang="en" title="t">a</p>)"},
        {R"(<em class="x" lang="de">e</em>)", R"(<em lang="de">e</em>)"},
        // ol start
        {R"(<ol start=" +007 "><li>a</li></ol>)", R"(<ol start="7"><li>a</li></ol>)"},
        {R"(<ol start="-1"><li>a</li></ol><ol start="+"><li>b</li></ol><ol start=""><li>c</li></ol>)",
         "<ol><li>a</li></ol><ol><li>b</li></ol><ol><li>c</li></ol>"},
        {R"(<ol start="4294967295"><li>a</li></ol><ol start="4294967296"><li>b</li></ol>)",
         R"(<ol start="4294967295"><li>a</li></ol><ol><li>b</li></ol>)"},
        {R"(<ol start="1e3"><li>a</li></ol><ol start="0"><li>b</li></ol><ul start="3"><li>c</li></ul>)",
         R"(<ol><li>a</li></ol><ol start="0"><li>b</li></ol><ul><li>c</li></ul>)"},
        // code class
        {R"(<code class="foo language-c++ language-x">x</code>)", R"(<code class="language-c++">x</code>)"},
        {R"(<code class="language- language-a,b">y</code>)", "<code>y</code>"},
        {"<code class=\"\u3000language-x.y#_-\u00a0z\">y</code>", R"(<code class="language-x.y#_-">y</code>)"},
        {"<code class=\"language-" + std::string(65, 'a') + "\">y</code>", "<code>y</code>"},
        {R"(<pre class="language-x"><code class="language-yaml">k: v</code></pre>)",
         R"(<pre><code class="language-yaml">k: v</code></pre>)"},
        // links: rel and target always come from us
        {R"(<a href="https://e.com/" rel="opener" target="_self" onclick="x">a</a>)",
         std::string(R"(<a href="https://e.com/")") + kRel + ">a</a>"},
        {R"(<a href="/rel">r</a><a>none</a>)", std::string("<a") + kRel + ">r</a><a" + kRel + ">none</a>"},
        // namespaces: SVG and MathML content never passes
        {R"(<svg><a href="https://x">s</a><title>t</title></svg><math><mi>y</mi></math>z)", "z"},
        // serialisation: escaping, void elements, pre's leading line feed
        {"<p>a&nbsp;b &amp; &lt; \"q\" &gt;</p><br/><hr/>", "<p>a&nbsp;b &amp; &lt; \"q\" &gt;</p><br><hr>"},
        {R"(<p title="a&quot;b<c>&amp;">x</p>)", R"(<p title="a&quot;b&lt;c&gt;&amp;">x</p>)"},
        {"<pre>\n\nlead</pre>", "<pre>\n\nlead</pre>"},
        {"<pre><span>\nx</span></pre>", "<pre>\n\nx</pre>"},
        // malformed nesting is repaired the HTML5 way
        {"<p onclick=x>hi<div>there</div></p>", "<p>hi</p>there<p></p>"},
        {"<strong><em>a</strong>b</em>", "<strong><em>a</em></strong><em>b</em>"},
        {"<p>a<table><tr><td><p>cell</p></td></tr></table>b</p>", "<p>a</p><p>cell</p>b<p></p>"},
        {"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
        {"unclosed <strong>bold", "unclosed <strong>bold</strong>"},
        {"a < b & c", "a &lt; b &amp; c"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_instructions_html(c.in), c.out) << "input: " << c.in;
}

TEST(InstructionsSanitize, RefusesJavascriptInEveryDisguise) {
    // The parser decodes character references before the scheme is judged, so the rows with &#106;
    // or &colon; all spell javascript: by then. &#0000106a needs no semicolon, because the letter
    // a ends the decimal number. The last rows are no scripts but have no usable address: a
    // missing host, a space inside the host, or nothing at all.
    const char* hrefs[] = {
        "javascript:alert(1)",
        "JaVaScRiPt:alert(1)",
        " javascript:alert(1)",
        "\tjavascript:alert(1)",
        "java&#10;script:alert(1)",
        "java&#x09;script:alert(1)",
        "java&Tab;script:alert(1)",
        "&#106;avascript:alert(1)",
        "&#x6A;avascript:alert(1)",
        "&#0000106avascript:alert(1)",
        "javascript&colon;alert(1)",
        "&#1;javascript:alert(1)",
        "vbscript:msgbox(1)",
        "data:text/html,<script>alert(1)</script>",
        "file:///etc/passwd",
        "//evil.example/x",
        "https:",
        "http://",
        "https://exa mple.com/",
        "",
    };
    for (const char* href : hrefs) {
        // The value goes in unescaped so that its references reach the parser as written. A row
        // must therefore contain no double quote, which would end the attribute early.
        std::string html = std::string("<a href=\"") + href + "\">x</a>";
        // Only the href may disappear; the link element, its text and the fixed attributes have to
        // stay.
        EXPECT_EQ(sanitize_instructions_html(html), std::string("<a") + kRel + ">x</a>") << "href: " << href;
    }
    // Accepted addresses come back exactly as given, with their capitals and surrounding spaces,
    // so checking must not rewrite the value. A space in the path is accepted, unlike one in the
    // host.
    const char* kept[] = {"https://e.com/", "HTTP://E.COM", " https://e.com/x ", "mailto:a@b.c", "https://e.com/a b"};
    for (const char* href : kept) {
        std::string html = std::string("<a href=\"") + href + "\">x</a>";
        EXPECT_EQ(sanitize_instructions_html(html), std::string("<a href=\"") + href + "\"" + kRel + ">x</a>")
            << "href: " << href;
    }
}

namespace {

// Random HTML from a vocabulary chosen to hit the sanitiser's edges.
class HostileHtml {
public:
    // Equal seeds repeat the same documents with the same standard library; the results of
    // uniform_int_distribution may differ between implementations.
    explicit HostileHtml(std::uint32_t seed) : rng_(seed) {}

    // Joins 1 to 40 pieces without pairing start and end tags, so unclosed, stray and wrongly
    // nested elements come up by chance.
    std::string document() {
        std::string out;
        int pieces = pick(1, 40);
        for (int i = 0; i < pieces; ++i) out += piece();
        return out;
    }

private:
    // Both ends are included, so an array index has to stop at the size minus one.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    template <std::size_t N>
    const char* one_of(const char* const (&items)[N]) {
        return items[pick(0, static_cast<int>(N) - 1)];
    }

    std::string attribute() {
        static const char* const names[] = {"href", "onclick", "onerror", "style", "class", "start", "lang",
                                            "title", "rel", "target", "src", "id", "xlink:href", "HREF",
                                            "formaction", "srcdoc"};
        static const char* const values[] = {
            "https://ok.example/", "javascript:alert(1)", "JAVASCRIPT:x", "java&#10;script:x", "&#106;avascript:x",
            "mailto:a@b", "/relative", "data:text/html,x", " +007", "-1", "99999999999", "language-js foo",
            "foo language-c++", "a\"b", "x'y", "<script>", "&amp;&lt;", "\u00a0", "", "vbscript:x", "http://[::1]/",
        };
        // Some values break out of their quoting on purpose: a"b ends a double-quoted value early,
        // x'y a single-quoted one, and "foo language-c++" without quotes splits into a value and a
        // second attribute.
        std::string value = one_of(values);
        switch (pick(0, 3)) {
            case 0: return std::string(" ") + one_of(names) + "=\"" + value + "\"";
            case 1: return std::string(" ") + one_of(names) + "='" + value + "'";
            case 2: return std::string(" ") + one_of(names) + "=" + value;
            default: return std::string(" ") + one_of(names);
        }
    }

    std::string piece() {
        static const char* const tags[] = {
            "p", "h1", "h6", "strong", "em", "s", "u", "code", "pre", "ul", "ol", "li", "blockquote", "a", "br", "hr",
            "script", "style", "template", "iframe", "object", "noscript", "svg", "math", "div", "span", "table",
            "tr", "td", "img", "b", "i", "del", "strike", "textarea", "title", "xmp", "plaintext", "select",
            "option", "foreignObject", "mi", "mtext", "annotation-xml", "desc", "x-custom", "form", "button",
            "frameset", "body", "html", "head", "base", "meta", "link", "image", "noembed", "listing",
        };
        // The raw bytes at the end are not valid UTF-8: ff and fe never occur in it, c3 lacks its
        // second byte, and ed a0 80 encodes a surrogate. They give the later UTF-8 check something
        // to catch.
        static const char* const texts[] = {
            "text", " ", "\n", "&amp;", "&lt;script&gt;", "&nbsp;", ">", "&", "\"", "\u00e9",
            "&#0;", "\t", "a < b", "< ", "]]>", "--!>", "\n\n", "\xff\xfe", "\xc3", "\xed\xa0\x80", "&#xD800;",
        };
        // Of ten equally likely numbers, three give a start tag, two an end tag and two plain
        // text; comments, declarations and hidden blocks get one each.
        switch (pick(0, 9)) {
            case 0:
            case 1:
            case 2: {
                std::string out = std::string("<") + one_of(tags);
                for (int n = pick(0, 3); n > 0; --n) out += attribute();
                // One start tag in six is written as self-closing, which HTML ignores on elements
                // such as p but honours inside SVG and MathML.
                return out + (pick(0, 5) == 0 ? "/>" : ">");
            }
            case 3:
            case 4: return std::string("</") + one_of(tags) + ">";
            // pick(0, 3) is zero one time in four and then leaves the comment open, so it swallows
            // the pieces after it until something closes it.
            case 5: return "<!--" + std::string(one_of(texts)) + (pick(0, 3) ? "-->" : "");
            case 6: return pick(0, 1) ? "<![CDATA[x<y]]>" : "<!DOCTYPE html>";
            // The text hidden() comes from nowhere else in the vocabulary, so finding it in the
            // output means that dropped content came through.
            case 7: return pick(0, 1) ? "<script>hidden()</script>" : "<style>hidden()</style>";
            default: return one_of(texts);
        }
    }

    std::mt19937 rng_;
};

// b, i, del and strike are absent, so finding one of them in sanitised output counts as a
// violation.
const std::set<std::string> kAllowed = {"p",  "h1", "h2", "h3", "h4", "h5",         "h6", "strong", "em", "s",
                                        "u",  "code", "pre", "ul", "ol", "li", "blockquote", "a",  "br",     "hr"};

// Reads output back and reports the first element or attribute outside the allow-list.
std::string policy_violation(const std::string& html) {
    // The stack below holds plain pointers into this tree, so the fragment has to stay in scope
    // for the whole walk.
    instructions_detail::HtmlFragment fragment(html);
    if (!fragment.root()) return "output abandoned by the parser";
    // An explicit stack keeps deeply nested output from using up the call stack. Children are
    // taken from the back, so the violation reported is the first in that order and not always the
    // first in the document.
    std::vector<const GumboNode*> stack{fragment.root()};
    // The first node is the parser's own wrapper around the markup, so it is exempt from the
    // allow-list.
    bool root = true;
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_COMMENT) return "comment";
        if (node->type == GUMBO_NODE_CDATA) return "cdata";
        // Text passes here. A template goes on to the element checks, where its name is not in the
        // allowed set.
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
        const GumboElement& el = node->v.element;
        std::string name(instructions_detail::element_name(node));
        if (!root) {
            // The namespace has to be tested as well as the name, because an SVG link is also
            // called "a".
            if (el.tag_namespace != GUMBO_NAMESPACE_HTML || !kAllowed.count(name)) return "element " + name;
            bool has_rel = false, has_target = false;
            for (unsigned i = 0; i < el.attributes.length; ++i) {
                const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
                std::string an = attr->name, v = attr->value;
                if (an == "lang" || an == "title") continue;
                if (name == "a" && an == "href") {
                    // The parsed scheme is judged, not the beginning of the text, so an address
                    // that does not parse is a violation even if it starts with https.
                    auto url = url::parse_url(v);
                    if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto"))
                        return "href " + v;
                } else if (name == "a" && an == "rel" && v == "noopener noreferrer nofollow") {
                    // A rel with any other value does not get here; it falls through to the last
                    // branch and is reported as a forbidden attribute.
                    has_rel = true;
                } else if (name == "a" && an == "target" && v == "_blank") {
                    has_target = true;
                } else if (name == "ol" && an == "start") {
                    static const std::regex number("0|[1-9][0-9]{0,9}");
                    // The pattern must be tested first, because std::stoull throws on text that is
                    // no number. Its limit of ten digits also rules out overflow: 9999999999 fits
                    // in 64 bits and is then refused by the comparison.
                    if (!std::regex_match(v, number) || std::stoull(v) > 4294967295ull)
                        return "start " + v;
                } else if (name == "code" && an == "class") {
                    static const std::regex language("language-[A-Za-z0-9_+#.-]{1,64}");
                    // The whole value has to match, so a second class name or a surrounding space
                    // is a violation too.
                    if (!std::regex_match(v, language)) return "class " + v;
                } else {
                    return "attribute " + an + " on " + name;
                }
            }
            // Both flags are required even without an href, while a missing href is fine.
            if (name == "a" && !(has_rel && has_target)) return "a without rel and target";
        }
        root = false;
        for (unsigned i = 0; i < el.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(el.children.data[i]));
    }
    // An empty string means no violation, which is why callers compare the result with "".
    return {};
}

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t at = i;
        // U+FFFD is taken as the sign of a bad sequence, except when the bytes just read are EF BF
        // BD, the proper encoding of that character. The start is saved in "at" because next moves
        // i forward.
        if (utf8::next(s, i) == U'\uFFFD' && s.substr(at, i - at) != "\xEF\xBF\xBD")
            return false;
    }
    return true;
}

}  // namespace

TEST(InstructionsSanitize, HostileInputNeverEscapesThePolicy) {
    HostileHtml gen(20261214);
    for (int i = 0; i < 1500; ++i) {
        std::string in = gen.document();
        std::string out = sanitize_instructions_html(in);
        // ASSERT ends the test at the first bad document, and the message holds the input needed
        // to repeat it.
        ASSERT_EQ(policy_violation(out), "") << "input: " << in << "\noutput: " << out;
        // Markup that parses differently once it is written out would change on the second pass,
        // so this catches faults in serialising that the policy check may not see.
        ASSERT_EQ(sanitize_instructions_html(out), out) << "input: " << in;
        ASSERT_TRUE(valid_utf8(out)) << "input: " << in;
        // Dropped elements take their content with them, unless the script
        // tag was itself only text (inside a textarea, a select and the like).
        static const std::regex text_hosts("<(textarea|title|xmp|plaintext|noembed|listing|select)");
        // Documents with one of these tags are left out, because there the marker may rightly
        // survive as plain text.
        if (!std::regex_search(in, text_hosts)) {
            ASSERT_EQ(out.find("hidden()"), std::string::npos) << "input: " << in << "\noutput: " << out;
        }
    }
}

TEST(InstructionsSanitize, HostileStructureStaysCheap) {
    // Deep nesting: the tree builder's time grows with the square of the depth.
    std::string deep;
    // Opens 60000 elements and closes none.
    for (int i = 0; i < 20000; ++i) deep += "<blockquote><div><em>";
    deep += "x";
    std::string out = sanitize_instructions_html(deep);
    EXPECT_EQ(policy_violation(out), "");
    // None of the tags that can remain contains an x, so finding one proves that the text outlived
    // the cut in depth.
    EXPECT_NE(out.find('x'), std::string::npos);
    EXPECT_EQ(instructions_plain_text(deep), "x");
    EXPECT_EQ(sanitize_instructions_html(out), out);

    // Formatting elements reopened in every paragraph: 56 KB that would make
    // millions of elements. Only the first few stay open, so every paragraph
    // costs a few elements and the parse is not abandoned.
    std::string reopen = "<p>";
    // Each element gets its own attribute value because HTML reopens at most three identical
    // formatting elements. With 6000 different ones open, 3000 paragraphs would otherwise make 18
    // million elements.
    for (int i = 0; i < 3000; ++i) reopen += "<b id=" + std::to_string(i) + "><em title=" + std::to_string(i) + ">";
    reopen += "</p>";
    for (int i = 0; i < 3000; ++i) reopen += "<p>x</p>";
    out = sanitize_instructions_html(reopen);
    EXPECT_EQ(policy_violation(out), "");
    // The b elements are unwrapped and the em elements keep their title, so two em tags in a row
    // show that more than one formatting element stays open.
    EXPECT_EQ(out.substr(0, 20), "<p><em title=\"0\"><em");
    // A generous bound whose point is proportion: the output may grow with the input, but not with
    // its square.
    EXPECT_LT(out.size(), reopen.size() * 40);
    EXPECT_EQ(sanitize_instructions_html(out), out);

    // Limiting the depth leaves ordinary documents alone.
    std::string list = "<ul>";
    for (int i = 0; i < 2000; ++i) list += "<li>item";  // unclosed items close each other
    list += "</ul>";
    // nullopt means that nothing had to be cut. Counting li tags without closing the previous item
    // would reach a depth of 2000 here, while the real depth is two.
    EXPECT_EQ(instructions_detail::limit_nesting(list, instructions_detail::kMaxHtmlDepth), std::nullopt);
    // With a limit of 1 the p stays and the em start tag goes. Its end tag is left behind, which a
    // parser ignores when nothing matching is open. The > inside the quoted title and the div
    // inside the comment must not count as markup.
    EXPECT_EQ(instructions_detail::limit_nesting("<p title='a>b'><em>x</em></p><!-- <div> -->", 1),
              std::optional<std::string>("<p title='a>b'>x</em></p><!-- <div> -->"));
}

TEST(InstructionsSanitize, GeneratedMarkdownStaysWithinThePolicy) {
    const char* const pieces[] = {
        "# ", "## ", "> ", "- ", "1. ", "3) ", "    ", "```", "```js\n", "~~~\n", "~", "~~", "*", "**", "_", "`",
        "[", "](", ")", "![", "<", ">", "<script>", "</script>", "<div>\n", "<!-- c -->", "javascript:alert(1)",
        "https://e.com/", "mailto:a@b", "/rel", "\"t\"", "|", "| a | b |\n|---|---|\n", "&amp;", "&#0;", "&copy;",
        "\\", "  \n", "\n", "\n\n", "text", " ", "\t", "---\n", "***\n", "<https://auto.example>", "<me@x.example>",
        "[ref]", "[ref]: https://ref.example \"R\"\n", "\xff", "\u00e9",
    };
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    for (int i = 0; i < 400; ++i) {
        std::string md;
        // The loop draws its length once, from 1 to 30, and then adds that many pieces.
        for (int n = std::uniform_int_distribution<int>(1, 30)(rng); n > 0; --n) md += pieces[pick(rng)];
        EditorHtml out = markdown_to_editor_html(md);
        ASSERT_EQ(policy_violation(out.html), "") << "markdown: " << md << "\nhtml: " << out.html;
        // The converter's output must already be what the sanitiser would write, so saving it
        // unchanged cannot alter it.
        ASSERT_EQ(sanitize_instructions_html(out.html), out.html) << "markdown: " << md;
        // Only the encoding is checked on the way back, since the Markdown written need not equal
        // the Markdown read.
        std::string back = instructions_to_markdown(out.html);
        ASSERT_TRUE(valid_utf8(back)) << "markdown: " << md;
        ASSERT_TRUE(valid_utf8(instructions_plain_text(out.html))) << "markdown: " << md;
        // There are four kinds of notice, for raw HTML, links, images and tables, and each may
        // appear once.
        ASSERT_LE(out.notices.size(), 4u);
    }
}
