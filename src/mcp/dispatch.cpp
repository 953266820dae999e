#include "mcp/dispatch.hpp"

#include <exception>
#include <new>
#include <string>

#include "mcp/catalogue.hpp"
#include "text/output.hpp"

namespace qvl::mcp {

namespace {

bool raw_session_reason(const CliError& e) {
    if (!e.details || !e.details->is_object()) return false;
    auto it = e.details->find("reason");
    return it != e.details->end() && it->is_string() && it->get_ref<const std::string&>() == "raw_session_unavailable";
}

std::string plus(const std::string& message, std::string_view text) { return message + " " + std::string(text); }

// The failure line is the user's to read on their terminal: the tool name
// comes from the agent and the code may come from the service.
// Without memory to name them, still a line: the answer goes out either way.
void report_failure(std::string_view tool, const std::string& code) noexcept {
    try {
        print_err_line("qvl mcp: " + std::string(tool) + " failed: " + code);
    } catch (...) {
        (void)write_err_raw("qvl mcp: a tool failed: out of memory\n");
    }
}

}  // namespace

namespace {

template <class Json>
void append_text(SecretString& out, const Json& v) {
    using Serializer = nlohmann::detail::serializer<Json>;
    alignas(Serializer) unsigned char storage[sizeof(Serializer)];
    auto* s = new (storage) Serializer(nlohmann::detail::output_adapter<char, SecretString>(out), ' ',
                                       Json::error_handler_t::replace);
    struct Wipe {
        Serializer* s;
        unsigned char* bytes;
        ~Wipe() {
            s->~Serializer();
            secure_zero(bytes, sizeof(Serializer));
        }
    } wipe{s, storage};
    s->dump(v, false, false, 0, 0);
}

}  // namespace

SecretString dump_wiped(const json& v) {
    SecretString out;
    out.reserve(256);
    append_text(out, v);
    return out;
}

void append_wiped(SecretString& out, const json& v) { append_text(out, v); }
void append_wiped(SecretString& out, const SecureJson& v) { append_text(out, v); }

json tool_result(json structured, bool is_error) {
    const SecretString dumped = dump_wiped(structured);
    // One allocation of the exact size, wiped with the answer.
    std::string text;
    text.reserve(dumped.size());
    text.append(dumped.view());
    return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})},
            {"structuredContent", std::move(structured)},
            {"isError", is_error}};
}

json tool_error_result(const CliError& e) {
    std::string code = e.code;
    std::string message = e.message;
    std::optional<std::string> hint = e.hint;
    if (e.kind.tag() == ErrorKind::Auth) {
        code = "auth_required";
        message = plus(e.message, kLoginText);
        hint = std::string(kLoginText);
    } else if (e.kind.tag() == ErrorKind::Locked) {
        code = "locked";
        if (raw_session_reason(e)) {
            message = std::string(kRawSessionText);
            hint = std::string(kRawSessionText);
        } else if (e.hint && e.hint->find(kNotRecipientHint) != std::string::npos) {
            message = plus(e.message, kKeyringUnlockText);
            hint = std::string(kKeyringUnlockText);
        } else {
            message = plus(e.message, kUnlockText);
            hint = std::string(kUnlockText);
        }
    } else if (e.code == "cli_route_denied") {
        hint = std::string(kReadOnlyTokenText);
    }
    json structured = {{"code", std::move(code)},
                       {"message", std::move(message)},
                       {"hint", hint ? json(*hint) : json(nullptr)},
                       {"details", e.details ? *e.details : json(nullptr)}};
    return tool_result(std::move(structured), true);
}

namespace {

thread_local UntoldWarnings* t_call_warnings = nullptr;

// While alive, the calling thread runs a tool call with these warnings.
class CallWarnings {
public:
    explicit CallWarnings(UntoldWarnings& untold) noexcept : previous_(t_call_warnings) { t_call_warnings = &untold; }
    ~CallWarnings() { t_call_warnings = previous_; }
    CallWarnings(const CallWarnings&) = delete;
    CallWarnings& operator=(const CallWarnings&) = delete;

private:
    UntoldWarnings* previous_;
};

// A shortage's error with the warnings left standing. Should even that need
// memory that is refused, std::bad_alloc goes on to the answer made before
// the call (with its tool's note).
CliError shortage_error(CliError e, const UntoldWarnings& untold) {
    if (untold.any_standing()) e.message += " Tell the user: " + untold.standing_text();
    return e;
}

}  // namespace

UntoldWarnings* call_warnings() noexcept { return t_call_warnings; }

json call_tool(const McpServer& server, std::string_view name, const SecureJson* args, const CancelToken& cancel) {
    UntoldWarnings untold;
    const CallWarnings during(untold);
    const TellingOnTerminate terminate_tells(untold);
    try {
        const ToolSpec* tool = find_tool(name);
        if (!tool) throw CliError::usage("Unknown tool " + std::string(name));
        return tool_result(tool->run(server, args, cancel), false);
    } catch (const CliError& e) {
        report_failure(name, e.code);
        return tool_error_result(e.for_lack_of_memory() ? shortage_error(e, untold) : e);
    } catch (const std::exception& ex) {
        // Not a failure of the program's own kinds (memory, a JSON writer):
        // still a tool result, and the server goes on.
        const bool memory = caused_by_memory(ex);
        CliError e = memory ? CliError::out_of_memory("the tool") : CliError::general(ex.what());
        report_failure(name, e.code);
        return tool_error_result(memory ? shortage_error(std::move(e), untold) : e);
    }
}

}  // namespace qvl::mcp
