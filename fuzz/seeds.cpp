// Writes the seed corpora of the fuzz targets into DIR/<target>/: samples
// written by the program's own writers (config, lease files, session
// strings, age files, envelopes), the answer shapes the records target
// reads, and the age files of the conformance vectors in VECTORS.
//   fuzz_seeds DIR VECTORS

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/token_seal.hpp"
#include "lease_files/keys.hpp"
#include "lease_files/lease_file.hpp"
#include "relay/relay_keys.hpp"
#include "lease_files/ring_lease_file.hpp"
#include "support.hpp"

using namespace qvl;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

fs::path g_out;

void seed(const std::string& target, const std::string& name, std::string_view bytes) {
    fs::create_directories(g_out / target);
    std::ofstream(g_out / target / ("seed-" + name), std::ios::binary).write(bytes.data(), bytes.size());
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The age file of each uncompressed vector up to 8 KiB.
void age_vectors(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() == "README.md") continue;
        std::string all = read_all(entry.path());
        std::size_t end = all.find("\n\n");
        if (end == std::string::npos || all.substr(0, end).find("compressed:") != std::string::npos) continue;
        std::string body = all.substr(end + 2);
        if (body.size() <= 8192) seed("age", "vector-" + entry.path().filename().string(), body);
    }
}

void age_own() {
    auto id = vault::parse_age_identity("AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0");
    std::string to = id.value().recipient();
    seed("age", "own-two-recipients",
         vault::age_encrypt_to_recipients("the secret", {to, fuzz::fixed_identity(9).recipient()}).value());
    seed("age", "own-empty", vault::age_encrypt_to_recipients("", {to}).value());
    seed("age", "recipient", to);
    seed("age", "identity", id.value().to_text().view());
}

Profile profile(std::string email, std::string token) {
    Profile p;
    p.server = "https://vault.example";
    p.userId = "user_1";
    p.email = std::move(email);
    p.tokenId = "tok_1";
    p.scope = "read";
    p.teamIds = {"team_1", "team_2"};
    p.token = SecretString(std::string_view(token));
    p.expiresAt = "2099-01-01T00:00:00Z";
    return p;
}

void config() {
    fs::path dir = fuzz::scratch_dir() / "config";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    fuzz::write_bytes(dir / kTokenKeyFileName, std::string(32, '\x07'));
    Config c;
    c.profiles.emplace("default", profile("a@example.com", "qvl_aaaaaaaaaaaaaaaaaaaaaaaa"));
    c.profiles.emplace("work-2", profile("b@example.com", "qvl_bbbbbbbbbbbbbbbbbbbbbbbb"));
    c.currentProfile = "work-2";
    save_config(dir, c);
    seed("config", "two-profiles", read_all(dir / kConfigFileName));
    seed("config", "empty", render_config(Config{}, {}));
    // A token written in the clear, as older files hold them.
    seed("config", "plain-token", render_config(c, {{"default", "qvl_plain"}, {"work-2", "qvl_plain2"}}));
}

void lease_files() {
    LeaseFile f;
    f.leaseId = "lease_1";
    f.server = "https://vault.example";
    f.userId = "user_1";
    f.identityId = "ident_1";
    f.publicKey = fuzz::fixed_identity(2).recipient();
    auto sealed = seal_lease("AGE-SECRET-KEY-1...", SecretBytes(32, 1), SecretBytes(32, 2),
                             lease_aad(f.server, f.leaseId, f.userId, f.identityId));
    f.iv = sealed.iv;
    f.ciphertext = sealed.ciphertext;
    f.expiresAt = "2099-01-01T00:00:00.0000000Z";
    f.localKey = base64url_encode(SecretBytes(32, 1));
    f.tokenFingerprint = token_fingerprint("qvl_token");
    seed("lease_files", "lease", render_lease_file(f).view());
    f.retired = true;
    f.iv.clear();
    f.ciphertext.clear();
    f.localKey.reset();
    seed("lease_files", "lease-retired", render_lease_file(f).view());

    RingLeaseFile r;
    r.leaseId = "rlease_1";
    r.server = "https://vault.example";
    r.userId = "user_1";
    r.teamId = "team_1";
    r.teamName = "Ops";
    r.keyringId = "kr_1";
    r.keyringLabel = "Break glass";
    r.currentGenerationId = "gen_2";
    r.personalIdentityId = "ident_1";
    r.tokenFingerprint = token_fingerprint("qvl_token");
    r.expiresAt = "2099-01-01T00:00:00Z";
    r.localKey = base64url_encode(SecretBytes(32, 3));
    r.generations = {{"gen_1", fuzz::fixed_identity(3).recipient(), "c2VhbGVk"},
                     {"gen_2", fuzz::fixed_identity(4).recipient(), "c2VhbGVkMg"}};
    seed("lease_files", "ring", render_ring_lease_file(r).view());
}

