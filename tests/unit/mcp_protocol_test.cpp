// The MCP server's JSON-RPC handling, tool catalogue and error results, over
// a transport in memory (requests run inline).
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/protocol.hpp"
#include "platform/memory_reserve.hpp"
#include "refused_allocations.hpp"
#include "text/secure_json.hpp"

using namespace qvl;
using namespace qvl::mcp;
using nlohmann::json;

namespace {

// Runs a ProtocolServer with its output collected in a vector. The write callback captures this,
// so a Harness has to stay where it was built. The vector is declared before the server and so
// outlives it.
struct Harness {
    std::vector<std::string> out;
    std::unique_ptr<ProtocolServer> server;

    explicit Harness(bool allow_write = false, std::filesystem::path dir = "/nonexistent/qvl-test") {
        McpOptions options;
        options.allowWrite = allow_write;
        auto state = std::make_shared<const McpServer>(dir, std::nullopt, options);
        server = std::make_unique<ProtocolServer>(
            state, Transport{[this](std::string_view line) {
                                 // Returning true tells the server that the line was written;
                                 // false would mean that the output is lost, as
                                 // NothingStartsOnceTheOutputIsLost shows.
                                 out.emplace_back(line);
                                 return true;
                             },
                             [](RequestTask task) { task.perform(); },
                             {}});
    }

    // The answers to one line.
    std::vector<json> send(const std::string& line) {
        // Drops what earlier lines produced. Since tasks run inline, everything found here after
        // handle_line returns belongs to this line.
        out.clear();
        server->handle_line(line);
        std::vector<json> answers;
        for (const auto& l : out) {
            // Messages are separated by line ends, so a raw newline inside an answer would cut it
            // in two for the client.
            EXPECT_EQ(l.find('\n'), std::string::npos);
            answers.push_back(json::parse(l));
        }
        return answers;
    }

    // For lines that must give exactly one answer. With none it records the failure and returns a
    // null value, so that the test can go on without reading past the end of the list.
    json one(const std::string& line) {
        auto answers = send(line);
        EXPECT_EQ(answers.size(), 1u) << line;
        return answers.empty() ? json() : answers[0];
    }

