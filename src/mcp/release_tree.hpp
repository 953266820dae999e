#pragma once
// Freeing a JSON tree allocates (the library moves its nodes onto a heap
// stack first), inside a destructor, where std::bad_alloc ends the process.
// The small allocations of a failure come from the program's reserve
// (platform/memory_reserve.cpp); the trees a request owns are emptied first.
#include <nlohmann/json.hpp>

namespace qvl::mcp {

// Empties a tree from its leaves up, so that no container left to free
// holds anything and freeing it allocates nothing: for the trees a request
// owns, freed when memory may be short.
template <class Json>
void release_tree(Json& v) noexcept {
    if (v.is_array()) {
        auto& items = v.template get_ref<typename Json::array_t&>();
        for (auto& item : items) release_tree(item);
        items.clear();
    } else if (v.is_object()) {
        auto& members = v.template get_ref<typename Json::object_t&>();
        for (auto& member : members) release_tree(member.second);
        members.clear();
    }
}

}  // namespace qvl::mcp
