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
// when no thread is free and none can be started. The window's start: a
// request that finds no thread waits in the window for one.
void start_on_pool(rt::Task& task);

// Starts, serves stdin/stdout until the client closes stdin (or stops
// reading stdout), and stops: every request still running or waiting is
// cancelled before it returns. The session takes a thread of its own for
// requests before it says it is ready (beside the caller's, which reads), so
// a request always has a thread to wait for: "Cannot start a thread: {}"
// when none can be had. `watch` (on stdout, run by a thread of the
// caller's that has nothing else to do) ends the session at once when
// stdout's reader leaves, whatever the reader is reading or parsing; the
// session ends it as it ends.
// Throws CliError: the configuration directory, a bad --profile (usage),
// "MCP initialization failed: {}" when the input ends before the handshake,
// "MCP server error: {}" when serving fails.
void run_mcp_server(const std::optional<std::string>& profile, const McpOptions& options,
                    platform::OutputWatch& watch);

}  // namespace qvl::mcp
