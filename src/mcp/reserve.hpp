#pragma once
// Memory for the way out of an allocation that fails. Freeing a JSON tree
// allocates (the library moves its nodes onto a heap stack first), so the
// unwinding after a failed allocation allocates too, and a failure there,
// inside a destructor, ends the process. The program's operator new
// (reserve.cpp) therefore serves an allocation the system refuses while an
// exception unwinds the calling thread from a static reserve; any other
// refused allocation throws std::bad_alloc as usual.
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
