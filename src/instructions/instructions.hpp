#pragma once
// Recovery instructions: Markdown as people and agents write it, HTML as the
// web app's editor stores it. Stored HTML is untrusted; everything that leaves
// these functions has passed the allow-list sanitiser. All functions are pure
// and never fail.
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

// Registers cmark-gfm's extensions: main calls it at start, while memory is
// there. Before that, the library's default allocator is made to end the
// process as a shortage (exit 1 naming memory) where it would abort. Once per
// process; later calls do nothing.
void prepare_markdown();

struct EditorHtml {
    std::string html;                  // sanitised HTML fragment for the web editor
    std::vector<std::string> notices;  // what the editor cannot represent, each once, in order met
};

inline constexpr const char* kTableNotice =
    "Tables are not supported by the web editor; they are stored as plain text.";
inline constexpr const char* kLinkNotice =
    "Only http, https and mailto links are kept; other link targets were removed.";
inline constexpr const char* kImageNotice = "Images are not supported by the web editor; they are stored as links.";
inline constexpr const char* kRawHtmlNotice = "Raw HTML is not supported; it is stored as literal text.";

EditorHtml markdown_to_editor_html(std::string_view markdown);
std::string sanitize_instructions_html(std::string_view html);
std::string instructions_to_markdown(std::string_view stored_html);
std::string instructions_plain_text(std::string_view stored_html);

// Appends text unless an equal text is already in the list.
void add_notice(std::vector<std::string>& notices, std::string_view text);

}  // namespace qvl
