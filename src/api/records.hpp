#pragma once
// The JSON records of the service: what its answers are read into and what
// the program writes in its bodies and outputs. Readers give Parsed<T>: the
// record or the failure text (see wire.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/wire.hpp"
#include "platform/secure.hpp"

namespace qvl::api {

// ---- assets -------------------------------------------------------------

struct Creator {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> email;
};
json creator_to_json(const Creator& c);

// The creator of an asset: a bare user id or a Creator.
struct CreatorRef {
    std::variant<std::string, Creator> value;
    const std::string& id() const;
    const Creator* creator() const { return std::get_if<Creator>(&value); }
};

struct AttachmentMeta {
    std::string name;
    std::string type;
    std::uint64_t size = 0;
};

struct PendingRequest {
    std::string id;
    std::string requestType;
    std::optional<std::string> status;
    std::optional<std::string> delayExpiresAt;
    std::optional<std::string> dnsRecord;
    std::optional<std::string> dnsDomain;
};

struct LatestDecision {
    std::string id;
    std::string status;
    std::optional<std::string> resolvedAt;
};

struct ViewerAccess {
    std::optional<std::string> role;
    bool canView = false;
    std::optional<std::string> reason;
    bool isRecipient = false;
    std::optional<PendingRequest> pendingRequest;
    std::optional<LatestDecision> latestDecision;

    // null gives no record.
    static Parsed<std::optional<ViewerAccess>> deserialize(const json& v);
    // null without a record; otherwise every key, absent values as null.
    static json to_json(const std::optional<ViewerAccess>& va);
};

struct Asset {
    std::string id;
    std::string teamId;
    CreatorRef userId{std::string()};
    std::optional<Creator> user;
    std::string name;
    std::optional<std::string> website;
    std::optional<std::string> instructions;
    bool hasSecret = false;
    std::vector<AttachmentMeta> attachments;
    std::int64_t payloadVersion = 0;
    bool needsMigration = false;
    bool needsReencryption = false;
    std::optional<std::string> createdAt;
    std::optional<std::string> updatedAt;
    std::optional<ViewerAccess> viewerAccess;

    static Parsed<Asset> deserialize(const json& v);
    // All 15 keys; keys print sorted.
    json to_json() const;
    // The creator's display label: name when non-empty, else e-mail, from
    // `user`, else from a Creator in `userId`.
    std::optional<std::string> creator_label() const;
};
// A team's listing: a JSON array of assets, in order.
Parsed<std::vector<Asset>> read_asset_list(const json& v);

// The content commitment of an asset.
struct VaultIntegrity {
    std::string salt;
    std::string commitment;
    static Parsed<VaultIntegrity> deserialize(const json& v);
    // {"salt":..,"commitment":..} in this order.
    nlohmann::ordered_json serialize() const;
};

struct StoredAttachment {
    std::string name;
    std::string type;
    std::uint64_t size = 0;
    std::optional<std::string> ciphertext;
    static Parsed<StoredAttachment> deserialize(const json& v);
};
// Writes the list as the array of {name,type,size,ciphertext} objects.
nlohmann::ordered_json serialize_stored_attachments(const std::vector<StoredAttachment>& list);

struct SecretResponse {
    std::optional<std::string> secret;
    std::vector<StoredAttachment> attachments;
    std::int64_t payloadVersion = 0;
    std::optional<std::string> recipientFingerprint;
    std::optional<VaultIntegrity> integrity;
    bool notificationSent = false;
    std::optional<std::string> guardianRole;
    bool isOwner = false;

