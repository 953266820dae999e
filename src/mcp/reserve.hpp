#pragma once
// Memory for failures. Freeing a JSON tree allocates (the library moves its
// nodes onto a heap stack first), inside a destructor, where std::bad_alloc
// ends the process. So the program's operator new (reserve.cpp) serves a
// small allocation that the system refuses from a static reserve while it
// has room; a larger one, or any once the reserve is taken, throws
// std::bad_alloc as usual.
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