    // The version is pasted into the JSON as it stands, so it must need no escaping. The id is
    // fixed at 1, which is the id a refusal of this request carries too.
    json initialize(const std::string& version = "2025-11-25") {
        return one(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
                   R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    }
};

// Builds the expected value to compare with code_and_id. The id defaults to null, the answer to a
// line whose id could not be read.
json error_of(int code, json id = nullptr) { return {{"code", code}, {"id", id}}; }
// Reduces an error answer to what the tables compare. The answer must hold both "error" and "id":
// indexing a const json value with a key it lacks is undefined.
json code_and_id(const json& answer) { return {{"code", answer["error"]["code"]}, {"id", answer["id"]}}; }

}  // namespace

// A handshake version the server knows is echoed; whatever else is asked for gets 2025-11-25, be
// it older (2024-10-07), later (2099-01-01) or the version without a handshake.
TEST(McpProtocol, VersionNegotiation) {
    struct Case { const char* asked; const char* answered; };
    // 2026-07-28 has no handshake: naming it would tell the client something false.
    const Case cases[] = {
        {"2026-07-28", "2025-11-25"}, {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
        {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"}, {"2024-10-07", "2025-11-25"},
        {"2099-01-01", "2025-11-25"}, {"", "2025-11-25"},
    };
    for (const auto& c : cases) {
        // A server accepts one initialize only, so each case needs its own.
        Harness h;
        json answer = h.initialize(c.asked);
        EXPECT_EQ(answer["result"]["protocolVersion"], c.answered) << c.asked;
        EXPECT_TRUE(h.server->initialized());
    }
}

TEST(McpProtocol, SelfDescription) {
    Harness h;
    json answer = h.initialize();
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    const json& r = answer["result"];
    // The fourth member is protocolVersion, which VersionNegotiation checks.
    EXPECT_EQ(r.size(), 4u);
    EXPECT_EQ(r["capabilities"], json::parse(R"({"tools": {}})"));
    EXPECT_EQ(r["serverInfo"], json::parse(R"({"name": "qvl", "title": "Quorvel", "version": "0.5.1"})"));
    const std::string instructions = r["instructions"];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(instructions.rfind("Quorvel is a business-continuity vault. Break-glass workflow: 1) search_assets", 0), 0u);
    EXPECT_NE(instructions.find("ask the user to run `qvl unlock` in their own terminal (never in this chat) and retry."),
              std::string::npos);
    // Only two passages are quoted above; the length makes a change elsewhere in the text show up
    // as well.
    EXPECT_EQ(instructions.size(), 892u);
}

// Walks one server through the states before and after the handshake. Ping is answered in both,
// tools/list needs the handshake, and neither the initialized notification nor an unreadable
// initialize counts as one.
TEST(McpProtocol, BeforeInitialize) {
    Harness h;
    EXPECT_EQ(h.one(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
              json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
    EXPECT_EQ(code_and_id(h.one(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")), error_of(-32600, 2));
    EXPECT_TRUE(h.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").empty());
    // An initialize that cannot be read leaves the server waiting for a good one.
    EXPECT_EQ(code_and_id(h.one(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})")), error_of(-32602, 3));
    EXPECT_FALSE(h.server->initialized());
    h.initialize();
    // The first initialize succeeds and the second, on the same server, is refused as an invalid
    // request.
    EXPECT_EQ(code_and_id(h.initialize()), error_of(-32600, 1));
}

// One server takes all the lines in turn, so a bad line must also leave it able to answer the
// next. Text that is not JSON gives -32700, JSON that is no valid request -32600, an unknown
// method -32601 and unusable parameters -32602. The id is repeated only if it is a string or a
// whole number: 1.5, null and an object come back as null. A batch is refused as a whole, with one
// answer.
TEST(McpProtocol, MalformedMessages) {
    Harness h;
    h.initialize();
    struct Case { const char* line; json want; };  // want: null for no answer
    const Case cases[] = {
        {"not json", error_of(-32700)},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping")", error_of(-32700)},
        {"\xff\xfe", error_of(-32700)},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", error_of(-32600)},
        {"[]", error_of(-32600)},
        {"42", error_of(-32600)},
        {R"({"id":4,"method":"ping"})", error_of(-32600, 4)},
        {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", error_of(-32600, 4)},
        {R"({"jsonrpc":"2.0","id":5})", error_of(-32600, 5)},
        {R"({"jsonrpc":"2.0","id":6,"method":7})", error_of(-32600, 6)},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", error_of(-32600)},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", error_of(-32600)},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", error_of(-32600)},
        {R"({"jsonrpc":"2.0","id":7,"method":"prompts/get","params":{"name":"x"}})", error_of(-32601, 7)},
        {R"({"jsonrpc":"2.0","id":"r","method":"resources/read","params":{"uri":"x"}})", error_of(-32601, "r")},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":[1]})", error_of(-32602, 8)},
        {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})", error_of(-32602, 9)},
        {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"lock","arguments":[]}})",
         error_of(-32602, 10)},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", nullptr},
        {R"({"jsonrpc":"2.0","method":"no/such/notification"})", nullptr},
        {R"({"jsonrpc":"2.0","id":11,"result":{}})", nullptr},
        {"   ", nullptr},
    };
    for (const auto& c : cases) {
        auto answers = h.send(c.line);
        // These lines are notifications, a response or blank. None of them is a request, so even
        // an unknown method gets no error.
        if (c.want.is_null()) {
            EXPECT_TRUE(answers.empty()) << c.line;
        } else {
            ASSERT_EQ(answers.size(), 1u) << c.line;
            EXPECT_EQ(code_and_id(answers[0]), c.want) << c.line;
            // The wording is left open here; RefusedLinesCarryTheirId compares full messages.
            EXPECT_TRUE(answers[0]["error"]["message"].is_string());
        }
    }
}

// The prompt and resource lists are answered, empty, although the server announces only tools;
// prompts/get and resources/read are unknown methods all the same.
TEST(McpProtocol, ListsAndPing) {
    Harness h;
    h.initialize();
    EXPECT_EQ(h.one(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")["result"], json::object());
    EXPECT_EQ(h.one(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})")["result"], json::parse(R"({"prompts":[]})"));
    EXPECT_EQ(h.one(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})")["result"],
              json::parse(R"({"resources":[]})"));
    EXPECT_EQ(h.one(R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})")["result"],
              json::parse(R"({"resourceTemplates":[]})"));
    json plain = h.one(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    json cursor = h.one(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"abc"}})");
    // Whole answers are compared, which is why both requests use the same id. An unknown cursor
    // changes nothing, and the list comes in one page.
    EXPECT_EQ(plain, cursor);
    EXPECT_FALSE(plain["result"].contains("nextCursor"));
}

// Fixes the published order as well as the names. The write tools come last, so the positions of
// the other ten do not depend on the write option, and the indexes used below rest on that.
TEST(McpCatalogue, ToolList) {
    const std::vector<std::string> base = {"qvl_status",     "list_teams",           "search_assets", "get_asset",
                                           "read_secret",    "export_attachment",    "request_access",
                                           "list_access_requests", "verify_dns", "lock"};
    for (bool write : {false, true}) {
        // The options are set by position and the first is allowWrite; a field put in front of it
        // would change what this test switches on.
        McpServer server("/x", std::nullopt, McpOptions{write, false, std::nullopt, std::nullopt});
        json tools = tool_list(server);
        std::vector<std::string> names;
        for (const auto& t : tools) {
            names.push_back(t["name"]);
            // The four members are name, description, inputSchema and annotations. The annotations
            // hold the three hints compared below.
            EXPECT_EQ(t.size(), 4u);
            EXPECT_EQ(t["annotations"].size(), 3u);
            EXPECT_FALSE(t["annotations"].contains("idempotentHint"));
        }
        auto want = base;
        if (write) {
            want.push_back("create_asset");
            want.push_back("update_asset");
        }
        EXPECT_EQ(names, want);
    }
    // The descriptions' lengths in characters, as published.
    const std::vector<std::size_t> lengths = {95, 53, 172, 192, 366, 220, 164, 54, 141, 87, 109, 154};
    std::size_t i = 0;
    // The specs are listed without a server, so the two write tools are among them. The table
    // needs one length for each spec, in the same order.
    for (const auto& t : tool_specs()) EXPECT_EQ(t.description.size(), lengths[i++]) << t.name;

    McpServer server("/x", std::nullopt, McpOptions{true, true, std::nullopt, std::nullopt});
    json tools = tool_list(server);
    // By position, 0 is qvl_status, 4 read_secret, 9 lock and 10 create_asset. Reading a secret is
    // not announced as read-only, and of these four only lock is marked destructive.
    EXPECT_EQ(tools[0]["annotations"],
              json::parse(R"({"readOnlyHint": true, "destructiveHint": false, "openWorldHint": false})"));
    EXPECT_EQ(tools[4]["annotations"],
              json::parse(R"({"readOnlyHint": false, "destructiveHint": false, "openWorldHint": true})"));
    EXPECT_EQ(tools[9]["annotations"],
              json::parse(R"({"readOnlyHint": false, "destructiveHint": true, "openWorldHint": false})"));
    EXPECT_EQ(tools[10]["annotations"],
              json::parse(R"({"readOnlyHint": false, "destructiveHint": false, "openWorldHint": false})"));
    EXPECT_EQ(tools[0]["inputSchema"], tools[9]["inputSchema"]);
    EXPECT_EQ(tools[2]["description"],
              "Search vault assets by name, website, instructions text or attachment name; every word must match (max "
              "25 results). Returns ids, untrusted snippets and your access to each.");
}

// Checks how tool_error_result turns a command-line error into text for an MCP client. A login
// error or a locked vault gets new advice in both message and hint, a denied route only a new
// hint, and other errors pass unchanged. The details are kept in each case.
TEST(McpDispatch, ErrorRewrites) {
    // The hint is overwritten even with nullopt, so one that the error was built with is cleared.
    // Missing details leave the error's own untouched.
    auto with = [](CliError e, std::optional<std::string> hint, std::optional<json> details) {
        e.hint = std::move(hint);
        if (details) e.with_details(*details);
        return e;
    };
    struct Case {
        const char* name;
        CliError error;
        json want;  // code, message, hint, details
    };
    const std::string login(kLoginText), unlock(kUnlockText), keyring(kKeyringUnlockText), raw(kRawSessionText);
    // All locked errors come out with the code "locked", whatever code they had. The reason
    // raw_session_unavailable replaces the message instead of adding to it, but only as the
    // "reason" of an object: the same words as a bare string get the usual unlock text. The hint
    // kNotRecipientHint is recognised after other text too, hence the "pre " in front of it.
    const Case cases[] = {
        {"auth", with(auth_required_error("M"), "old", json{{"reason", "not_logged_in"}}),
         {{"code", "auth_required"}, {"message", "M " + login}, {"hint", login}, {"details", {{"reason", "not_logged_in"}}}}},
        {"locked raw", with(CliError(ErrorKind::Locked, "lease_expired", "M"), "h", json{{"reason", "raw_session_unavailable"}}),
         {{"code", "locked"}, {"message", raw}, {"hint", raw}, {"details", {{"reason", "raw_session_unavailable"}}}}},
        {"locked other reason", with(CliError(ErrorKind::Locked, "x", "M"), std::nullopt, json{{"reason", "other"}}),
         {{"code", "locked"}, {"message", "M " + unlock}, {"hint", unlock}, {"details", {{"reason", "other"}}}}},
        {"locked details not object", with(CliError(ErrorKind::Locked, "x", "M"), std::nullopt, json("raw_session_unavailable")),
         {{"code", "locked"}, {"message", "M " + unlock}, {"hint", unlock}, {"details", "raw_session_unavailable"}}},
        {"locked not recipient", with(CliError(ErrorKind::Locked, "no_key", "M"), "pre " + std::string(kNotRecipientHint), std::nullopt),
         {{"code", "locked"}, {"message", "M " + keyring}, {"hint", keyring}, {"details", nullptr}}},
        {"route denied", with(CliError(ErrorKind::Access, "cli_route_denied", "M"), "old", std::nullopt),
         {{"code", "cli_route_denied"}, {"message", "M"}, {"hint", std::string(kReadOnlyTokenText)}, {"details", nullptr}}},
        {"access kept", with(CliError(ErrorKind::Access, "access_pending", "M"), "H", json{{"a", 1}}),
         {{"code", "access_pending"}, {"message", "M"}, {"hint", "H"}, {"details", {{"a", 1}}}}},
        {"conflict bare", CliError(ErrorKind::Conflict, "asset_changed", "M"),
         {{"code", "asset_changed"}, {"message", "M"}, {"hint", nullptr}, {"details", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json r = tool_error_result(c.error);
        EXPECT_EQ(r["isError"], true);
        EXPECT_EQ(r["structuredContent"], c.want);
        // The text part is the structured content printed as JSON. The comparison of strings holds
        // because this json type keeps its keys sorted, so the order in which they were set does
        // not matter.
        EXPECT_EQ(r["content"], json::array({{{"type", "text"}, {"text", c.want.dump()}}}));
    }
}

TEST(McpDispatch, UnknownToolsAndBadArguments) {
    McpServer server("/nonexistent/qvl-test", std::nullopt, McpOptions{});
    // Tool names match exactly: another case or a blank at the end makes a different, unknown
    // name, which the message repeats as it came.
    for (const char* name : {"Lock", "lock ", "", "tools/list"}) {
        json r = call_tool(server, name, nullptr);
        EXPECT_EQ(r["isError"], true);
        EXPECT_EQ(r["structuredContent"]["code"], "usage");
        EXPECT_EQ(r["structuredContent"]["message"], "Unknown tool " + std::string(name));
    }
    // Arguments are read before any gate or session: write tools included.
    SecureJson extra = *parse_lenient_json(R"({"assetId": "a", "more": 1})");
    json r = call_tool(server, "update_asset", &extra);
    EXPECT_EQ(r["structuredContent"]["message"],
              "Invalid arguments: unknown field `more`, expected one of `assetId`, `expectedUpdatedAt`, `name`, "
              "`website`, `instructionsMarkdown`, `secret`, `clearSecret`, `attachFiles`, `removeAttachments`");
    // No arguments at all read like an empty object, so the complaint is about the first required
    // field.
    r = call_tool(server, "read_secret", nullptr);
    EXPECT_EQ(r["structuredContent"]["message"], "Invalid arguments: missing field `assetId`");
}

// A tool that cannot get memory is a tool error that names memory.
TEST(McpDispatch, ShortageIsNamed) {
    McpServer server("/nonexistent/qvl-test", std::nullopt, McpOptions{});
    bool named = false;
    // Moves a single refused allocation one step further in each round. A round can end in three
    // ways: the exception escapes while the error result is built, the usual answer comes because
    // the refusal did no harm, or the answer names memory.
    for (long k = 0; k < 20; ++k) {
        json r;
        {
            const platform::NoReserveWhileBuilding no_reserve;  // the refusal reaches the tool
            test::RefusedAllocations refuse(k, 1);
            try {
                // An unknown name keeps the call short and away from sessions; what is tested is
                // the path that turns the shortage into a result.
                r = call_tool(server, "lock ", nullptr);
            } catch (const std::bad_alloc&) {
                continue;  // refused in building the error result: the caller's prepared -32603 line
            }
        }
        const std::string message = r["structuredContent"]["message"];
        if (message == "Unknown tool lock ") continue;
        EXPECT_EQ(message, "Out of memory: the tool needed more memory than the system would give.") << k;
        named = true;
    }
    // Guards against a loop in which no refusal ever reached the tool, as the checks above would
    // then pass without testing anything.
    EXPECT_TRUE(named);
}

// A refused line carries the id of the request it is, whenever that id can
// be read: a line of more values than any request holds (refused as it is
// read, its tree never built past the bound) or of a longer number, and one
// past the length limit by what was read of it. A line that is not JSON, or
// without an id, keeps id null; the largest request of any tool reads.
TEST(McpProtocol, RefusedLinesCarryTheirId) {
    Harness h;
    h.initialize();
    // The shift gives 342 MiB, or 358612992 bytes. The text below names the same figure, so the
    // two change together.
    EXPECT_EQ(kMaxLineBytes, 342u << 20);
    const std::string long_line = "the line exceeds the 342.0 MiB limit";
    // Removes the answer to initialize, so that the list of refusals starts with the first one
    // below.
    h.out.clear();
    // Only the start of a long line is at hand, cut in the middle of a string. An id found in it
    // makes the answer an invalid request (-32600); without one it is a parse error (-32700) with
    // id null.
    h.server->refuse_long_line(R"({"jsonrpc":"2.0","method":"ping","id":5,"params":{"pad":"xxxx)");
    h.server->refuse_long_line(R"({"jsonrpc":"2.0","method":"ping","params":{"pad":"xxxx)");
    h.server->refuse_long_line("xxxx");
    // The cap's last byte closes the id: a string is whole, a number may go on.
    h.server->refuse_long_line(R"({"jsonrpc":"2.0","method":"ping","id":"cap")");
    // The 12 may be the start of 123, and answering under a wrong id would be worse than answering
    // under none, so the id stays null. The closing quote of "cap" rules that doubt out.
    h.server->refuse_long_line(R"({"jsonrpc":"2.0","method":"ping","id":12)");
    // A shortage of memory keeps the code -32603 with or without an id; only the id differs.
    h.server->refuse_line_without_memory(R"({"jsonrpc":"2.0","id":"m","params":{"pad":"xxxx)");
    h.server->refuse_line_without_memory("");
    const std::string no_memory = "Internal error: not enough memory to read the line; it was skipped";
    std::vector<json> refusals;
    for (const auto& l : h.out) refusals.push_back(json::parse(l));
    EXPECT_EQ(refusals, (std::vector<json>{
                            {{"jsonrpc", "2.0"}, {"id", 5}, {"error", {{"code", -32600}, {"message", "Invalid request: " + long_line}}}},
                            {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error: " + long_line}}}},
                            {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error: " + long_line}}}},
                            {{"jsonrpc", "2.0"}, {"id", "cap"}, {"error", {{"code", -32600}, {"message", "Invalid request: " + long_line}}}},
                            {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error: " + long_line}}}},
                            {{"jsonrpc", "2.0"}, {"id", "m"}, {"error", {{"code", -32603}, {"message", no_memory}}}},
                            {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32603}, {"message", no_memory}}}},
                        }));

    std::string values;
    // These zeros alone fill the bound, and the values around them take the line over it. In the
    // bare array case, 1024 zeros and the array itself make 1025.
    for (std::size_t i = 0; i < kMaxLineValues; ++i) values += i ? ",0" : "0";
    const std::string many = "holds more than 1024 JSON values";
    const std::string number = "holds a number longer than 64 characters";
    const std::string range = "holds a number out of range";
    const std::string deep = "nests deeper than 256 levels";
    // The brackets are balanced, so this is valid JSON that fails only on its 300 levels against
    // the 256 allowed.
    const std::string levels = std::string(300, '[') + std::string(300, ']');
    struct Case {
        std::string line;
        json id;
        int code;
        std::string message;
    };
    // Reading goes on after a limit is passed, for two reasons: the id may come after the large
    // part, as "last" does, and the rest decides whether the line is JSON at all. Where the final
    // brace is missing, the answer is a parse error with id null, even though an id stood at the
    // front. The number case has 65 digits against a limit of 64, and 1e999 is too large for a
    // double.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"x":[)" + values + "]}}", 5, -32600, many},
        {R"({"jsonrpc":"2.0","method":"tools/list","params":{"x":[)" + values + R"(]},"id":"last"})", "last", -32600,
         many},
        {R"({"jsonrpc":"2.0","method":"tools/list","params":{"x":[)" + values + "]}}", nullptr, -32600, many},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"tools/list","params":{"x":[)" + values + "]}}", nullptr, -32600, many},
        {"[" + values + "]", nullptr, -32600, many},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"x":[)" + values + "]}", nullptr, -32700, ""},
        {R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":{"n":)" + std::string(65, '1') + "}}", 6, -32600,
         number},
        // Valid JSON past the reader's own limits is refused as a request too.
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x","arguments":{"n":1e999}}})", 7, -32600,
         range},
        {R"({"jsonrpc":"2.0","method":"tools/list","params":{"n":-1e999},"id":"neg"})", "neg", -32600, range},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"a":)" + levels + "}}", 8, -32600, deep},
        {R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":{"a":)" + levels + "}", nullptr, -32700, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        // A parse error has a fixed message, so those cases leave theirs empty. The others name
        // the limit that was passed.
        const json want = {{"jsonrpc", "2.0"},
                           {"id", c.id},
                           {"error",
                            {{"code", c.code},
                             {"message", c.code == -32700 ? "Parse error" : "Invalid request: the line " + c.message}}}};
        EXPECT_EQ(h.one(c.line), want);
    }
    json files = json::array();
    // Twenty is the most attachments an asset can have, and the list is used for both the added
    // and the removed files. With all nine fields of update_asset set, the call holds 58 values,
    // not counting member names, against 1024 / 10 = 102.
    for (int i = 0; i < 20; ++i) files.push_back("/dev/null/" + std::to_string(i));
    const json call = {{"jsonrpc", "2.0"}, {"id", 6}, {"method", "tools/call"},
                       {"params", {{"name", "update_asset"},
                                   {"arguments", {{"assetId", "a"}, {"expectedUpdatedAt", "t"}, {"name", "n"},
                                                  {"website", "w"}, {"instructionsMarkdown", "i"}, {"secret", "s"},
                                                  {"clearSecret", false}, {"attachFiles", files},
                                                  {"removeAttachments", files}}},
                                   {"_meta", {{"progressToken", 1}}}}}};
    EXPECT_TRUE(parse_bounded_json(call.dump(), kMaxLineValues / 10, kMaxNumberChars).value)
        << "under a tenth of the bound";
}

