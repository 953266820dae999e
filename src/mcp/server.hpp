#pragma once
// The state of one run of `qvl mcp`, and the server's whole life.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/blocking_pool.hpp"
#include "platform/output_watch.hpp"

namespace qvl::mcp {

// The command line's switches and paths (`qvl mcp` options).
struct McpOptions {
    bool allowWrite = false;
    bool allowReveal = false;
    std::optional<std::filesystem::path> exportDir;
    std::optional<std::filesystem::path> attachRoot;
};

// Built once at start and shared by every request task; nothing but
// exportDirLock changes afterwards, so readers take no lock.
struct McpServer {
    std::filesystem::path configDir;
    std::optional<std::string> profile;  // --profile as given; each call's session override
    std::optional<std::filesystem::path> exportDir;
    std::optional<std::filesystem::path> attachRoot;
    bool allowWrite = false;
    bool allowReveal = false;
    // Serialises the preparation of export directories within this process;
    // other processes are kept apart by the lease gate, not by this.
    mutable std::mutex exportDirLock;

    McpServer(std::filesystem::path dir, std::optional<std::string> profile_name, const McpOptions& options)
        : configDir(std::move(dir)),
          profile(std::move(profile_name)),
          exportDir(options.exportDir),
          attachRoot(options.attachRoot),
          allowWrite(options.allowWrite),
          allowReveal(options.allowReveal) {}
};

// The requests that may run or wait for their answer's write at once; past
// that the requests read wait for a slot in a bounded backlog (window.hpp).
inline constexpr std::size_t kMaxRequestsInFlight = 64;

// Hands a task to a thread of the blocking pool at once; throws CliError
// when no thread is free and none can be started.
void start_on_pool(rt::Task& task);

// Runs a request task through `start`, or in the calling thread when `start`
// throws CliError (no thread could be started): every request is answered,
// none waits behind the reader or the lease watcher, which hold their
// threads for the whole session. `start` takes the task only when it does
// not throw. It is a parameter so tests can make it fail.
void spawn_request(rt::Task task, void (*start)(rt::Task&) = &start_on_pool);

// Starts, serves stdin/stdout until the client closes stdin (or stops
// reading stdout), and stops: every request still running or waiting is
// cancelled before it returns. `watch` (on stdout, run by a thread of the
// caller's that has nothing else to do) ends the session at once when
// stdout's reader leaves, whatever the reader is reading or parsing; the
// session ends it as it ends.
// Throws CliError: the configuration directory, a bad --profile (usage),
// "MCP initialization failed: {}" when the input ends before the handshake,
// "MCP server error: {}" when serving fails.
void run_mcp_server(const std::optional<std::string>& profile, const McpOptions& options,
                    platform::OutputWatch& watch);

}  // namespace qvl::mcp
