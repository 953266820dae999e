// Process entry: parse, start the runtime, block on the command, shut the
// runtime down, report a failure once and exit with its code.
#include <execinfo.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "api/curl_memory.hpp"
#include "api/trust_store.hpp"
#include "cli/grammar.hpp"
#include "instructions/instructions.hpp"
#include "vault/crypto.hpp"
#include "text/output.hpp"
#include "commands/runner.hpp"
#include "error/memory_end.hpp"
#include "error/report.hpp"
#include "exports/held.hpp"
#include "commands/runtime.hpp"
#include "platform/files.hpp"
#include "platform/name_services.hpp"
#include "platform/platform.hpp"
#include "platform/signals.hpp"

// Asio, header-only, allocates its handlers with aligned_alloc, outside
// operator new: a refusal there is counted too, so that a std::terminate it
// leads to without an exception object is still told as memory (the link
// of qvl wraps the symbol).
extern "C" void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
extern "C" void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    return qvl::counted_allocation(__real_aligned_alloc(alignment, size));
}

namespace {

// Ends the process without joining threads: a blocking task abandoned at
// shutdown (a read of stdin) must not keep it alive.
[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

// glibc links to the unwinder (libgcc_s) on first need, an exception through
// its own frames (pthread_once) or a backtrace, and aborts the process when
// memory for that is refused: linked now, or the start fails.
void link_the_unwinder() {
    void* frame[1];
    if (::backtrace(frame, 1) < 1) throw qvl::CliError::out_of_memory("loading the unwinder");
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: glibc gives each thread that allocates an arena of
    // up to 64 MiB of address space, so a limit that stops one arena but not
    // the next thread's stack serves where a larger one cannot start. One
    // heap: address space grows with the calls in flight alone.
    ::mallopt(M_ARENA_MAX, 1);
    // Then: memory refused where nothing can unwind ends the process naming
    // memory, not with a signal.
    qvl::prepare_memory_end(false);
    // Before any disposition of our own: what a started program inherits.
    qvl::platform::note_start_dispositions();
    // Before any thread starts: every other one blocks the ending signals, so
    // this thread alone takes them.
    qvl::platform::note_main_thread();
    // Before anything is opened: a file that took the number of a closed
    // stdout or stderr would receive what is printed there.
    if (int e = qvl::platform::hold_closed_standard_descriptors(); e != 0) {
        qvl::report_error(false, qvl::CliError::general("Cannot open /dev/null in place of a closed standard stream: " +
                                                        qvl::platform::IoError(e).text()));
        finish(1);
    }
    // Before any secret is read: a core of this process, or a debugger of
    // the same user, would see tokens and plaintext.
    if (int e = qvl::platform::make_non_dumpable(); e != 0) {
        qvl::report_error(false, qvl::CliError::general("Cannot keep this process out of core dumps: " +
                                                        qvl::platform::IoError(e).text()));
        finish(1);
    }
    qvl::platform::own_writes_fail_as_errors();
    // Before the first deep call: below this, parsing the command line or a
    // thread's work overruns the stack and the process dies of a signal.
    constexpr std::size_t kStackNeeded = std::size_t(64) << 10;
    if (auto limit = qvl::platform::stack_limit_below(kStackNeeded)) {
        qvl::report_error(false, qvl::CliError::general("Cannot start: qvl needs a stack of " +
                                                        std::to_string(kStackNeeded >> 10) +
                                                        " KiB, and the limit (ulimit -s) is " +
                                                        std::to_string(*limit >> 10) + " KiB."));
        finish(1);
    }

    qvl::ParseOutcome parsed = qvl::parse_command_line(std::vector<std::string>(argv, argv + argc));
    if (!parsed.cli) {
        qvl::write_out_raw(parsed.out);
        qvl::write_err_raw(parsed.err);
        finish(parsed.exit_code == 0 && qvl::lost_output_errno() != 0 ? 1 : parsed.exit_code);
    }
    // The server's streams are its client's: a client that goes away ends
    // the session as the end of its input does, it does not fail it, and
    // stdout carries the protocol alone, so its own failure goes to stderr
    // whatever --json says.
    const bool serves_a_client = std::holds_alternative<qvl::cli::McpArgs>(parsed.cli->command);
    const bool json = parsed.cli->json && !serves_a_client;
    if (json) qvl::prepare_memory_end(true);
    if (serves_a_client) {
        if (int e = qvl::platform::take_session_streams(); e != 0) {
            qvl::report_error(false, qvl::CliError::general("Cannot set up the session's input and output: " +
                                                            qvl::platform::IoError(e).text()));
            finish(1);
        }
    }
    // While memory is there, before any thread: what these libraries set up
    // on first use, refused memory later, would be left half made (OpenSSL's
    // default context crashes a later call) or end the process.
    qvl::rt::Runtime runtime;
    try {
        link_the_unwinder();
        // glibc's NSS and resolver set-up, which a refusal later crashes or
        // leaves with its lock held; and the home directory without HOME.
        qvl::platform::prepare_name_services();
        qvl::vault::crypto::prepare();
        qvl::api::init_curl_with_wiping_memory();
        // The trust store costs tens of milliseconds: a command loads it with
        // its first client of an https service, at its own start; a session,
        // whose calls come at any time later, loads it now.
        if (serves_a_client) qvl::api::prepare_tls();
        qvl::prepare_markdown();
        try {
            runtime.start();
        } catch (const std::system_error& e) {
            throw qvl::CliError::general("Cannot start the async runtime: " +
                                         qvl::platform::thread_start_failure(e.code().value()));
        }
    } catch (const qvl::CliError& e) {
        qvl::report_error(json, e);
        finish(1);
    } catch (const std::bad_alloc&) {
        qvl::report_error(json, qvl::CliError::out_of_memory("starting"));
        finish(1);
    }

    // A secret the command exported stays only once the command is known to
    // have succeeded.
    qvl::set_memory_end_cleanup(&qvl::exports::remove_held_exports);
    std::optional<qvl::CliError> failure;
    try {
        runtime.block_on(qvl::run_command(std::move(*parsed.cli)));
    } catch (const qvl::CliError& e) {
        failure = e;
    } catch (const std::bad_alloc&) {
        // A result already delivered stands: the command has nothing left to
        // do, and with --json stdout can carry no other document.
        if (!qvl::result_delivered()) {
            // What the command's steps left to say (a lease that stays valid)
            // did not reach here: told before the shortage.
            qvl::tell_last_words();
            failure = qvl::CliError::out_of_memory("the command");
        }
    } catch (const std::exception& e) {
        // Only CliError should reach here; anything else is still a failure.
        failure = qvl::CliError::general(e.what());
    }
    runtime.shutdown(std::chrono::seconds(1));

    // Output that went nowhere (a closed stdout, a full disk) makes a finished
    // command a failed one: scripts must not take lost output for a result.
    // stderr's losses and a reader that left (a broken pipe) do not count.
    if (!failure && !serves_a_client && qvl::lost_output_errno() != 0)
        failure = qvl::CliError::from_io_errno(qvl::lost_output_errno());
    if (!failure) {
        qvl::exports::settle_held_exports();
        finish(0);
    }
    qvl::exports::remove_held_exports();
    // With --json stdout carries one document: after the command's own, the
    // exit code alone tells the failure.
    if (!failure->reported && !(json && qvl::json_document_begun())) qvl::report_error(json, *failure);
    finish(failure->exit_code());
}