// Once an answer cannot be written, no line is handled, no request that has
// not started yet runs and no answer still queued is written.
TEST(McpProtocol, NothingStartsOnceTheOutputIsLost) {
    // The callbacks refer to these three variables, so they are declared before the server and
    // outlive it.
    std::vector<std::string> out;
    bool writable = true;
    std::vector<rt::Task> queued;
    ProtocolServer server(std::make_shared<const McpServer>("/nonexistent/qvl-test", std::nullopt, McpOptions{}),
                          Transport{[&](std::string_view line) {
                                        if (writable) out.emplace_back(line);
                                        return writable;
                                    },
                                    [&](RequestTask task) { queued.push_back([t = std::move(task)]() mutable { t.perform(); }); },
                                    {}});
    // The four lines fill the queue in order: 0 is the initialize answer, 1 the tool call, 2 the
    // ping and 3 the parse error for the garbage.
    server.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"lock"}})");
    server.handle_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    server.handle_line("garbage");
    ASSERT_EQ(queued.size(), 4u);  // the answers too: the reader never writes
    EXPECT_TRUE(out.empty());
    queued[0]();  // the initialize answer
    writable = false;
    // The failed write is what marks the output as lost; making it unwritable has no effect until
    // something is written.
    queued[2]();  // the ping's answer finds the output gone
    EXPECT_TRUE(server.output_lost());
    server.handle_line(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"lock"}})");
    server.refuse_long_line("");
    // Neither the new request nor the refused long line was queued, so both were dropped on
    // arrival.
    EXPECT_EQ(queued.size(), 4u);
    writable = true;  // anything still attempted would show now
    // The tool call had not started and the parse error was still waiting. Both now find the
    // output marked as lost and write nothing, although writing would work again: the loss is
    // final.
    queued[1]();
    queued[3]();
    EXPECT_EQ(out.size(), 1u);  // the initialize answer only
}

