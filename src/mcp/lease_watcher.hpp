#pragma once
// The MCP server's background task that keeps decrypted exports from
// outliving their leases: it wipes exports whose lease ended locally at
// every pass and, at most every 30 seconds, asks the service about each
// lease that still owns exports. It never waits for a lock held elsewhere.
#include <filesystem>

#include "platform/cancel.hpp"

namespace qvl::mcp {

class LeaseWatcher {
public:
    // Starts the task with its own copy of the configuration directory.
    explicit LeaseWatcher(std::filesystem::path config_dir);
    // Does not abort: after a failed start the task ends with the process.
    ~LeaseWatcher() = default;
    LeaseWatcher(const LeaseWatcher&) = delete;
    LeaseWatcher& operator=(const LeaseWatcher&) = delete;

    // Ends the task at its next wait (a pause or a status request); file work
    // under way runs to its end.
    void abort() { stop_.cancel(); }

private:
    CancelToken stop_;
};

}  // namespace qvl::mcp
