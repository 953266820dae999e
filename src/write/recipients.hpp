#pragma once
// The recipients an asset write encrypts to, as the service lists them: the
// writer must be one of them, team vault keys must still have the generation
// this machine unlocked, and the body must fit the request limit. Throws
// CliError.
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "config/session.hpp"
#include "platform/cancel.hpp"

namespace qvl::write {

// The writer is a listed user recipient; otherwise the error of
// require_identity (which asks the service for the writer's identity).
void require_listed_writer(const api::ApiClient& client, const api::Recipients& recipients,
                           std::string_view acting_user_id, const CancelToken& cancel);
// Always throws: the failure of GET me/identity, "identity_required" without
// an identity, "identity_reset_hold" with one.
[[noreturn]] void require_identity(const api::ApiClient& client, const CancelToken& cancel);

// Each keyring recipient whose keyring has a usable lease here must match
// that lease's current generation and public key, and the lease must not be
// retired; else "keyring_reunlock_required" with details.
void check_keyring_generations(const SessionContext& session, const api::Recipients& recipients);

// Appends the warning about members without an eligible identity, if any;
// gives every recipient's public key in the service's order.
std::vector<std::string> missing_recipients_warning(const api::Recipients& recipients,
                                                    std::vector<std::string>& warnings);

// The serialized body, refused over 64 MiB.
void check_create_body_size(const api::CreateAssetBody& body);
void check_edit_body_size(const api::EditAssetBody& body);

}  // namespace qvl::write