namespace {

// A modern request: the version and capabilities in its _meta.
std::string modern(const std::string& id, const std::string& method, const std::string& params = "") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params +
           (params.empty() ? "" : ",") +
           R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";
}

// The same identity that SelfDescription expects in serverInfo, so a new version number has to be
// entered in both places.
const json kServerInfoMeta = json::parse(
    R"({"io.modelcontextprotocol/serverInfo": {"name": "qvl", "title": "Quorvel", "version": "0.5.1"}})");

}  // namespace

// Modern results are the handshake era's, plus resultType, the identity in
// _meta and, on lists, the cache hints; a modern request needs no initialize
// and sets up nothing for the handshake era.
TEST(McpProtocol, ModernResults) {
    Harness h;
    // Sent before any handshake on purpose. The initialize three lines down must still succeed
    // afterwards, and it also prepares the server for the older requests in the loop.
    json discover = h.one(modern("1", "server/discover"))["result"];
    EXPECT_EQ(discover["supportedVersions"], json::array({"2026-07-28"}));
    EXPECT_EQ(discover["capabilities"], json::parse(R"({"tools": {}})"));
    EXPECT_EQ(discover["instructions"], h.initialize()["result"]["instructions"]);
    // The long text was compared just above; without it the rest can be matched as a whole, which
    // also rules out additional members.
    discover.erase("instructions");
    EXPECT_EQ(discover, json::parse(R"({"supportedVersions": ["2026-07-28"], "capabilities": {"tools": {}},
              "resultType": "complete", "ttlMs": 0, "cacheScope": "private", "_meta": )" + kServerInfoMeta.dump() + "}"));

    // Each list and call against its handshake-era twin (the harness is initialized now).
    struct Case { const char* method; const char* params; bool cacheable; };
    // The tool call uses an unknown name, so it needs no session and still yields a full result.
    // It is the one case without cache hints.
    const Case cases[] = {
        {"tools/list", R"("cursor":"abc")", true},
        {"prompts/list", "", true},
        {"resources/list", "", true},
        {"resources/templates/list", "", true},
        {"tools/call", R"("name":"Lock","arguments":{"x":1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::string params = c.params;
        json twin = h.one(R"({"jsonrpc":"2.0","id":2,"method":")" + std::string(c.method) + R"(","params":{)" + params +
                          "}}")["result"];
        json got = h.one(modern("2", c.method, params))["result"];
        // Turns the older result into the expected modern one by adding exactly the members that
        // differ. Anything else that is added or left out makes the comparison fail.
        twin["resultType"] = "complete";
        twin["_meta"] = kServerInfoMeta;
        if (c.cacheable) {
            twin["ttlMs"] = 0;
            twin["cacheScope"] = "private";
        }
        EXPECT_EQ(got, twin);
    }

    // Modern requests alone: the handshake era still waits for initialize.
    Harness fresh;
    EXPECT_FALSE(fresh.server->initialized());
    EXPECT_EQ(fresh.one(modern("3", "tools/list"))["result"]["tools"].size(), 10u);
    // The flag means that a client has spoken, not that a handshake took place: it is set by the
    // modern request, yet the older tools/list after it is still refused.
    EXPECT_TRUE(fresh.server->initialized());
    EXPECT_EQ(code_and_id(fresh.one(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})")), error_of(-32600, 4));
}

// A modern request, refused or not, is the client speaking: the end of
// input is then a clean end. Notifications and answers alone are not.
TEST(McpProtocol, RefusedModernRequestsAreTheClientSpeaking) {
    // Four ways to be refused: two methods that the modern era does not offer, a _meta that names
    // a handshake version, and a _meta without the client's capabilities.
    const std::string lines[] = {
        modern("1", "ping"),
        modern("1", "initialize"),
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
    };
    for (const auto& line : lines) {
        // A new server for each line, since the first request would already set the flag for the
        // rest.
        Harness h;
        EXPECT_TRUE(h.one(line).contains("error")) << line;
        EXPECT_TRUE(h.server->initialized()) << line;
    }
    Harness quiet;
    // Even with the modern version in its _meta, a notification does not count, and neither does a
    // response.
    EXPECT_TRUE(quiet.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,)"
                           R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})")
                    .empty());
    EXPECT_TRUE(quiet.send(R"({"jsonrpc":"2.0","id":5,"result":{}})").empty());
    EXPECT_FALSE(quiet.server->initialized());
}

