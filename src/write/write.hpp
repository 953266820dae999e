#pragma once
// Creating and editing assets: validate, seal the content on this machine to
// every recipient the service lists, send one request, and hand back the
// service's record with the warnings gathered on the way. Nothing prints.
// Throws CliError; the plaintext the operations own is wiped on every path.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "assets/audience.hpp"
#include "assets/listing.hpp"
#include "config/session.hpp"
#include "platform/cancel.hpp"
#include "platform/secure.hpp"
#include "vault/content.hpp"

namespace qvl::write {

struct NewAsset {
    std::string teamId;
    std::string name;                                 // trimmed and checked here
    std::optional<std::string> website;               // none or empty: no website
    std::optional<std::string> instructionsMarkdown;  // none or only white space: none
    std::optional<SecretString> secret;
    std::vector<vault::AttachmentContent> attachments;
};

// What an edit does to the secret.
struct SecretKeep {};
struct SecretClear {};
using SecretChange = std::variant<SecretKeep, SecretClear, SecretString>;

struct AssetEdit {
    std::vector<vault::AttachmentContent> addAttachments;
    std::vector<std::string> removeAttachments;
    // The command line refuses a name to remove that matches no attachment;
    // the agent's tool passes over it.
    bool refuseUnmatchedRemovals = true;
    std::optional<std::string> name;
    std::optional<std::string> website;               // empty clears it
    std::optional<std::string> instructionsMarkdown;  // empty clears them
    std::optional<std::string> expectedUpdatedAt;
    SecretChange secretChange = SecretKeep{};
};

struct WriteOutcome {
    api::Asset asset;
    std::vector<std::string> warnings;
    bool payloadChanged = false;
};

WriteOutcome write_new_asset(const api::ApiClient& client, const SessionContext& session,
                             const std::string& actingUserId, NewAsset input,
                             const CancelToken& cancel = CancelToken::none());

WriteOutcome write_asset_edit(const api::ApiClient& client, const SessionContext& session,
                              const std::string& actingUserId, const assets::ResolvedAsset& resolved,
                              AssetEdit input, assets::MessageAudience audience, const CancelToken& cancel = CancelToken::none());

}  // namespace qvl::write
