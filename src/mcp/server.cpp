#include "mcp/server.hpp"

#include <exception>
#include <memory>
#include <string>
#include <unistd.h>

#include "api/client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "exports/wipe.hpp"
#include "fsx/line_reader.hpp"
#include "mcp/lease_watcher.hpp"
#include "mcp/protocol.hpp"
#include "platform/blocking_pool.hpp"
#include "text/output.hpp"

namespace qvl::mcp {

namespace {

const char* enabled(bool on) { return on ? "enabled" : "disabled"; }

// The line and its line feed under one hold of the stdout lock, so that the
// answers of concurrent requests never interleave.
bool write_stdout_line(std::string_view line) {
    std::lock_guard lock(stdout_lock());
    return write_out_raw(line) && write_out_raw("\n");
}

}  // namespace

void start_on_pool(rt::Task task) { (void)rt::spawn_blocking(std::move(task)); }

void spawn_request(rt::Task task, void (*start)(rt::Task)) {
    auto held = std::make_shared<rt::Task>(std::move(task));
    try {
        start([held] { (*held)(); });
    } catch (const CliError&) {
        // No thread could be started: answer in the reader's own thread.
        (*held)();
    }
}

void run_mcp_server(const std::optional<std::string>& profile, const McpOptions& options) {
    std::filesystem::path dir = config_dir();
    if (profile) validate_profile_name(*profile);
    // Written directly: it holds no outside text, and stdout belongs to the protocol.
    (void)write_err_raw(std::string("qvl mcp ") + api::kCliVersion + " ready (reveal " + enabled(options.allowReveal) +
                        ", write " + enabled(options.allowWrite) + ")\n");
    (void)exports::reconcile_exports(dir);  // exports of leases that ended while nobody watched
    LeaseWatcher watcher(dir);
    auto server = std::make_shared<const McpServer>(dir, profile, options);
    // Shared with the request tasks, which may outlive this function.
    auto input = std::make_shared<fsx::LineReader>(STDIN_FILENO, kMaxLineBytes);
    auto write_line = [input](std::string_view line) {
        if (write_stdout_line(line)) return true;
        input->stop();  // the client is gone: end as at the end of input
        return false;
    };
    ProtocolServer protocol(server, Transport{write_line, [](rt::Task task) { spawn_request(std::move(task)); }});

    std::string end = "the input ended before the client initialized";
    try {
        for (;;) {
            const fsx::LineReader::Next next = input->next();
            if (next.status == fsx::LineReader::Status::End) break;
            if (next.status == fsx::LineReader::Status::TooLong) {
                protocol.refuse_long_line();
            } else {
                protocol.handle_line(next.line);
            }
            wipe_stack_and_registers();  // the line may have carried a secret
        }
        if (protocol.output_lost()) end = "cannot write the output";
    } catch (const CliError& e) {
        end = "cannot read the input: " + e.message;  // the transport failed: the service has ended
    } catch (const std::exception& e) {
        throw CliError::general(std::string("MCP server error: ") + e.what());
    }
    if (!protocol.initialized()) throw CliError::general("MCP initialization failed: " + end);
    watcher.abort();
}

}  // namespace qvl::mcp
