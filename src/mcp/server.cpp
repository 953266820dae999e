#include "mcp/server.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

#include "api/client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "exports/wipe.hpp"
#include "fsx/line_reader.hpp"
#include "mcp/lease_watcher.hpp"
#include "mcp/protocol.hpp"
#include "mcp/window.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "text/output.hpp"

namespace qvl::mcp {

namespace {

const char* enabled(bool on) { return on ? "enabled" : "disabled"; }

// The requests that may wait for a slot, and the bytes of their lines,
// before the reader stops reading.
constexpr std::size_t kMaxWaitingRequests = 1024;
constexpr std::size_t kMaxWaitingBytes = std::size_t(4) << 20;

// Once the input has ended or hung up, the session ends when no request has
// ended for this long: a client that reads its answers frees a slot far
// sooner.
constexpr int kDrainGraceMs = 2000;

// The line and its line feed in one write, under the stdout lock: the
// answers of concurrent requests never interleave, and a client that has the
// line has its end too, so a client that closes stdout right after reading an
// answer never makes that answer count as unwritten.
bool write_stdout_line(std::string_view line) {
    std::lock_guard lock(stdout_lock());
    return platform::write_line(platform::session_streams().output, line) == 0;
}

// Reads one line and hands it to the protocol; false at the end of input
// (and once the reader is stopped).
bool serve_line(fsx::LineReader& input, ProtocolServer& protocol) {
    const fsx::LineReader::Next next = input.next();
    switch (next.status) {
        case fsx::LineReader::Status::End: return false;
        case fsx::LineReader::Status::TooLong: protocol.refuse_long_line(next.line); break;
        case fsx::LineReader::Status::NoMemory: protocol.refuse_line_without_memory(next.line); break;
        case fsx::LineReader::Status::Line: protocol.handle_line(next.line); break;
    }
    wipe_stack_and_registers();  // the line may have carried a secret
    return true;
}

// The session, until it ends; each return is its end. Lines are read while
// the backlog has room; past that, and once the input has ended, the reader
// waits for requests to end (each end wakes it). While stdin is open a
// client that reads no answers holds the session; once it has ended or hung
// up, the session goes on while requests keep ending and ends when none has
// for kDrainGraceMs, or when every request read has ended. A stdout whose
// reader has gone, or an answer that cannot be written, stops the reader and
// ends the session at once.
void serve(fsx::LineReader& input, ProtocolServer& protocol, RequestWindow& window) {
    enum class Input { Open, HungUp, Ended };
    Input state = Input::Open;
    for (;;) {
        if (input.stopped()) return;
        if (state != Input::Ended && !window.full()) {
            if (!serve_line(input, protocol)) state = Input::Ended;
            window.drop_cancelled();  // what a cancellation named, if it waited
            continue;
        }
        if (state == Input::Ended && !window.busy()) return;
        const bool open = state == Input::Open;
        if (input.wait_for_wake(open, open ? -1 : kDrainGraceMs)) continue;  // a request ended
        if (input.stopped() || !open) return;  // stopped, or no request ended for kDrainGraceMs
        state = Input::HungUp;  // with lines maybe still unread: from now on the grace holds
    }
}

}  // namespace

void start_on_pool(rt::Task& task) { rt::blocking_pool().post_now(task); }

void run_mcp_server(const std::optional<std::string>& profile, const McpOptions& options,
                    platform::OutputWatch& watch) {
    std::filesystem::path dir = config_dir();
    if (profile) validate_profile_name(*profile);
    // Shared with the request tasks, which may outlive this function. stdout
    // is watched too: a client that leaves ends the session while it waits.
    auto input = std::make_shared<fsx::LineReader>(platform::session_streams().input, kMaxLineBytes,
                                                 platform::session_streams().output);
    auto window = std::make_shared<RequestWindow>(
        RequestWindow::Limits{kMaxRequestsInFlight, kMaxWaitingRequests, kMaxWaitingBytes}, &start_on_pool,
        [input] { input->wake(); });
    // The thread of requests that find no other, taken before anything else
    // of the session (the lease watcher's included): the reader only reads,
    // and every request, refusal and answer has a thread to wait for.
    rt::Task turns([window] { window->serve_turns(); });
    start_on_pool(turns);
    struct CloseWindow {
        RequestWindow& window;
        ~CloseWindow() { window.close(); }  // ends serve_turns, however the start goes on
    } close_window{*window};
    // Written directly: it holds no outside text, and stdout belongs to the protocol.
    (void)write_err_raw(std::string("qvl mcp ") + api::kCliVersion + " ready (reveal " + enabled(options.allowReveal) +
                        ", write " + enabled(options.allowWrite) + ")\n");
    (void)exports::reconcile_exports(dir);  // exports of leases that ended while nobody watched
    LeaseWatcher watcher(dir);
    auto server = std::make_shared<const McpServer>(dir, profile, options);
    auto output_gone = [] { return platform::output_gone(platform::session_streams().output); };
    // Once the client is gone (the protocol has cancelled every request
    // first) the session ends.
    ProtocolServer protocol(server, Transport{&write_stdout_line,
                                              [window](RequestTask task) { window->submit(std::move(task)); },
                                              output_gone, [input] { input->stop(); }});
    // However the session ends, every request still running or waiting is
    // cancelled before the runtime shuts down: no service call starts after
    // the end, reads in flight are aborted, writes already sent run to their
    // end unanswered. The lease watcher stops at its next wait.
    struct EndOfSession {
        ProtocolServer& protocol;
        RequestWindow& window;
        LeaseWatcher& watcher;
        platform::OutputWatch& watch;
        ~EndOfSession() {
            watch.end();  // its action uses the protocol
            protocol.cancel_all();
            window.close();
            watcher.abort();
        }
    } end_of_session{protocol, *window, watcher, watch};
    // A client that leaves is acted on at once, whatever the reader is doing.
    watch.on_gone([&protocol] { protocol.lose_output(); });

    std::string end = "the input ended before the client initialized";
    try {
        serve(*input, protocol, *window);
        if (input->output_gone()) protocol.lose_output();
        if (protocol.output_lost()) end = "cannot write the output";
    } catch (const CliError& e) {
        // The transport failed: the service has ended, and never as if its
        // input had (a read error, an input closed under the reader).
        if (protocol.initialized()) throw CliError::general("MCP server error: cannot read the input: " + e.message);
        end = "cannot read the input: " + e.message;
    } catch (const std::bad_alloc&) {
        throw;  // the session cannot go on: reported as a shortage of memory, exit 1
    } catch (const std::exception& e) {
        throw CliError::general(std::string("MCP server error: ") + e.what());
    }
    if (!protocol.initialized()) throw CliError::general("MCP initialization failed: " + end);
}

}  // namespace qvl::mcp
