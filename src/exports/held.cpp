/*
 * Keeps one process-wide list of written export files under a mutex; settling merely empties it,
 * while removal unlinks the files first, so whichever runs second finds nothing left to do.
 */
#include "exports/held.hpp"

#include <mutex>
#include <vector>

#include "exports/files.hpp"

namespace qvl::exports {

namespace {

std::mutex g_mutex;
std::vector<std::filesystem::path> g_held;

}  // namespace

void hold_until_settled(const std::filesystem::path& file) {
    try {
        const std::lock_guard lock(g_mutex);
        g_held.push_back(file);
    } catch (...) {
        // The lock is already released here.
        remove_export_file(file);
        throw;
    }
}

void settle_held_exports() noexcept {
    const std::lock_guard lock(g_mutex);
    g_held.clear();
}

void remove_held_exports() noexcept {
    const std::lock_guard lock(g_mutex);
    for (const auto& file : g_held) remove_export_file(file);
    g_held.clear();
}

}  // namespace qvl::exports
