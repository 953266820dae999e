#pragma once
// Free-text search over asset listings, on the client, and the excerpt of an
// asset's instructions shown with an agent's search result.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.hpp"

namespace qvl::assets {

// Each character replaced by its simple lowercase mapping, so the result has
// as many characters as the text and positions carry over.
std::string lowercase_for_search(std::string_view text);
// The query split at Unicode White_Space, each word lowercased, in order.
std::vector<std::string> search_words(std::string_view query);
// Every word occurs in the name, website, instructions' plain text and
// attachment names; a query without words matches everything.
bool asset_matches_search(const api::Asset& asset, std::string_view query);
// At most 200 characters of the collapsed plain-text instructions, placed
// by the first query word that occurs, with "…" where text was cut off.
std::string instructions_snippet(const api::Asset& asset, const std::optional<std::string>& query);

}  // namespace qvl::assets