void session_strings() {
    seed("session_string", "raw", raw_session_string("lease_1", SecretBytes(32, 0xab)).view());
    seed("session_string", "padded", std::string(raw_session_string("L-9_x", SecretBytes(32, 0)).view()) + "=\n");
}

// Answer bodies as the service writes them, by record.
void records() {
    const std::string pub = fuzz::fixed_identity(2).recipient();
    const ordered_json creator = {{"id", "user_1"}, {"name", "Ada"}, {"email", "ada@example.com"}};
    const ordered_json viewer = {{"role", "member"}, {"canView", true}, {"reason", nullptr}, {"isRecipient", true},
                                 {"pendingRequest", {{"id", "req_1"}, {"requestType", "time_delay"}, {"status", "pending"},
                                                     {"delayExpiresAt", "2099-01-01T00:00:00Z"}}},
                                 {"latestDecision", {{"id", "req_0"}, {"status", "approved"}, {"resolvedAt", nullptr}}}};
    const ordered_json integrity = {{"salt", "c2FsdA"}, {"commitment", "Y29tbWl0"}};
    const ordered_json asset = {{"id", "asset_1"}, {"teamId", "team_1"}, {"userId", creator}, {"user", creator},
                                {"name", "DB root"}, {"website", "https://db.example"},
                                {"instructions", "<p>Call <strong>ops</strong></p>"}, {"hasSecret", true},
                                {"attachments", {{{"name", "key.pem"}, {"type", "text/plain"}, {"size", 12}}}},
                                {"payloadVersion", 3}, {"needsMigration", false}, {"needsReencryption", false},
                                {"createdAt", "2026-01-01T00:00:00Z"}, {"updatedAt", "2026-01-02T00:00:00Z"},
                                {"viewerAccess", viewer}};
    const ordered_json stored = {{"name", "key.pem"}, {"type", "text/plain"}, {"size", 12}, {"ciphertext", "-----BEGIN"}};
    const ordered_json team = {{"id", "team_1"}, {"name", "Ops"}, {"slug", "ops"}, {"role", "owner"}};
    const ordered_json user_recipient = {{"kind", "user"}, {"userId", "user_1"}, {"publicKey", pub}};
    const ordered_json ring_recipient = {{"kind", "keyring"}, {"keyringId", "kr_1"}, {"keyringIdentityId", "kri_1"},
                                         {"publicKey", fuzz::fixed_identity(3).recipient()}};
    const ordered_json user = {{"id", "user_1"}, {"email", "ada@example.com"}, {"name", "Ada"}};
    const ordered_json token = {{"id", "tok_1"}, {"name", "laptop"}, {"scope", "read"}, {"teamIds", {"team_1"}},
                                {"expiresAt", "2099-01-01T00:00:00Z"}};
    const ordered_json request = {{"id", "req_1"}, {"assetId", "asset_1"}, {"status", "pending"},
                                  {"requestType", "dns_verification"}, {"delayExpiresAt", nullptr},
                                  {"businessHoursOnly", false}, {"dnsRecord", "_qv.example TXT abc"},
                                  {"dnsDomain", "example.com"}, {"resolvedAt", nullptr},
                                  {"createdAt", "2026-01-01T00:00:00Z"}};
    const ordered_json passphrase = {{"kind", "passphrase"}, {"wrappedIdentity", "-----BEGIN AGE ENCRYPTED FILE-----"}};
    const ordered_json security_key = {{"kind", "security_key"}, {"id", "sk_1"}, {"label", "YubiKey"},
                                       {"credentialId", "Y3JlZA"}, {"rpId", "vault.example"}, {"prfSalt", "c2FsdA"},
                                       {"wrapperRecipient", pub}, {"methodTag", "tag"},
                                       {"wrappedIdentity", "-----BEGIN"}, {"transports", {"usb", "nfc"}}};
    const ordered_json identity = {{"id", "ident_1"}, {"publicKey", pub}, {"wrappedIdentity", nullptr},
                                   {"kind", "personal"}, {"unlockMethods", {passphrase, security_key}}};
    const ordered_json ring = {{"id", "kr_1"}, {"label", "Ops"}, {"kind", "team"}, {"teamId", "team_1"},
                               {"teamName", "Ops"}, {"currentGenerationId", "gen_2"}};
    const std::vector<ordered_json> bodies = {
        asset,
        ordered_json::array({asset, asset}),
        viewer,
        integrity,
        stored,
        {{"secret", "-----BEGIN AGE"}, {"attachments", {stored}}, {"payloadVersion", 3},
         {"recipientFingerprint", "fp"}, {"integrity", integrity}, {"notificationSent", true},
         {"guardianRole", nullptr}, {"isOwner", false}},
        team,
        ordered_json::array({team, {{"id", "team_2"}, {"name", "Dev"}}}),
        user_recipient,
        ordered_json::array({user_recipient, ring_recipient}),
        {{"maxFileBytes", 10485760}, {"maxAttachments", 10}, {"maxPayloadBytes", 26214400},
         {"maxLeaseSeconds", 86400}, {"defaultLeaseSeconds", 1800}},
        user,
        token,
        {{"user", user}, {"token", token}},
        request,
        {{"requests", {request}}},
        {{"recipients", {user_recipient, ring_recipient}}, {"fingerprint", "fp"}, {"missingUserIds", {"user_9"}}},
        security_key,
        identity,
        {{"identity", identity}},
        {{"deviceCode", "dc"}, {"userCode", "ABCD-EFGH"}, {"verificationUri", "https://vault.example/device"},
         {"verificationUriComplete", "https://vault.example/device?code=ABCD-EFGH"}, {"interval", 5},
         {"expiresIn", 600}},
        ring,
        {{"requestId", "AbCdEfGhIjKlMnOpQrStUv"}, {"purpose", "keyring"}, {"expiresAt", "2099-01-01T00:00:00Z"},
         {"expiresIn", 600}, {"interval", 2}, {"identityId", "ident_1"}, {"keyring", ring}},
        {{"data", {{"code", "identity_reset_hold"}}}, {"error", "forbidden"}},
        {{"accessToken", "qvl_0123456789abcdef"}, {"tokenId", "tok_1"}, {"scope", "read"}, {"teamIds", {"team_1"}},
         {"expiresAt", "2099-01-01T00:00:00Z"}, {"user", user}},
        {{"leaseId", "lease_1"}, {"share", "c2hhcmU"}, {"expiresAt", "2099-01-01T00:00:00Z"}},
        {{"id", "rl_1"}, {"share", "c2hhcmU"}, {"expiresAt", "2099-01-01T00:00:00Z"}},
        {{"share", "c2hhcmU"}, {"expiresAt", "2099-01-01T00:00:00Z"}, {"identityId", "ident_1"}},
        {{"share", "c2hhcmU"}, {"id", "rl_1"}, {"teamId", "team_1"}, {"keyringId", "kr_1"},
         {"generationIds", {"gen_1", "gen_2"}}, {"expiresAt", "2099-01-01T00:00:00Z"}},
    };
    for (std::size_t i = 0; i < bodies.size() && i < fuzz::kRecordCount; ++i) {
        std::string body(1, static_cast<char>(i));
        body += bodies[i].dump();
        seed("records", fuzz::kRecordNames[i], body);
        body[0] = static_cast<char>(i | 0x80);
        seed("records", std::string(fuzz::kRecordNames[i]) + "-marked", body);
    }
}

