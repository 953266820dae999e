/*
 * Runs a Python HTTP service as a child process and gives tests its addresses and a JSON control
 * channel. Construction spawns the child and blocks until it prints one JSON line of ports, from
 * which the URLs are built. After that, resets, log reads, forced rules and sign-in go through one
 * curl helper, which throws on failure. The child's lifetime hangs on its stdin pipe, which the
 * destructor closes before waiting for it. The fixture shares one child across a suite and signs
 * in afresh before each test.
 */
#pragma once
// Starts tests/fake/fake_service.py on a free 127.0.0.1 port for the unit
// tests of the service client, and drives its control API.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"

extern char** environ;

namespace qvl::test {

class FakeService {
public:
    explicit FakeService(bool tls = false) {
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of
        // in[1], closing stdin_ would never give it end of input. The dup2 actions below clear the
        // flag on descriptors 0 and 1, so those survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = std::string(QVL_SOURCE_DIR) + "/tests/fake/fake_service.py";
        // Without tls the conditional yields a null pointer, which ends the argument list one slot
        // early; with tls the last entry ends it.
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), const_cast<char*>("--port"),
                        const_cast<char*>("0"), tls ? const_cast<char*>("--tls") : nullptr, nullptr};
        if (posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start the fake service");
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its copy of the write end, or the read loop below would hang if the
        // child exited before printing its line.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        std::string line;
        // Reads single bytes up to the newline. If the child exits first, the line stays
        // incomplete or empty and the JSON parse throws.
        char c;
        while (read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
        auto ports = nlohmann::json::parse(line);
        port = ports["port"].get<int>();
        proxy_port = ports["proxyPort"].get<int>();
        url = "http://127.0.0.1:" + std::to_string(port);
        proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
        if (ports.contains("tlsPort")) tls_url = "https://localhost:" + std::to_string(ports["tlsPort"].get<int>());
    }

    ~FakeService() {
        close(stdin_);  // the service ends when its input closes
        // Polls up to 100 times, 50 ms apart, so about 5 seconds, before killing the child. The
        // blocking waitpid after the kill reaps it, leaving no zombie.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                close(stdout_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(stdout_);
    }

    // A copy would close the same descriptors and wait for the same process twice.
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    nlohmann::json control(const std::string& path, const nlohmann::json& body = nlohmann::json::object(),
                           const char* method = "POST") {
        CURL* e = curl_easy_init();
        std::string target = url + "/_control/" + path;
        std::string data = body.dump();
        std::string answer;
        curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(e, CURLOPT_URL, target.c_str());
        // An empty proxy string makes curl ignore proxy environment variables, so control calls go
        // directly to the service.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
        // curl keeps only the pointer here, so data must live until the transfer ends. For GET the
        // body argument is ignored.
        if (std::string(method) != "GET") curl_easy_setopt(e, CURLOPT_POSTFIELDS, data.c_str());
        // The unary plus turns the lambda into a plain function pointer, which a variadic call
        // needs. Returning fewer than s * n bytes would make curl abort the transfer.
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(p, s * n);
            return s * n;
        });
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
        CURLcode rc = curl_easy_perform(e);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(h);
        curl_easy_cleanup(e);
        if (rc != CURLE_OK || status != 200) throw std::runtime_error("control " + path + " failed: " + answer);
        return nlohmann::json::parse(answer);
    }

    void reset() { control("reset"); }
    nlohmann::json requests() { return control("log", nlohmann::json::object(), "GET")["requests"]; }
    nlohmann::json proxy_requests() { return control("log", nlohmann::json::object(), "GET")["proxy"]; }
    void force(nlohmann::json rule) { control("force", rule); }

    // A user with a token of the scope and one team; returns the token.
    std::string signed_in(const std::string& scope = "read") {
        // The user comes first because both the token and the team requests carry its id. The
        // nested braces make members a JSON object that maps the user id to "owner".
        user_id = control("user", {{"email", "alice@example.com"}, {"name", "Alice"}})["id"].get<std::string>();
        std::string token = control("token", {{"userId", user_id}, {"scope", scope}})["token"].get<std::string>();
        team_id = control("team", {{"name", "Team One"}, {"slug", "team-one"}, {"members", {{user_id, "owner"}}}})["id"]
                      .get<std::string>();
        return token;
    }

    int port = 0;
    int proxy_port = 0;
    std::string url;
    std::string proxy_url;
    std::string tls_url;  // with --tls: a self-signed certificate no trust store accepts
    std::string user_id;
    std::string team_id;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// One fake for a whole suite, reset before each test, with a user signed in.
class SignedInFakeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake_ = new FakeService(); }
    static void TearDownTestSuite() {
        delete fake_;
        fake_ = nullptr;
    }

    void SetUp() override {
        // Reset runs before sign-in so that the user, token and team are created after it.
        fake_->reset();
        token_ = fake_->signed_in();
    }

    api::ApiClient client() const { return api::ApiClient::create(fake_->url, token_); }

    static inline FakeService* fake_ = nullptr;
    std::string token_;
};

}  // namespace qvl::test
