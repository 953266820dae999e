// The instructions pipeline: Markdown to the editor's HTML, the HTML
// sanitiser, HTML back to Markdown and to plain text. The HTML that comes
// out is parsed again, by gumbo directly, and must hold no element or
// attribute outside the allow-list and no link to another scheme than http,
// https or mailto; sanitising it again must change nothing.
#include <gumbo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "instructions/instructions.hpp"
#include "support.hpp"

using namespace qvl;

namespace {

constexpr std::string_view kElements[] = {
    "p",  "h1", "h2",   "h3",  "h4", "h5", "h6",         "strong", "em", "s",
    "u",  "code", "pre", "ul", "ol", "li", "blockquote", "a",      "br", "hr",
};

bool listed(std::string_view name) {
    for (auto e : kElements)
        if (e == name) return true;
    return false;
}

[[noreturn]] void reject(std::string_view what, std::string_view html) {
    std::fprintf(stderr, "allow-list broken: %.*s\n--- output:\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(html.size()), html.data());
    std::abort();
}

// Whether a browser would follow the link to an http, https or mailto URL.
bool safe_href(std::string_view v) {
    std::string s;
    for (char c : v) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
    std::string_view t(s);
    t.remove_prefix(i);
    return t.starts_with("http:") || t.starts_with("https:") || t.starts_with("mailto:");
}

bool attribute_allowed(std::string_view element, std::string_view name, std::string_view value) {
    if (name == "lang" || name == "title") return true;
    if (element == "a") return (name == "href" && safe_href(value)) || name == "rel" || name == "target";
    if (element == "ol") return name == "start";
    if (element == "code") return name == "class";
    return false;
}

void check_allow_list(const std::string& html) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    std::vector<const GumboNode*> todo{out->root};
    bool root = true;
    while (!todo.empty()) {
        const GumboNode* node = todo.back();
        todo.pop_back();
        if (node->type == GUMBO_NODE_TEMPLATE) reject("template", html);
        if (node->type != GUMBO_NODE_ELEMENT) continue;
        const GumboElement& el = node->v.element;
        // The fragment's own html wrapper.
        if (!root) {
            std::string_view name = gumbo_normalized_tagname(el.tag);
            if (el.tag == GUMBO_TAG_UNKNOWN || el.tag_namespace != GUMBO_NAMESPACE_HTML || !listed(name))
                reject("element", html);
            for (unsigned i = 0; i < el.attributes.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
                if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || !attribute_allowed(name, a->name, a->value))
                    reject(a->name, html);
            }
        }
        root = false;
        for (unsigned i = 0; i < el.children.length; ++i) todo.push_back(static_cast<const GumboNode*>(el.children.data[i]));
    }
    gumbo_destroy_output(&kGumboDefaultOptions, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);

    EditorHtml editor = markdown_to_editor_html(text);
    check_allow_list(editor.html);

    const std::string clean = sanitize_instructions_html(text);
    check_allow_list(clean);
    if (sanitize_instructions_html(clean) != clean) reject("sanitising twice changed the output", clean);

    (void)instructions_to_markdown(text);
    (void)instructions_plain_text(text);
    return 0;
}