ordered_json envelope_key(const std::string& id, const vault::UnlockedIdentity& key) {
    return {{"id", id}, {"publicKey", key.recipient()}, {"rawIdentity", std::string(key.to_text().view())}};
}

void relay_seeds() {
    for (bool keyring : {false, true}) {
        fuzz::RelayFixture fx(keyring);
        const char bit = keyring ? 1 : 0;
        ordered_json env = {{"type", std::string(relay::kUnlockEnvelopeType)}, {"requestId", fx.request.requestId},
                            {"userId", fx.userId}, {"recipient", fx.oneTime.recipient()},
                            {"purpose", fx.request.purpose}};
        ordered_json poll = {{"state", "approved"}, {"ciphertext", "-----BEGIN AGE ENCRYPTED FILE-----"},
                             {"approvedAt", fx.approved.approvedAt},
                             {"identity", {{"id", "ident1"}, {"publicKey", fx.personal.recipient()}}}};
        if (keyring) {
            env["personalIdentityId"] = "ident1";
            env["keyring"] = {{"teamId", "team1"}, {"keyringId", "kr1"}, {"currentGenerationId", "gen2"},
                              {"generations", {envelope_key("gen1", fx.gen1), envelope_key("gen2", fx.gen2)}}};
            poll["keyring"] = {{"teamId", "team1"}, {"keyringId", "kr1"},
                               {"generations", {{{"id", "gen1"}, {"publicKey", fx.gen1.recipient()}, {"current", false}},
                                                {{"id", "gen2"}, {"publicKey", fx.gen2.recipient()}, {"current", true}}}}};
        } else {
            env["identity"] = envelope_key("ident1", fx.personal);
        }
        const std::string name = keyring ? "keyring" : "personal";
        seed("relay", "poll-" + name, std::string(1, bit) + poll.dump());
        seed("relay", "envelope-" + name, std::string(1, static_cast<char>(2 | bit)) + env.dump());
        seed("relay", "armored-" + name,
             std::string(1, static_cast<char>(4 | bit)) +
                 vault::age_encrypt_to_recipients(env.dump(), {fx.oneTime.recipient()}).value());
    }
    seed("relay", "poll-pending", std::string(1, 0) + R"({"state":"pending","expiresAt":"2099-01-01T00:00:00Z","interval":2})");
}

