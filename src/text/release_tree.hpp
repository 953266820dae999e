#pragma once
// Freeing a JSON tree allocates (the library moves its nodes onto a heap
// stack first), inside a destructor, where std::bad_alloc ends the process.
// A tree emptied from its leaves up first frees with no allocation at all.
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

namespace qvl {

namespace detail {

// The last child of a non-empty container.
template <class Json>
Json& last_child(Json& v) noexcept {
    if (v.is_array()) return v.template get_ref<typename Json::array_t&>().back();
    return std::prev(v.template get_ref<typename Json::object_t&>().end())->second;
}

template <class Json>
void drop_last_child(Json& v) noexcept {
    if (v.is_array()) {
        v.template get_ref<typename Json::array_t&>().pop_back();
    } else {
        auto& members = v.template get_ref<typename Json::object_t&>();
        members.erase(std::prev(members.end()));
    }
}

template <class Json>
bool nonempty_container(const Json& v) noexcept {
    return (v.is_array() || v.is_object()) && !v.empty();
}

}  // namespace detail

// Empties a tree from its leaves up, so that no container left to free holds
// anything and freeing it allocates nothing, at any depth: the way back up
// is kept in the tree itself (a container gone down from holds, in the slot
// of the child being emptied, the containers above it), so it needs neither
// recursion nor memory, and each node is visited twice. `v` is left empty
// (null, or the empty container it was).
template <class Json>
void release_tree(Json& v) noexcept {
    if (!detail::nonempty_container(v)) return;
    Json current(std::move(v));
    Json above;  // the containers above `current`, each in the last slot of the one below
    for (;;) {
        if (detail::nonempty_container(current)) {
            Json& child = detail::last_child(current);
            if (!detail::nonempty_container(child)) {
                detail::drop_last_child(current);  // a leaf: frees without allocating
                continue;
            }
            Json down(std::move(child));
            child = std::move(above);
            above = std::move(current);
            current = std::move(down);
            continue;
        }
        current = nullptr;  // empty: frees without allocating
        if (above.is_null()) return;
        current = std::move(above);
        above = std::move(detail::last_child(current));
        detail::drop_last_child(current);  // the slot held the way up, now null
    }
}

// Releases the tree when it goes, however its scope ends: for a tree built
// where memory may run out (its bad_alloc unwinding would free it).
template <class Json>
class TreeRelease {
public:
    explicit TreeRelease(Json& tree) noexcept : tree_(tree) {}
    ~TreeRelease() { release_tree(tree_); }
    TreeRelease(const TreeRelease&) = delete;
    TreeRelease& operator=(const TreeRelease&) = delete;

private:
    Json& tree_;
};

}  // namespace qvl
