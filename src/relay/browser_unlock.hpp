#pragma once
// The browser-approval relay: create an unlock request, show its link and
// code, wait for the approval against the console interrupt, withdraw the
// request where needed, and open the delivered envelope. Synchronous; run it
// on the blocking pool. Nothing is stored here.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/records.hpp"
#include "auth/browser_prompt.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "platform/cancel.hpp"
#include "platform/signals.hpp"
#include "relay/envelope.hpp"
#include "relay/poll_records.hpp"
#include "relay/relay_keys.hpp"

namespace qvl::relay {

// The one console-interrupt listener of an unlock command. It listens from
// its first poll until an interrupt arrives; a command that never polls it
// keeps the console's default handling.
class InterruptWaiter {
public:
    InterruptWaiter() = default;
    InterruptWaiter(const InterruptWaiter&) = delete;
    InterruptWaiter& operator=(const InterruptWaiter&) = delete;

    // Installs the listener on the first call; true once an interrupt arrived
    // (the listener is then released).
    bool poll();
    bool started() const noexcept { return started_; }
    // Cancelled by the interrupt; waits and calls made while listening take it.
    const CancelToken& token() const noexcept { return token_; }

private:
    CancelToken token_;
    std::optional<platform::InterruptScope> scope_;
    bool started_ = false;
};

inline constexpr std::chrono::seconds kCancelLimit{3};

struct BrowserUnlock {
    api::UnlockRequestCreated request;
    UnlockDelivery delivery;
};

struct PollStep {
    enum class Kind { Pending, Approved, RateLimited, Transient, Unreachable, Used, Failed };
    Kind kind = Kind::Pending;
    std::optional<std::uint64_t> interval;
    std::string text;
    std::optional<CliError> error;
    std::optional<UnlockApproved> approved;
};

// Classifies a refused poll (never Pending or Approved).
PollStep poll_unlock_request(const api::ApiFailure& response);
CliError unlock_poll_error(const std::optional<std::string>& state);
CliError cancel_message(const std::optional<std::string>& state, std::string_view expiresAt);
// DELETE of the request within 3 seconds; the state it reports, else none.
std::optional<std::string> cancel_unlock_request(const api::ApiClient& client, const std::string& requestId);

BrowserUnlock request_browser_unlock(UnlockPrompter& prompter, const api::ApiClient& client, const Profile& profile,
                                     const std::optional<KeyringTarget>& target, InterruptWaiter& interrupt);

}  // namespace qvl::relay
