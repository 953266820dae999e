// The MCP server's input: bytes read line by line as from stdin, each line
// handled by the protocol server with every tool switched on, in a
// configuration directory where nobody is signed in (no call reaches the
// network); lines past 2048 bytes are refused. Every answer must be one
// line of JSON.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "fsx/line_reader.hpp"
#include "mcp/protocol.hpp"
#include "support.hpp"

using namespace qvl;

namespace {

bool check_answer(std::string_view line) {
    if (line.find('\n') != std::string_view::npos) std::abort();
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object() || v.value("jsonrpc", "") != "2.0") std::abort();
    return true;
}

std::shared_ptr<const mcp::McpServer> server_state() {
    static const auto state = [] {
        ::unsetenv("QVL_TOKEN");
        ::unsetenv("QVL_PROFILE");
        ::unsetenv("QVL_SESSION");
        auto dir = fuzz::scratch_dir() / "mcp";
        std::filesystem::create_directories(dir / "attach");
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        mcp::McpOptions options;
        options.allowReveal = true;
        options.allowWrite = true;
        options.exportDir = dir / "exports";
        options.attachRoot = dir / "attach";
        return std::make_shared<const mcp::McpServer>(dir / "config", std::nullopt, options);
    }();
    return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("mcp-input", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    ::lseek(fd, 0, SEEK_SET);

    mcp::ProtocolServer server(server_state(),
                               mcp::Transport{check_answer, [](mcp::RequestTask task) { task.perform(); }, {}});
    // A short limit, so that refused lines and what follows them are reached too.
    fsx::LineReader reader(fd, 2048);
    try {
        for (;;) {
            const fsx::LineReader::Next next = reader.next();
            if (next.status == fsx::LineReader::Status::End) break;
            if (next.status == fsx::LineReader::Status::TooLong) {
                server.refuse_long_line(next.line);
            } else if (next.status == fsx::LineReader::Status::NoMemory) {
                server.refuse_line_without_memory(next.line);
            } else {
                server.handle_line(next.line);
            }
        }
    } catch (const CliError&) {
        std::abort();  // a memory file never fails to read
    }
    return 0;
}
