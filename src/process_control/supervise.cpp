#include "process_control/supervise.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "platform/blocking_pool.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/wakeup.hpp"

namespace qvl::process_control {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAccessEnded = "Credential access expired or was revoked; the program was stopped.";

}  // namespace

SupervisionTiming supervision_timing() {
    SupervisionTiming t;
    const auto v = platform::env("QVL_TEST_RUN_TIMING");
    if (!v) return t;
    std::array<milliseconds*, 3> fields = {&t.pause, &t.cycle, &t.unconfirmed};
    std::string_view rest(*v);
    for (auto* field : fields) {
        const auto comma = rest.find(',');
        const std::string_view part = rest.substr(0, comma);
        long long ms = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), ms);
        if (ec == std::errc() && end == part.data() + part.size() && ms > 0 && milliseconds(ms) < *field)
            *field = milliseconds(ms);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return t;
}

CliError server_unconfirmed_error(long long seconds) {
    return CliError(ErrorKind::Locked, "locked",
                    "The server has not confirmed credential access for " + std::to_string(seconds) +
                        " seconds; the program was stopped.")
        .with_hint("Check the connection to the server, then run the program again.");
}

int interrupt_signal(const CancelToken& interrupt) {
    const int sig = interrupt.signal();
    return sig == SIGHUP || sig == SIGUSR1 || sig == SIGUSR2 || sig == SIGALRM ? sig : SIGINT;
}

void merge_lease_watch(LeaseWatch& into, const LeaseWatch& from) {
    const std::size_t n = std::min(from.leases.size(), from.expiries.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::find(into.leases.begin(), into.leases.end(), from.leases[i]) != into.leases.end()) continue;
        into.leases.push_back(from.leases[i]);
        into.expiries.push_back(from.expiries[i]);
    }
}

void check_leases_locally(const LeaseWatch& watch) {
    if (!leases_locally_live(watch)) throw locked_error("An unlock lease ended while the program was running.");
}

std::optional<CliError> watch_credential_leases(const api::ApiClient& client, const LeaseWatch& watch,
                                                const SupervisionTiming& timing, const CancelToken& stop) {
    const long long shown = std::chrono::ceil<std::chrono::seconds>(timing.unconfirmed).count();
    auto confirmed = Clock::now();
    for (;;) {
        const auto limit_at = confirmed + timing.unconfirmed;
        if (Clock::now() + timing.pause >= limit_at) {
            if (stop.wait_for(time_left(limit_at))) return std::nullopt;
            return server_unconfirmed_error(shown);
        }
        if (stop.wait_for(timing.pause)) return std::nullopt;
        const auto cycle_end = std::min(Clock::now() + timing.cycle, limit_at);
        LeaseCheck check = LeaseFailed{CliError::general("")};
        try {
            check = check_leases_live(watch, client, stop, time_left(cycle_end));
        } catch (const CliError&) {
            if (stop.cancelled()) return std::nullopt;
            // Any other failure leaves the cycle unconfirmed.
        }
        if (stop.cancelled()) return std::nullopt;
        if (std::holds_alternative<LeaseEnded>(check)) {
            // An end the lease files or the clock show (lock elsewhere, expiry)
            // is the tick's to report, within a second and with its own
            // message; the message must not depend on which loop looked first.
            if (!leases_locally_live(watch)) continue;
            return locked_error(kAccessEnded);
        }
        const auto now = Clock::now();
        if (now >= limit_at) return server_unconfirmed_error(shown);
        if (std::holds_alternative<LeaseLive>(check)) confirmed = now;
    }
}

StillRunning stop_child(Child& child, milliseconds grace) {
    try {
        child.wait_for(grace);
    } catch (const CliError&) {
        // It ended all the same.
    }
    return child.stop_tree();
}

struct LeaseWatcher::State {
    platform::Wakeup wake;
    CancelToken stop;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<CliError> verdict;
};

LeaseWatcher::LeaseWatcher(const api::ApiClient& client, const LeaseWatch& watch, const SupervisionTiming& timing)
    : s_(std::make_shared<State>()) {
    rt::Task task([s = s_, client, watch, timing] {
        std::optional<CliError> verdict;
        try {
            verdict = watch_credential_leases(client, watch, timing, s->stop);
        } catch (const CliError& e) {
            verdict = e;
        } catch (...) {
            // Without memory the loop cannot go on; its end still counts.
        }
        {
            std::lock_guard lock(s->m);
            s->verdict = std::move(verdict);
            s->done = true;
        }
        s->cv.notify_all();
        s->wake.signal();
    });
    rt::blocking_pool().post_now(task);
}

LeaseWatcher::~LeaseWatcher() {
    s_->stop.cancel();
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [this] { return s_->done; });
}

int LeaseWatcher::fd() const { return s_->wake.fd(); }

std::optional<CliError> LeaseWatcher::verdict() const {
    std::lock_guard lock(s_->m);
    if (!s_->done) return std::nullopt;
    return s_->verdict ? *s_->verdict : CliError::general("Cannot confirm credential access.");
}

Supervised supervise_child(Child& child, const LeaseWatcher& watcher, const LeaseWatch& watch,
                           const CancelToken& interrupt, const SupervisionTiming& timing, int first_source) {
    platform::Wakeup wake;
    CancelCallback on_interrupt(interrupt, [&wake] { wake.signal(); });

    auto next_tick = Clock::now();
    std::optional<RunOutcome> outcome;
    bool interrupted = false;
    while (!outcome) {
        // Sources ready at once have no priority: start at a random one.
        std::uint8_t first = static_cast<std::uint8_t>(first_source);
        if (first_source < 0) platform::random_bytes(&first, 1);
        for (int i = 0; i < 4 && !outcome; ++i) {
            switch ((first + i) % 4) {
                case 0:
                    try {
                        if (auto code = child.try_wait()) outcome = Exited{*code};
                    } catch (const CliError& e) {
                        outcome = e;
                    }
                    break;
                case 1:
                    // Its message waits for what the keeper knows once the
                    // tree is stopped.
                    if (interrupt.cancelled()) {
                        interrupted = true;
                        outcome = CliError::general("");
                    }
                    break;
                case 2:
                    if (auto verdict = watcher.verdict()) outcome = std::move(*verdict);
                    break;
                default:
                    if (Clock::now() >= next_tick) {
                        try {
                            check_leases_locally(watch);
                        } catch (const CliError& e) {
                            outcome = e;
                        }
                        next_tick += timing.tick;
                    }
                    break;
            }
        }
        if (outcome) break;
        std::array<pollfd, 3> fds{pollfd{wake.fd(), POLLIN, 0}, pollfd{child.report_fd(), POLLIN, 0},
                                  pollfd{watcher.fd(), POLLIN, 0}};
        const int r = ::poll(fds.data(), fds.size(), static_cast<int>(time_left(next_tick).count()));
        if (r < 0 && errno != EINTR) outcome = CliError::general("Cannot wait for the program.");
        wake.drain();
    }
    // What a program that ended by itself left running is its own choice; a
    // keeper that is gone can stop nothing.
    StillRunning left;
    if (child.stoppable() && !std::holds_alternative<Exited>(*outcome)) left = stop_child(child, timing.stop_grace);
    if (interrupted) {
        // Before the exec was done, no program had started.
        outcome = interrupted_error(interrupt_signal(interrupt),
                                    child.not_started() ? "Program launch interrupted." : "Program interrupted.");
    }
    return Supervised{std::move(*outcome), std::move(left)};
}

}  // namespace qvl::process_control
