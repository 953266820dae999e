#include "process_control/run.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "assets/listing.hpp"
#include "assets/reveal.hpp"
#include "config/gate.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "exports/credential_files.hpp"
#include "exports/files.hpp"
#include "platform/signals.hpp"
#include "process_control/bindings.hpp"
#include "process_control/child.hpp"
#include "process_control/supervise.hpp"
#include "text/output.hpp"

namespace qvl::process_control {

namespace {

namespace fs = std::filesystem;

// Killed outright, process 1 of a pid namespace takes every process of the
// namespace with it, its keeper too: none is left to delete the files.
constexpr const char* kProcessOneWarning =
    "warning: qvl is process 1 of its pid namespace: if it is killed outright, the credential files stay on disk; "
    "start it under an init (docker run --init).";

// What one run holds between its steps. However the run ends, the
// program's tree is stopped, the credential files are deleted (with a
// warning when that fails) and the keeper is let go, and only then is
// anything written: a stderr that nobody reads must not hold up the
// deletion.
struct RunState {
    Child& keeper;
    LeaseWatch watch;
    std::vector<fs::path> files;
    std::vector<CredentialVariable> variables;
    ~RunState() {
        StillRunning left;
        if (keeper.stoppable() && !keeper.ended()) left = keeper.stop_tree();
        exports::cleanup_warning_after_run(files);
        keeper.release();
        warn_still_running(left);
    }
};

CredentialVariable prepare_one(const CredentialBinding& binding, const SessionContext& session,
                               const api::ApiClient& client, RunState& state, const CancelToken& interrupt) {
    const api::Asset asset = assets::resolve_asset_reference(client, binding.asset, interrupt).asset;
    assets::check_view_access(asset, assets::MessageAudience::Terminal);
    if (!asset.hasSecret) throw CliError::general("A credential asset has no secret.");
    assets::FetchedSecret fetched = assets::fetch_secret(session, client, asset, interrupt);
    const assets::RevealedContent revealed = assets::decrypt_asset_content(asset, fetched.response, fetched.vault);
    if (!revealed.content.verified)
        throw CliError::general("Cannot run with an unverified credential; repair the asset first.");
    if (!revealed.content.content.secret) throw CliError::general("A credential asset has no secret.");
    fetched.vault.ensure_unchanged();
    const SecretString& secret = *revealed.content.content.secret;

    CredentialVariable var{binding.name, {}};
    if (binding.kind == BindingKind::Env) {
        if (secret.view().find('\0') != std::string_view::npos)
            throw CliError::usage("An environment credential contains NUL; use --file instead.");
        var.value = SecretString(secret.view());
    } else {
        if (!revealed.coveringLeaseId) throw assets::export_spans_leases_error();
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
        // The keeper hears of each file before it exists, so a qvl killed
        // at any moment leaves none behind.
        exports::ExportedFile file = exports::export_file_guarded(
            session.configDir, session.profileName, *revealed.coveringLeaseId, "credential", bytes,
            [&] { fetched.vault.ensure_unchanged(); },
            [&](const fs::path& path, bool ours) { state.keeper.note_file(path, ours); });
        state.files.push_back(file.path);
        var.value = SecretString(file.path.string());
    }
    merge_lease_watch(state.watch, fetched.vault.lease_watch());
    return var;
}

void prepare_credentials(const std::vector<CredentialBinding>& bindings, const SessionContext& session,
                         const api::ApiClient& client, RunState& state, const CancelToken& interrupt) {
    auto interrupted = [&] {
        return interrupted_error(interrupt_signal(interrupt), "Credential preparation interrupted.");
    };
    for (const auto& binding : bindings) {
        if (interrupt.cancelled()) throw interrupted();
        try {
            state.variables.push_back(prepare_one(binding, session, client, state, interrupt));
        } catch (const CliError&) {
            // A request cut short by the interrupt fails in its own way.
            if (interrupt.cancelled()) throw interrupted();
            throw;
        }
    }
    if (interrupt.cancelled()) throw interrupted();
}

// Takes the lease gate, checks the leases once more and hands the keeper the
// program; the gate is released before the program is supervised.
void launch(const RunRequest& request, const SessionContext& session, const api::ApiClient& client, RunState& state,
            const SupervisionTiming& timing, std::optional<LeaseWatcher>& watcher, const CancelToken& interrupt) {
    auto interrupted = [&] { return interrupted_error(interrupt_signal(interrupt), "Program launch interrupted."); };
    std::vector<SecretString> env = build_child_environment(request.inherit_env, state.variables);
    // No secret text stays in qvl while the program runs (the keeper wipes
    // its own copy once the program has it).
    state.variables.clear();
    if (interrupt.cancelled()) throw interrupted();
    LeaseGate gate;
    try {
        gate = acquire_lease_gate(session.configDir, session.profileName, kGateDeadline, interrupt);
    } catch (const CliError&) {
        if (interrupt.cancelled()) throw interrupted();
        throw;
    }
    if (interrupt.cancelled()) throw interrupted();
    check_leases_locally(state.watch);
    // The service's watch is running before the program starts, or the
    // program never starts. Taken after the check: under `ulimit -n` the
    // check's read may need the watch's descriptor.
    watcher.emplace(client, state.watch, timing);
    // Returns once the keeper has the program: an exec that hangs (a program
    // on a stalled mount) must not hold the gate, and so `lock`, with it.
    if (!state.keeper.start(request.command, env, interrupt)) throw interrupted();
    gate.release();
}

}  // namespace

void run_program(const RunRequest& request) {
    if (request.json)
        throw CliError::usage("qvl run does not support --json; the program owns stdout and stderr.");
    const std::vector<CredentialBinding> bindings = collect_credential_bindings(request.env, request.file);
    if (::getpid() == 1 && std::any_of(bindings.begin(), bindings.end(),
                                       [](const CredentialBinding& b) { return b.kind == BindingKind::File; }))
        print_err_line(kProcessOneWarning);
    // The keeper comes first, before anything secret is read (its memory is
    // a copy of qvl's) and before any credential file is written.
    Child keeper = Child::fork_keeper();
    const SessionContext session = load_session(request.profile);
    const api::ApiClient client = api_client_for_session(session);

    // The listeners outlive the credential files: an interrupt still on its
    // way when they go ends qvl by default, and must find nothing to delete
    // (unless the run already ended as an interrupt, which it is part of).
    // None of the ending signals (platform::ending_signals(): a closed
    // terminal, Ctrl-\, a supervisor's) may leave them behind either.
    CancelToken interrupt;
    platform::InterruptScope scope(interrupt, /*ending_signals=*/true);
    RunState state{keeper, {}, {}, {}};
    prepare_credentials(bindings, session, client, state, interrupt);
    const SupervisionTiming timing = supervision_timing();
    std::optional<LeaseWatcher> watcher;
    launch(request, session, client, state, timing, watcher, interrupt);
    Supervised run = supervise_child(keeper, *watcher, state.watch, scope, timing);
    watcher.reset();
    // Files before words: a stderr that nobody reads must not hold up the
    // deletion. The keeper deletes them if qvl ends before it is released.
    std::optional<CliError> removal;
    try {
        exports::remove_credential_files(state.files);
    } catch (const CliError& e) {
        removal = e;
    }
    keeper.release();
    warn_still_running(run.left);
    if (removal) throw std::move(*removal);
    RunOutcome& outcome = run.outcome;
    if (auto* failed = std::get_if<CliError>(&outcome)) throw std::move(*failed);
    const int code = std::get<Exited>(outcome).code;
    if (code != 0)
        throw CliError(ErrorKind::exit(code), "program_failed", "The program returned a failure status.")
            .mark_reported();
}

}  // namespace qvl::process_control