void urls() {
    const char* samples[] = {
        "https://vault.example:8443/a/b?q=1#frag", "http://127.0.0.1:8080/", "http://[::1]:9/x",
        "mailto:ops@example.com", "https://user:pa%20ss@EXAMPLE.com/%7Efoo/../bar", "file:///etc/passwd",
        "https://xn--nxasmq6b.example/", "data:text/plain,hi", "  HTTPS://a.b\t.c/  ", "http://0x7f.1/",
    };
    int i = 0;
    for (const char* s : samples) seed("url", std::to_string(i++), s);
}

void instructions() {
    seed("instructions", "markdown",
         "# Restore\n\n1. Log in at <https://db.example>\n2. Run `pg_restore`\n\n> **Never** share it.\n\n"
         "- [ ] [runbook](https://wiki.example/x \"t\")\n- ~~old~~ *new*\n\n```sh\necho ok\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n"
         "![img](https://i.example/x.png)\n<script>alert(1)</script>\n");
    seed("instructions", "html",
         "<p>Call <strong>ops</strong> at <a href=\"https://ops.example\" onclick=\"x()\">ops</a></p>"
         "<ol start=\"3\"><li><code class=\"language-sh x\">ls</code></li></ol><pre>\ncode</pre>"
         "<table><tr><td>cell</td></tr></table><img src=x onerror=alert(1)><a href=\"javascript:alert(1)\">x</a>"
         "<svg><style>p{}</style></svg><blockquote lang=\"en\" title=\"t\">q</blockquote><h2>Next</h2><hr><br>");
    seed("instructions", "nesting", std::string(600, '<') + "b>" + std::string(100, '>') + "> > > - - - 1. x");
}

void mcp() {
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28","capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"qvl_status", "{}"},
        {"list_teams", "{}"},
        {"search_assets", R"({"query":"db","teamId":"team_1"})"},
        {"get_asset", R"({"assetId":"ops/db"})"},
        {"read_secret", R"({"assetId":"asset_1"})"},
        {"export_attachment", R"({"assetId":"asset_1","attachment":2,"filename":"k.pem"})"},
        {"request_access", R"({"assetId":"asset_1","type":"dns_verification","domain":"example.com"})"},
        {"list_access_requests", R"({"status":"pending"})"},
        {"verify_dns", R"({"requestId":"req_1"})"},
        {"create_asset", R"({"teamId":"team_1","name":"n","secret":"s","attachFiles":["a.txt"]})"},
        {"update_asset", R"({"assetId":"a","expectedUpdatedAt":"2026-01-01T00:00:00Z","clearSecret":true})"},
        {"lock", "{}"},
    };
    std::string session = init;
    session += R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n";
    session += R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\r\n";
    int id = 10;
    for (const auto& [tool, args] : calls) {
        std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                           R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}\n";
        seed("mcp_lines", "call-" + tool, init + line);
        session += line;
    }
    seed("mcp_lines", "session", session);
    seed("mcp_lines", "before-initialize",
         R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n" R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])" "\nnot json");
    // Modern requests, each naming its version: no handshake.
    const std::string meta =
        R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
    seed("mcp_lines", "modern",
         R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}\n" +
             R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" + meta + "}}\n" +
             R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_asset","arguments":{"assetId":"a"},)" +
             meta + "}}\n" +
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,)" + meta + "}}\n" +
             R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}}})" "\n");

    const std::vector<std::string> args = {
        R"({"assetId":"ops/db"})",
        R"({"query":"db","teamId":"team_1"})",
        R"({"assetId":"a","attachment":"key.pem","filename":"out.pem"})",
        R"({"assetId":"a","type":"time_delay","businessHoursOnly":true})",
        R"({"status":"auto_approved"})",
        R"({"assetId":"a","requestId":"r"})",
        R"({"teamId":"t","name":"n","website":"https://w.example","instructionsMarkdown":"# x","secret":"s","attachFiles":["f"]})",
        R"({"assetId":"a","expectedUpdatedAt":"2026-01-01T00:00:00Z","name":"n","removeAttachments":["f"],"attachFiles":[]})",
    };
    for (std::size_t i = 0; i < args.size(); ++i)
        seed("mcp_args", fuzz::kToolArgNames[i], std::string(1, static_cast<char>(i)) + args[i]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fuzz_seeds DIR VECTORS\n";
        return 2;
    }
    g_out = argv[1];
    age_vectors(argv[2]);
    age_own();
    config();
    lease_files();
    session_strings();
    records();
    relay_seeds();
    urls();
    instructions();
    mcp();
    return 0;
}
