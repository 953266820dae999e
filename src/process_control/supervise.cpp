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
#include <new>
#include <string_view>

#include "platform/blocking_pool.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/signals.hpp"
#include "platform/wakeup.hpp"

namespace qvl::process_control {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAccessEnded = "Credential access expired or was revoked; the program was stopped.";
// A request cancelled at a round's end stops within this long, or is lost.
constexpr milliseconds kAbandonGrace(2000);

// A round that failed for lack of memory: no word of the service at all.
CliError watch_out_of_memory_error() {
    return CliError::out_of_memory("confirming credential access")
        .with_hint("The program was stopped; run it again once the system has memory to spare.");
}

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

int interrupt_signal(const CancelToken& interrupt) { return platform::interrupt_told_as(interrupt.signal()); }

void merge_lease_watch(LeaseWatch& into, const LeaseWatch& from) {
    const std::size_t n = std::min(from.leases.size(), from.expiries.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (std::find(into.leases.begin(), into.leases.end(), from.leases[i]) != into.leases.end()) continue;
        into.leases.push_back(from.leases[i]);
        into.expiries.push_back(from.expiries[i]);
    }
}

void check_leases_locally(const LeaseWatch& watch) {
    if (!leases_locally_live(watch)) throw ended_while_running().error;
}

std::optional<CliError> watch_credential_leases(const LeaseWatch& watch, const SupervisionTiming& timing,
                                                const CancelToken& stop, const LeaseRound& round) {
    const long long shown = std::chrono::ceil<std::chrono::seconds>(timing.unconfirmed).count();
    auto confirmed = Clock::now();
    // The last round failed for lack of memory: the service said nothing.
    bool shortage = false;
    auto unconfirmed = [&] { return shortage ? watch_out_of_memory_error() : server_unconfirmed_error(shown); };
    for (;;) {
        const auto limit_at = confirmed + timing.unconfirmed;
        if (Clock::now() + timing.pause >= limit_at) {
            if (stop.wait_for(time_left(limit_at))) return std::nullopt;
            return unconfirmed();
        }
        if (stop.wait_for(timing.pause)) return std::nullopt;
        const auto cycle_end = std::min(Clock::now() + timing.cycle, limit_at);
        LeaseCheck check = LeaseFailed{CliError::general("")};
        try {
            check = round(time_left(cycle_end));
        } catch (const CliError& e) {
            if (stop.cancelled()) return std::nullopt;
            // Any other failure leaves the cycle unconfirmed.
            check = LeaseFailed{e};
        } catch (const std::bad_alloc&) {
            if (stop.cancelled()) return std::nullopt;
            check = LeaseFailed{watch_out_of_memory_error()};
        }
        if (stop.cancelled()) return std::nullopt;
        if (const auto* failed = std::get_if<LeaseFailed>(&check)) shortage = failed->error.for_lack_of_memory();
        if (std::holds_alternative<LeaseEnded>(check)) {
            // An end the lease files or the clock show (lock elsewhere, expiry)
            // is the tick's to report, within a second and with its own
            // message; the message must not depend on which loop looked first.
            if (!leases_locally_live(watch)) continue;
            return locked_error(kAccessEnded);
        }
        const auto now = Clock::now();
        if (now >= limit_at) return unconfirmed();
        if (std::holds_alternative<LeaseLive>(check)) {
            confirmed = now;
            shortage = false;
        }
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

// The askers: one thread per watched lease, each asking the service about
// its lease once a round, on the round's token.
struct LeaseWatcher::Askers {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t round = 0;
    bool quit = false;
    bool woken = false;  // the watch's stop
    bool ended = false;  // an answer said the lease is over
    bool shortage = false;  // an asker ran out of memory this round
    CancelToken token;
    std::vector<std::optional<LeaseCheck>> answers;
    std::size_t asking = 0;

    void end() {
        CancelToken current;
        {
            std::lock_guard lock(m);
            quit = true;
            current = token;
        }
        current.cancel();
        cv.notify_all();
    }

    // One lease's thread, for as long as the watch runs.
    static void ask(const std::shared_ptr<Askers>& s, const api::ApiClient& client, const LeaseRef& lease,
                    std::size_t i) {
        std::uint64_t seen = 0;
        for (;;) {
            CancelToken token;
            {
                std::unique_lock lock(s->m);
                s->cv.wait(lock, [&] { return s->quit || s->round != seen; });
                if (s->quit) return;
                seen = s->round;
                token = s->token;
            }
            std::optional<LeaseCheck> answer;
            bool shortage = false;
            try {
                answer = ask_lease_status(lease.kind, lease.leaseId, client, token);
            } catch (const std::bad_alloc&) {
                // Without memory there is no answer; the round is told so.
                shortage = true;
            } catch (...) {
                // No answer; the round counts it lost.
            }
            {
                std::lock_guard lock(s->m);
                if (s->round != seen) continue;
                if (answer && std::holds_alternative<LeaseEnded>(*answer)) s->ended = true;
                s->shortage = s->shortage || shortage;
                s->answers[i] = std::move(answer);
                --s->asking;
            }
            s->cv.notify_all();
        }
    }

    // Every lease asked at once; what the answers say together, once all
    // are in, one says the lease is over, or `limit` passed (what is still
    // asked is then abandoned).
    LeaseCheck ask_all(const LeaseWatch& watch, const CancelToken& stop, milliseconds limit) {
        if (!leases_locally_live(watch)) return ended_while_running();
        CancelToken round_token;
        {
            std::lock_guard lock(m);
            // An asker still stuck in the last round cannot be asked again.
            if (asking > 0) return LeaseFailed{lost_check_error()};
            ++round;
            token = round_token;
            answers.assign(answers.size(), std::nullopt);
            asking = answers.size();
            ended = false;
            shortage = false;
        }
        cv.notify_all();
        // The token's callback takes the lock; nothing here asks the token
        // anything while holding it.
        CancelCallback on_stop(stop, [this] {
            {
                std::lock_guard lock(m);
                woken = true;
            }
            cv.notify_all();
        });
        const auto deadline = Clock::now() + limit;
        {
            std::unique_lock lock(m);
            cv.wait_until(lock, deadline, [&] { return asking == 0 || ended || woken; });
        }
        round_token.cancel();
        std::vector<std::optional<LeaseCheck>> got;
        bool short_of_memory = false;
        {
            // A cancelled request ends at once.
            std::unique_lock lock(m);
            cv.wait_for(lock, kAbandonGrace, [&] { return asking == 0; });
            got = answers;
            short_of_memory = shortage;
        }
        LeaseCheck verdict = lease_round_verdict(watch, std::move(got));
        // An answer lost for lack of memory is no lost request.
        if (short_of_memory && std::holds_alternative<LeaseFailed>(verdict))
            return LeaseFailed{watch_out_of_memory_error()};
        return verdict;
    }
};

struct LeaseWatcher::State {
    platform::Wakeup wake;
    CancelToken stop;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool shortage = false;  // the loop ran out of memory
    std::optional<CliError> verdict;
};

LeaseWatcher::LeaseWatcher(const api::ApiClient& client, const LeaseWatch& watch, const SupervisionTiming& timing)
    : s_(std::make_shared<State>()) {
    auto askers = std::make_shared<Askers>();
    askers->answers.resize(watch.leases.size());
    try {
        for (std::size_t i = 0; i < watch.leases.size(); ++i) {
            rt::Task task([askers, client, lease = watch.leases[i], i] { Askers::ask(askers, client, lease, i); });
            rt::blocking_pool().post_now(task);
        }
        rt::Task task([s = s_, askers, watch, timing] {
            std::optional<CliError> verdict;
            bool shortage = false;
            try {
                verdict = watch_credential_leases(watch, timing, s->stop, [&](milliseconds limit) {
                    return askers->ask_all(watch, s->stop, limit);
                });
            } catch (const CliError& e) {
                verdict = e;
            } catch (const std::bad_alloc&) {
                // Without memory the loop cannot go on; its end still counts.
                shortage = true;
            } catch (...) {
            }
            askers->end();
            {
                std::lock_guard lock(s->m);
                s->verdict = std::move(verdict);
                s->shortage = shortage;
                s->done = true;
            }
            s->cv.notify_all();
            s->wake.signal();
        });
        rt::blocking_pool().post_now(task);
    } catch (...) {
        askers->end();
        throw;
    }
}

LeaseWatcher::~LeaseWatcher() {
    s_->stop.cancel();
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [this] { return s_->done; });
}

int LeaseWatcher::fd() const { return s_->wake.fd(); }
void LeaseWatcher::wake() const noexcept { s_->wake.signal(); }
void LeaseWatcher::drain() const noexcept { s_->wake.drain(); }

std::optional<CliError> LeaseWatcher::verdict() const {
    std::lock_guard lock(s_->m);
    if (!s_->done) return std::nullopt;
    if (s_->verdict) return *s_->verdict;
    if (s_->shortage) return watch_out_of_memory_error();
    return CliError::general("Cannot confirm credential access.");
}

Supervised supervise_child(Child& child, const LeaseWatcher& watcher, const LeaseWatch& watch,
                           const platform::InterruptScope& scope, const SupervisionTiming& timing,
                           int first_source) {
    const CancelToken& interrupt = scope.token();
    // The loop's end is looked at every round, so its wake-up may be drained.
    CancelCallback on_interrupt(interrupt, [&watcher] { watcher.wake(); });

    auto next_tick = Clock::now();
    std::optional<RunOutcome> outcome;
    bool interrupted = false;
    bool keeper_told = false;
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
                    // A keeper gone is told as such: it stopped nothing.
                    keeper_told = outcome && (std::holds_alternative<Exited>(*outcome) || child.stoppable());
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
        std::array<pollfd, 2> fds{pollfd{watcher.fd(), POLLIN, 0}, pollfd{child.report_fd(), POLLIN, 0}};
        const int r = ::poll(fds.data(), fds.size(), static_cast<int>(time_left(next_tick).count()));
        if (r < 0 && errno != EINTR) outcome = CliError::general("Cannot wait for the program.");
        watcher.drain();
    }
    // A signal to the whole job (Ctrl-C, a closed terminal, `timeout`) is
    // queued to qvl before the program can die of it, so the keeper's word
    // may come first while the signal still waits for its handler: asked
    // exactly, it is the interrupt all the same. Else the program's own end
    // is the run's, and no later signal changes it (what it left behind may
    // signal the group once its tree is forgotten).
    int caught = 0;
    if (keeper_told && !interrupted) {
        caught = scope.settle();
        interrupted = caught != 0;
    }
    // What a program that ended by itself left running is its own choice; a
    // keeper that is gone can stop nothing.
    StillRunning left;
    if (child.stoppable() && (interrupted || !std::holds_alternative<Exited>(*outcome)))
        left = stop_child(child, timing.stop_grace);
    if (interrupted) {
        scope.take_caught_signals();
        // Before the exec was done, no program had started.
        const int sig = interrupt.cancelled() ? interrupt_signal(interrupt) : platform::interrupt_told_as(caught);
        outcome = interrupted_error(sig, child.not_started() ? "Program launch interrupted." : "Program interrupted.");
    }
    return Supervised{std::move(*outcome), std::move(left)};
}

}  // namespace qvl::process_control
