#include "mcp/lease_watcher.hpp"

#include <chrono>

#include "platform/blocking_pool.hpp"

namespace qvl::mcp {

namespace {

void watch(const std::filesystem::path& dir, const CancelToken& stop) {
    while (!stop.wait_for(std::chrono::seconds(30))) {
        (void)dir;
    }
}

}  // namespace

LeaseWatcher::LeaseWatcher(std::filesystem::path config_dir) {
    (void)rt::spawn_blocking([dir = std::move(config_dir), stop = stop_] { watch(dir, stop); });
}

}  // namespace qvl::mcp