// notifications/cancelled, in either era, keeps its request from answering
// whatever its task had reached; ids match by type and value, and unknown or
// answered ids change nothing.
TEST(McpProtocol, CancelledRequestsAreNeverAnswered) {
    std::vector<std::string> out;
    std::vector<rt::Task> queued;
    ProtocolServer server(std::make_shared<const McpServer>("/nonexistent/qvl-test", std::nullopt, McpOptions{}),
                          Transport{[&](std::string_view line) {
                                        out.emplace_back(line);
                                        return true;
                                    },
                                    [&](RequestTask task) { queued.push_back([t = std::move(task)]() mutable { t.perform(); }); },
                                    {}});
    // The id is pasted in as raw JSON, so cancel("1") names the number 1 and leaves the request
    // with the string id "1" alone.
    auto cancel = [&](const std::string& id, const std::string& meta = "") {
        server.handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + meta +
                           "}}");
    };
    const std::string modern_meta =
        R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
    server.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    server.handle_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    server.handle_line(R"({"jsonrpc":"2.0","id":"1","method":"ping"})");
    server.handle_line(modern("7", "tools/list"));
    server.handle_line(R"({"jsonrpc":"2.0","id":8,"method":"nope"})");  // an error answer is dropped too
    server.handle_line(modern("9", "server/discover"));
    ASSERT_EQ(queued.size(), 6u);  // the initialize answer's first
    cancel("1");
    cancel("7", modern_meta);
    cancel("8");
    cancel("99");  // unknown
    cancel("null");
    // Runs all six tasks, the cancelled ones too: they must end without writing, since nothing
    // takes them out of this queue.
    for (auto& task : queued) task();
    cancel("9");  // answered already
    std::vector<json> ids;
    for (const auto& line : out) ids.push_back(json::parse(line)["id"]);
    // Of the ids 0, 1, "1", 7, 8 and 9, the numbers 1, 7 and 8 were cancelled. The rest are
    // answered in the order they came.
    EXPECT_EQ(ids, (std::vector<json>{0, "1", 9}));
    // An answer held back on purpose must not be taken for a failed write, which would silence the
    // server for good.
    EXPECT_FALSE(server.output_lost());
}

