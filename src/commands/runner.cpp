#include "commands/runner.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <unistd.h>

#include "commands/access.hpp"
#include "commands/assets.hpp"
#include "commands/attachment.hpp"
#include "commands/create.hpp"
#include "commands/doctor.hpp"
#include "commands/edit.hpp"
#include "commands/lock.hpp"
#include "commands/login.hpp"
#include "commands/mcp.hpp"
#include "commands/run.hpp"
#include "commands/runbook.hpp"
#include "commands/secret.hpp"
#include "commands/status.hpp"
#include "commands/unlock.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "exports/wipe.hpp"
#include "platform/output_watch.hpp"
#include "platform/platform.hpp"
#include "text/output.hpp"
#include "commands/runtime.hpp"

#include <asio/this_coro.hpp>

namespace qvl {

namespace {

// In the order of the alternatives of Command.
constexpr std::array<std::string_view, 18> kCommandNames = {
    "login", "logout", "status", "doctor", "run",  "verify", "runbook", "unlock", "lock",
    "teams", "list",   "show",   "secret", "attachment", "create", "edit", "access", "mcp",
};
static_assert(kCommandNames.size() == std::variant_size_v<Command>);

// What every command body receives besides its own arguments.
struct CommandContext {
    std::string_view command;            // the subcommand's name
    std::optional<std::string> profile;  // --profile
    bool json = false;                   // --json
    asio::any_io_executor executor;      // the runtime's, whose worker resumes the runner
};

// Wipes exports of leases that ended, before the command starts. A failure
// to find the configuration directory is dropped here (the command meets it
// again through load_session), and nothing is created.
void reconcile_leftover_exports() {
    std::filesystem::path dir;
    try {
        dir = config_dir();
    } catch (const CliError&) {
        return;
    }
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return;
    exports::reconcile_exports(dir);
}

void run_body(const cli::Login& args, const CommandContext& ctx) { run_login_command(args, ctx.profile, ctx.json); }

void run_body(const cli::Logout&, const CommandContext& ctx) { run_logout_command(ctx.profile, ctx.json); }

void run_body(const cli::Status&, const CommandContext& ctx) { run_status_command(ctx.profile, ctx.json); }

void run_body(const cli::Doctor& args, const CommandContext& ctx) { run_doctor_command(args, ctx.profile, ctx.json); }

void run_body(const cli::Lock&, const CommandContext& ctx) { run_lock_command(ctx.profile, ctx.json); }

void run_body(const cli::RunArgs& args, const CommandContext& ctx) { run_run_command(args, ctx.profile, ctx.json); }

void run_body(const cli::Runbook& args, const CommandContext& ctx) { print_runbook(args.output, ctx.json); }

void run_body(const cli::UnlockArgs& args, const CommandContext& ctx) { cli::run_unlock(args, ctx.profile, ctx.json); }

void run_body(const cli::Teams&, const CommandContext& ctx) { run_teams_command(ctx.profile, ctx.json); }

void run_body(const cli::List& args, const CommandContext& ctx) { run_list_command(args, ctx.profile, ctx.json); }

void run_body(const cli::Show& args, const CommandContext& ctx) { run_show_command(args, ctx.profile, ctx.json); }

// stdout's reader is watched by a runtime worker, which has nothing else to
// do while the server runs on the pool: no thread of its own, so a thread
// limit that leaves none to spare still sees a client leave at once. The
// watch starts once the server has its thread and is ended before that
// thread's task returns, so the worker is free again to resume the runner.
void run_body(const cli::McpArgs& args, const CommandContext& ctx) {
    auto watch = std::make_shared<platform::OutputWatch>(platform::session_streams().output);
    struct End {
        platform::OutputWatch& watch;
        ~End() { watch.end(); }
    } end{*watch};
    asio::post(ctx.executor, [watch] { watch->run(); });
    run_mcp_command(args, ctx.profile, *watch);
}

void run_body(const cli::Secret& args, const CommandContext& ctx) { run_secret_command(args, ctx.profile, ctx.json); }

void run_body(const cli::AttachmentCommand& args, const CommandContext& ctx) {
    run_attachment_command(args, ctx.profile, ctx.json);
}

void run_body(const cli::CreateArgs& args, const CommandContext& ctx) {
    run_create_command(args, ctx.profile, ctx.json);
}

void run_body(const cli::EditArgs& args, const CommandContext& ctx) { run_edit_command(args, ctx.profile, ctx.json); }

void run_body(const cli::AccessCommand& args, const CommandContext& ctx) {
    run_access_command(args, ctx.profile, ctx.json);
}

void run_body(const cli::Verify& args, const CommandContext& ctx) { run_verify_command(args, ctx.profile, ctx.json); }

}  // namespace

std::string_view command_name(const Command& command) { return kCommandNames[command.index()]; }

asio::awaitable<void> run_command(Cli cli) {
    // Awaited apart: g++ 12 mishandles a co_await inside a braced initializer.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const CommandContext ctx{command_name(cli.command), cli.profile, cli.json, executor};
    co_await rt::blocking([&] {
        // mcp reconciles by itself once it has announced that it is ready.
        if (!std::holds_alternative<cli::McpArgs>(cli.command)) reconcile_leftover_exports();
        std::visit([&](const auto& args) { run_body(args, ctx); }, cli.command);
        // Marked here, on the pool, before the hand-back to the runtime
        // allocates: a shortage from now on cannot fail the command.
        mark_result_delivered();
    });
}

}  // namespace qvl
