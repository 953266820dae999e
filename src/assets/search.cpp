/*
 * Matches a query against an asset by joining the asset's searchable fields into one lowercased
 * string and looking for each query word in it, and cuts the instructions excerpt. Query and text
 * go through the same lowercase mapping, so a plain byte search is enough. The excerpt also
 * depends on that mapping being one character to one character: a position found in the lowercased
 * copy is used to index the original characters.
 */
#include "assets/search.hpp"

#include <unicode/uchar.h>

#include "instructions/instructions.hpp"
#include "text/output.hpp"

namespace qvl::assets {

namespace {

constexpr std::size_t kSnippetLead = 60;
constexpr std::size_t kSnippetLength = 200;
constexpr std::string_view kEllipsis = "\u2026";

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// The non-empty runs between White_Space.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
        // `at` is where this character began and `i` is already past it, so a multi-byte separator
        // is dropped whole. In "a  b" the second space finds at == start and adds no empty word.
        std::size_t at = i;
        if (is_white_space(utf8::next(text, i))) {
            if (at > start) out.push_back(text.substr(start, at - start));
            start = i;
        }
    }
    if (text.size() > start) out.push_back(text.substr(start));
    return out;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) out.push_back(utf8::next(text, i));
    return out;
}

std::string plain_instructions(const api::Asset& asset) {
    return asset.instructions ? instructions_plain_text(*asset.instructions) : std::string();
}

}  // namespace

std::string lowercase_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(utf8::next(text, i)))));
    return out;
}

std::vector<std::string> search_words(std::string_view query) {
    std::vector<std::string> out;
    for (auto w : split_words(query)) out.push_back(lowercase_for_search(w));
    return out;
}

bool asset_matches_search(const api::Asset& asset, std::string_view query) {
    const auto words = search_words(query);
    if (words.empty()) return true;
    std::string text = asset.name;
    // Query words contain no White_Space, so the newline keeps a word from matching across the end
    // of one field and the start of the next.
    text += '\n';
    if (asset.website) text += *asset.website;
    text += '\n';
    text += plain_instructions(asset);
    for (const auto& a : asset.attachments) {
        text += '\n';
        text += a.name;
    }
    const std::string lower = lowercase_for_search(text);
    for (const auto& w : words)
        if (lower.find(w) == std::string::npos) return false;
    return true;
}

std::string instructions_snippet(const api::Asset& asset, const std::optional<std::string>& query) {
    const std::string plain = plain_instructions(asset);
    std::string collapsed;
    for (auto w : split_words(plain)) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += w;
    }
    const std::u32string chars = decode(collapsed);
    const std::string lower = lowercase_for_search(collapsed);

    std::size_t start = 0;
    for (const auto& w : search_words(query.value_or(std::string()))) {
        auto at = lower.find(w);
        if (at == std::string::npos) continue;
        // find gives a byte offset, while the cut counts characters. A match at character 100
        // gives start 40 and end at most 240; one at character 30 gives start 0.
        const std::size_t p = utf8::length(std::string_view(lower).substr(0, at));
        start = p >= kSnippetLead ? p - kSnippetLead : 0;
        break;
    }
    const std::size_t total = chars.size();
    const std::size_t end = std::min(total, start + kSnippetLength);
    std::string out;
    if (start > 0) out += kEllipsis;
    for (std::size_t k = start; k < end; ++k) utf8::append(out, chars[k]);
    if (start + kSnippetLength < total) out += kEllipsis;
    return out;
}

}  // namespace qvl::assets
