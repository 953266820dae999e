// Client-side search over listings and the instructions excerpt.
#include <gtest/gtest.h>

#include "assets/search.hpp"

namespace qvl::assets {
namespace {

api::Asset asset(std::string name, std::optional<std::string> website = std::nullopt,
                 std::optional<std::string> instructions = std::nullopt, std::vector<std::string> attachments = {}) {
    api::Asset a;
    a.id = "a1";
    a.name = std::move(name);
    a.website = std::move(website);
    a.instructions = std::move(instructions);
    for (auto& n : attachments) a.attachments.push_back({std::move(n), "", 1});
    return a;
}

TEST(AssetSearch, LowercaseKeepsCharacterCount) {
    // Simple mappings only: İ becomes i, Σ always σ, K (Kelvin) k.
    EXPECT_EQ(lowercase_for_search("AbC \xC4\xB0 \xCE\xA3\xCE\xA3 \xE2\x84\xAA \xC3\x89"), "abc i \xCF\x83\xCF\x83 k \xC3\xA9");
    EXPECT_EQ(search_words("  Foo\xE2\x80\x83" "BAR\n\xC2\xA0" "baz\xE3\x80\x80"),
              (std::vector<std::string>{"foo", "bar", "baz"}));
    EXPECT_TRUE(search_words(" \t\n\xC2\x85\xE2\x80\xA8").empty());
}

TEST(AssetSearch, FieldsThatMatch) {
    const api::Asset full = asset("Prod Database", "https://db.example", "<p>Rotate the <b>ROOT</b> key</p>",
                                  {"backup.tar", "\xC3\x9C" "bersicht.pdf"});
    struct Case {
        const char* query;
        bool match;
    };
    const std::vector<Case> cases = {
        {"", true},
        {" \t\n ", true},
        {"DATABASE", true},          // name, any case
        {"db.EXAMPLE", true},        // website
        {"root key", true},          // plain text of the instructions
        {"database backup", true},   // words from two fields
        {"\xC3\xBC" "bersicht", true},  // case folding beyond ASCII
        {"<b>", false},              // markup is not text
        {"p>", false},
        {"database zzz", false},     // every word must occur
        {"examplerotate", false},    // no word spans two fields
    };
    for (const auto& c : cases) EXPECT_EQ(asset_matches_search(full, c.query), c.match) << c.query;
    // The website of an asset without one contributes nothing.
    EXPECT_FALSE(asset_matches_search(asset("Name"), "https"));
    EXPECT_TRUE(asset_matches_search(asset("\xCE\xA3\xCE\xA5\xCE\xA3"), "\xCF\x83\xCF\x85\xCF\x83"));
}

// Instructions whose plain text is the given characters.
api::Asset with_text(const std::string& text) { return asset("n", std::nullopt, "<p>" + text + "</p>"); }

std::string chars(char c, std::size_t n) { return std::string(n, c); }

TEST(AssetSnippet, WindowPlacement) {
    EXPECT_EQ(instructions_snippet(asset("n"), std::string("x")), "");
    EXPECT_EQ(instructions_snippet(with_text("  short   text\there "), std::nullopt), "short text here");

    // 500 characters: a hit at 100 gives characters 40 to 239.
    std::string text = chars('a', 100) + "HIT" + chars('b', 397);
    std::string got = instructions_snippet(with_text(text), std::string("hit"));
    EXPECT_EQ(got, "\u2026" + text.substr(40, 200) + "\u2026");
    // A hit at 450 gives characters 390 to 499 with no trailing mark.
    text = chars('a', 450) + "hit" + chars('b', 47);
    EXPECT_EQ(instructions_snippet(with_text(text), std::string("HIT")), "\u2026" + text.substr(390));
    // No hit: from the start.
    EXPECT_EQ(instructions_snippet(with_text(text), std::string("zzz")), text.substr(0, 200) + "\u2026");
    // A hit before 60 in a text of at most 200 characters: everything.
    text = chars('a', 30) + "hit" + chars('b', 167);
    EXPECT_EQ(instructions_snippet(with_text(text), std::string("hit")), text);
}

TEST(AssetSnippet, FirstWordThatOccursDecides) {
    const std::string text = chars('x', 100) + " backup " + chars('y', 100) + " restore " + chars('z', 300);
    const api::Asset a = with_text(text);
    const std::string byBackup = "\u2026" + text.substr(41, 200) + "\u2026";
    EXPECT_EQ(instructions_snippet(a, std::string("qqq backup")), byBackup);
    EXPECT_EQ(instructions_snippet(a, std::string("backup qqq")), byBackup);
    EXPECT_EQ(instructions_snippet(a, std::string("restore backup")), "\u2026" + text.substr(149, 200) + "\u2026");
}

TEST(AssetSnippet, CountsCharactersNotBytes) {
    // Three-byte and four-byte characters count one each.
    std::string text;
    for (int i = 0; i < 100; ++i) text += "\xE6\x97\xA5";  // 日
    text += "\xC3\x89tape";                                 // Étape, found by "étape"
    for (int i = 0; i < 200; ++i) text += "\xF0\x9F\x94\x91";  // 🔑
    std::string expect = "\u2026";
    for (int i = 0; i < 60; ++i) expect += "\xE6\x97\xA5";
    expect += "\xC3\x89tape";
    for (int i = 0; i < 135; ++i) expect += "\xF0\x9F\x94\x91";
    expect += "\u2026";
    EXPECT_EQ(instructions_snippet(with_text(text), std::string("\xC3\xA9TAPE")), expect);
}

}  // namespace
}  // namespace qvl::assets
