#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "freed_block_check.hpp"
#include "platform/secure.hpp"

namespace qvl {
namespace {

using test::FreedBlockCheck;

// Long enough to outgrow any small-string buffer; each piece of it is distinct.
constexpr std::string_view kMarker = "mk0-secret-1234abcd-5678efgh-9999";

TEST(SecretString, ReleasedMemoryHoldsNoPieceOfTheText) {
    // Pieces at the start, in the bytes 8 to 14 a small-string buffer keeps,
    // and at the end.
    FreedBlockCheck check({kMarker.substr(0, 7), kMarker.substr(8, 7), kMarker.substr(kMarker.size() - 7)});
    {
        // Grown one character at a time past any inline capacity, inside an
        // object on the heap, so the object's own bytes are searched too.
        auto grown = std::make_unique<SecretString>();
        for (char c : kMarker) grown->push_back(c);
        auto copy = std::make_unique<SecretString>(*grown);
        auto moved = std::make_unique<SecretString>(std::move(*copy));
        auto assigned = std::make_unique<SecretString>("x");
        *assigned = *moved;
        assigned->resize(9);
        assigned->pop_back();
        EXPECT_EQ(assigned->view(), kMarker.substr(0, 8));
        EXPECT_EQ(moved->view(), kMarker);
        EXPECT_EQ(std::string_view(grown->c_str()), kMarker);
        auto shortText = std::make_unique<SecretString>(kMarker.substr(8, 7));
        shortText->clear();
        EXPECT_TRUE(shortText->empty());
        EXPECT_STREQ(shortText->c_str(), "");
    }
    EXPECT_EQ(check.hits(), std::vector<std::string>{});
}

TEST(SecretString, CheckSeesAPlainStringLeftBehind) {
    // The check itself: a std::string frees its text unwiped.
    std::vector<std::string> hits;
    {
        FreedBlockCheck check({kMarker.substr(8, 7)});
        auto plain = std::make_unique<std::string>();
        for (char c : kMarker) plain->push_back(c);
        plain.reset();
        hits = check.hits();
    }
    EXPECT_FALSE(hits.empty());
}

}  // namespace
}  // namespace qvl