    // Needs the answer parsed with duplicate marking: a repeated member is refused.
    static Parsed<SecretResponse> deserialize(const json& v);
};

// ---- account, recipients, access requests --------------------------------

struct Team {
    std::string id;
    std::string name;
    std::optional<std::string> slug;
    std::optional<std::string> role;
    // Needs the answer parsed with duplicate marking: a repeated member is refused.
    static Parsed<Team> deserialize(const json& v);
};
Parsed<std::vector<Team>> read_team_list(const json& v);

struct RecipientWire {
    std::optional<std::string> kind;
    std::optional<std::string> userId;
    std::optional<std::string> keyringId;
    std::optional<std::string> keyringIdentityId;
    std::optional<std::string> publicKey;
    static Parsed<RecipientWire> deserialize(const json& v);
};

struct UserRecipient {
    std::string userId;
    std::string publicKey;
};
struct KeyringRecipient {
    std::string keyringId;
    std::string keyringIdentityId;
    std::string publicKey;
};
struct Recipient {
    std::variant<UserRecipient, KeyringRecipient> value;
    const std::string& publicKey() const;
    // The recipient, or the text that refuses it.
    static Parsed<Recipient> from_wire(RecipientWire w);
};
Parsed<std::vector<Recipient>> read_recipient_list(const json& v);

struct MetaLimits {
    std::uint64_t maxFileBytes = 0;
    std::uint64_t maxAttachments = 0;
    std::uint64_t maxPayloadBytes = 0;
    std::uint64_t maxLeaseSeconds = 0;
    std::uint64_t defaultLeaseSeconds = 0;
    static Parsed<MetaLimits> deserialize(const json& v);
};

struct UserSummary {
    std::string id;
    std::string email;
    std::optional<std::string> name;
    static Parsed<UserSummary> deserialize(const json& v);
};

struct WhoamiToken {
    std::string id;
    std::string name;
    std::string scope;
    std::vector<std::string> teamIds;
    std::string expiresAt;
    static Parsed<WhoamiToken> deserialize(const json& v);
};

struct AccessRequest {
    std::string id;
    std::string assetId;
    std::string status;
    std::string requestType;
    std::optional<std::string> delayExpiresAt;
    std::optional<bool> businessHoursOnly;
    std::optional<std::string> dnsRecord;
    std::optional<std::string> dnsDomain;
    std::optional<std::string> resolvedAt;
    std::optional<std::string> createdAt;
    static Parsed<AccessRequest> deserialize(const json& v);
};

struct Whoami {
    UserSummary user;
    WhoamiToken token;
    static Parsed<Whoami> deserialize(const json& v);
};

struct AccessRequestList {
    std::vector<AccessRequest> requests;
    static Parsed<AccessRequestList> deserialize(const json& v);
};

struct Recipients {
    std::vector<Recipient> recipients;
    std::string fingerprint;
    std::vector<std::string> missingUserIds;
    static Parsed<Recipients> deserialize(const json& v);
};

// ---- vault identity ------------------------------------------------------
// These records carry wrapped identities: they are read from the program's
// own values only (parse_secure_answer).

struct UnlockMethod {
    struct Passphrase {
        SecretString wrappedIdentity;
    };
    struct SecurityKey {
        std::string id;
        std::string label;
        std::string credentialId;
        std::string rpId;
        std::string prfSalt;
        std::string wrapperRecipient;
        std::string methodTag;
        SecretString wrappedIdentity;
        std::vector<std::string> transports;
    };
    struct Unknown {};
    std::variant<Passphrase, SecurityKey, Unknown> value;
    static Parsed<UnlockMethod> deserialize(const SecureJson& v);
};

struct Identity {
    std::string id;
    std::string publicKey;
    std::optional<SecretString> wrappedIdentity;
    std::optional<std::string> kind;
    std::vector<UnlockMethod> unlockMethods;
    // null gives no identity.
    static Parsed<std::optional<Identity>> deserialize(const SecureJson& v);
};

struct IdentityResponse {
    std::optional<Identity> identity;
    static Parsed<IdentityResponse> deserialize(const SecureJson& v);
};

// ---- sign-in and unlock answers -----------------------------------------

struct DeviceAuthorization {
    std::string deviceCode;
    std::string userCode;
    std::string verificationUri;
    std::string verificationUriComplete;
    std::uint64_t interval = 0;
    std::uint64_t expiresIn = 0;
    static Parsed<DeviceAuthorization> deserialize(const json& v);
};

struct UnlockRequestKeyring {
    std::string id;
    std::string label;
    std::string kind;
    std::string teamId;
    std::string teamName;
    std::string currentGenerationId;
    // null gives no keyring.
    static Parsed<std::optional<UnlockRequestKeyring>> deserialize(const json& v);
};

struct UnlockRequestCreated {
    std::string requestId;
    std::string purpose;
    std::string expiresAt;
    std::uint64_t expiresIn = 0;
    std::uint64_t interval = 0;
    std::string identityId;
    std::optional<UnlockRequestKeyring> keyring;
    static Parsed<UnlockRequestCreated> deserialize(const json& v);
};

// ---- request bodies ------------------------------------------------------

struct CreateAssetBody {
    std::string name;
    std::optional<std::string> website;
    std::optional<std::string> instructions;
    std::optional<std::string> secret;
    std::vector<StoredAttachment> attachments;
    std::string recipientFingerprint;
    VaultIntegrity integrity;
    SecretBytes serialize() const;
};

// A value of an edit: left out, cleared (null) or set.
struct Clear {};
using EditValue = std::optional<std::variant<Clear, std::string>>;

struct EditAssetBody {
    std::optional<std::string> name;
    EditValue website;
    EditValue instructions;
    EditValue secret;
    std::optional<std::vector<StoredAttachment>> attachments;
    std::optional<std::string> recipientFingerprint;
    std::optional<VaultIntegrity> integrity;
    std::optional<std::int64_t> expectedVersion;
    std::optional<std::string> expectedUpdatedAt;
    SecretBytes serialize() const;
};

struct SealedContent {
    std::optional<std::string> secret;
    std::vector<StoredAttachment> attachments;
    std::string recipientFingerprint;
    VaultIntegrity integrity;
    SecretBytes serialize() const;
};

}  // namespace qvl::api