// A line that is JSON but meets a shortage somewhere on its way in is
// answered as the request it is, or -32603 with its id: never a parse error.
TEST(McpProtocol, ShortageOnTheWayInKeepsTheId) {
    Harness h;
    h.initialize();
    const std::string line =
        R"({"jsonrpc":"2.0","id":"c7","method":"tools/call","params":{"name":"no_such_tool","arguments":{"a":[1,{"b":"c"}]}}})";
    // The answer without any shortage is the yardstick. The unknown tool gives a result that
    // reports the error, not a JSON-RPC error, so an "error" member below can come only from the
    // shortage.
    const json usual = h.one(line);
    ASSERT_EQ(usual["id"], "c7");
    for (long k = 0; k < 400; ++k) {
        h.out.clear();
        {
            test::RefusedAllocations refuse(k, 1);
            // Called directly and not through send, whose own allocations for parsing would
            // otherwise be open to the refusal. The block ends before the answer is read for the
            // same reason.
            h.server->handle_line(line);
        }
        // Exactly one answer: the request is neither dropped nor answered a second time by the
        // fallback.
        ASSERT_EQ(h.out.size(), 1u) << k;
        const json answer = json::parse(h.out[0]);
        EXPECT_EQ(answer["id"], "c7") << k;
        // A shortage that the server gets over must leave no trace, so the answer then equals the
        // usual one in full.
        if (answer.contains("error")) EXPECT_EQ(answer["error"]["code"], -32603) << k << " " << h.out[0];
        else EXPECT_EQ(answer, usual) << k;
    }
}
