#pragma once
// The Model Context Protocol over newline-delimited JSON-RPC 2.0, in both of
// its eras. A request whose params._meta names a protocol version is modern
// (revision 2026-07-28: no handshake, each request carries its version and
// the client's capabilities, each result its resultType and our identity);
// any other request belongs to the initialize handshake with its version
// choice and ping. Both eras get tools/list, tools/call, the empty prompt and
// resource lists and the JSON-RPC errors (-32700 unreadable line, -32600
// invalid request or batch, -32601 unknown method, -32602 unreadable
// parameters; -32022 an unsupported modern version). Methods are routed
// through one table. Each modern request, and each request after the
// handshake, runs as a task of its own; every answer is one whole line.
// notifications/cancelled (either era) stops such a task at its next safe
// point and drops its answer, whatever it had reached. A
// request stays in the SecureJson the line was read into, and that value,
// owned by one request record, is its only copy.
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/args.hpp"
#include "mcp/server.hpp"
#include "mcp/window.hpp"

namespace qvl::mcp {

// The one modern revision served: requests naming any other version in
// their _meta get -32022.
inline constexpr std::string_view kModernVersion = "2026-07-28";
// The newest handshake revision, the initialize answer to a client that asks
// for a version this server has no handshake for.
inline constexpr std::string_view kHandshakeVersion = "2025-11-25";

// The longest input line read. JSON may write any character as a six-byte
// \u escape, so every request with its secret and instructions at their
// limits, and all else within kOtherRequestBytes, fits however it is escaped:
// 6 x (48 MiB + 8 MiB + 1 MiB) = 342 MiB. A longer line is refused.
inline constexpr std::size_t kMaxLineBytes = 6 * (kMaxSecretBytes + kMaxInstructionsBytes + kOtherRequestBytes);

// The most JSON values a line may hold. Every tool's arguments with their
// lists at what an asset can have (20 attachments), the envelope and a
// client's _meta take well under a hundred; a value costs a hundred bytes
// and more held, whatever it took to write. Once its reading passes this
// count a line's tree is no longer built, and the line is refused (-32600,
// with its id) when the rest is JSON, as one that nests deeper than the
// reader goes or holds a number beyond a double is.
inline constexpr std::size_t kMaxLineValues = 1024;
// The longest number read, in characters: every integer and the shortest
// form of every double take under 25. A line with a longer one is refused
// as one of too many values is, and no number's text is ever copied whole.
inline constexpr std::size_t kMaxNumberChars = 64;

// The version the initialize answer names: the requested one when it is a
// handshake revision this server speaks, else kHandshakeVersion. Never
// kModernVersion, which has no handshake.
std::string_view negotiate_protocol_version(std::string_view requested);

// The initialize result: protocolVersion, capabilities {tools: {}},
// serverInfo {name, title, version} and the agent instructions.
nlohmann::json server_info(std::string_view protocol_version);

// What the protocol needs of its surroundings; tests supply their own.
struct Transport {
    // Writes one message as one line, or refusals merged while they waited
    // as lines joined by line feeds, in one write (the last line feed is
    // added). False when the output is gone: the server then starts nothing
    // more.
    std::function<bool(std::string_view line)> write_line;
    // Runs a request task, possibly on another thread and later, or drops
    // it unrun (its token cancelled, the session over); throws only
    // std::bad_alloc, when it has no memory to take the task in. The
    // answers made while lines are read (refusals, the handshake's) come
    // this way too, so the reader never writes.
    std::function<void(RequestTask)> spawn;
    // Whether the output's reader has gone, seen without writing (empty:
    // never). Asked before each request's work starts.
    std::function<bool()> output_gone;
    // Called once the output is lost (an answer could not be written, or its
    // reader was seen gone), after every request was cancelled: the session
    // stops reading (empty: nothing).
    std::function<void()> lost{};
};

class ProtocolServer {
public:
    ProtocolServer(std::shared_ptr<const McpServer> server, Transport transport);
    ~ProtocolServer();
    ProtocolServer(const ProtocolServer&) = delete;
    ProtocolServer& operator=(const ProtocolServer&) = delete;

    // One input line (without its line feed). Called from one reader thread.
    // A line whose handling runs out of memory is refused as one the reader
    // had no memory for.
    void handle_line(std::string_view line);
    // A line longer than kMaxLineBytes, which was not kept; `head` is the
    // part read. -32600 with the id of the request it begins when that id
    // lies within the limit's bytes, else -32700 with id null.
    void refuse_long_line(std::string_view head);
    // A line the reader could not get the memory for, which was not kept;
    // `head` is the part read. -32603, with the id of the request it begins
    // when that id was read.
    void refuse_line_without_memory(std::string_view head);

    // The output's reader was seen gone: as when an answer cannot be written.
    void lose_output();
    // Whether an answer could not be written or the output's reader was seen
    // gone. From then on no line is handled, no request that has not started
    // yet runs (its token is cancelled with the others, as one is that
    // enters later) and the requests in flight are cancelled.
    bool output_lost() const;
    // Cancels every request not yet answered, running or waiting, as
    // notifications/cancelled does: the end of the session.
    void cancel_all();

    // Whether the client has begun: the initialize answer was written, or a
    // request carried the modern version key (accepted or refused).
    bool initialized() const;

    struct Shared;

private:
    void serve_line(std::string_view line);
    void refuse_long_line_read(std::string_view head);

    std::shared_ptr<Shared> shared_;
};

}  // namespace qvl::mcp
