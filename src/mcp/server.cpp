#include "mcp/server.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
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
#include "platform/files.hpp"
#include "text/output.hpp"

namespace qvl::mcp {

namespace {

const char* enabled(bool on) { return on ? "enabled" : "disabled"; }

// How long a full window may stand still after the input hung up before the
// session ends: a client that reads its answers frees a slot far sooner.
constexpr int kDrainGraceMs = 2000;

// The line and its line feed in one write, under the stdout lock: the
// answers of concurrent requests never interleave, and a client that has the
// line has its end too, so a client that closes stdout right after reading an
// answer never makes that answer count as unwritten.
bool write_stdout_line(std::string_view line) {
    std::lock_guard lock(stdout_lock());
    return platform::write_line(STDOUT_FILENO, line) == 0;
}

// The requests started and not yet ended. At the limit the reader holds
// back the next request until one ends: a client that stops reading its
// answers stops the start of its requests, so the server's threads and
// memory stay bounded, while the reader still sees notifications and the
// input's end. Each end wakes the reader's wait.
class InFlight {
public:
    InFlight(std::size_t limit, std::shared_ptr<fsx::LineReader> input) : input_(std::move(input)), limit_(limit) {}

    // Held by a request's task, released when the task goes (run or not).
    class Slot {
    public:
        explicit Slot(std::shared_ptr<InFlight> owner) : owner_(std::move(owner)) { owner_->enter(); }
        Slot(Slot&& o) noexcept = default;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() {
            if (owner_) owner_->leave();
        }

    private:
        std::shared_ptr<InFlight> owner_;
    };

    bool has_room() {
        std::lock_guard lock(m_);
        return count_ < limit_;
    }

private:
    void enter() {
        std::lock_guard lock(m_);
        ++count_;
    }
    void leave() noexcept {
        {
            std::lock_guard lock(m_);
            --count_;
        }
        input_->wake();
    }

    std::shared_ptr<fsx::LineReader> input_;
    std::mutex m_;
    std::size_t count_ = 0;
    const std::size_t limit_;
};

}  // namespace

void start_on_pool(rt::Task& task) { rt::blocking_pool().post_now(task); }

void spawn_request(rt::Task task, void (*start)(rt::Task&)) {
    try {
        start(task);
    } catch (const CliError&) {
        // No thread is free: answer in the reader's own thread.
        task();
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
    auto in_flight = std::make_shared<InFlight>(kMaxRequestsInFlight, input);
    auto start = [in_flight](rt::Task task) {
        spawn_request([slot = InFlight::Slot(in_flight), task = std::move(task)]() mutable { task(); });
    };
    rt::Task held;  // the one request read while the window was full
    bool input_over = false;  // stdin hung up while a request was held
    auto spawn = [in_flight, start, &held](rt::Task task) {
        if (in_flight->has_room()) {
            start(std::move(task));
        } else {
            held = std::move(task);
        }
    };
    auto output_gone = [input] {
        if (!platform::output_gone(STDOUT_FILENO)) return false;
        input->stop();
        return true;
    };
    ProtocolServer protocol(server, Transport{write_line, spawn, output_gone});

    std::string end = "the input ended before the client initialized";
    try {
        for (;;) {
            // A held request waits for a slot. Once the input has hung up,
            // what it still holds is served while slots keep freeing; a window
            // that stays full for kDrainGrace ends the session, dropping the
            // unread lines (a client that stopped reading frees none).
            while (held && !in_flight->has_room()) {
                if (input->wait_for_wake(!input_over, input_over ? kDrainGraceMs : -1)) continue;
                if (input_over || input->stopped()) break;
                input_over = true;
            }
            if (held) {
                if (!in_flight->has_room()) break;
                start(std::move(held));
                held = rt::Task();
            }
            const fsx::LineReader::Next next = input->next();
            if (next.status == fsx::LineReader::Status::End) break;
            if (next.status == fsx::LineReader::Status::TooLong) {
                protocol.refuse_long_line();
            } else if (next.status == fsx::LineReader::Status::NoMemory) {
                protocol.refuse_line_without_memory();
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
