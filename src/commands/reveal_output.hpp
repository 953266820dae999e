#pragma once
// What `secret` and `attachment get` share once content is revealed: the
// stdout write, the unverified notice and the managed export.
#include <string_view>

#include "api/client.hpp"
#include "assets/reveal.hpp"
#include "config/session.hpp"

namespace qvl {

extern const char* const kUnverifiedWarning;

// The bytes, unchanged, to stdout under one hold of its lock; a failed write
// is the I/O error.
void write_stdout_bytes(std::string_view bytes);

// The revealed bytes as a managed export of the one lease that covers them,
// after the leases used are confirmed live; then its report.
void export_revealed(const SessionContext& session, const api::ApiClient& client, const UnlockedVault& vault,
                     const assets::RevealedContent& revealed, std::string_view name, std::string_view bytes,
                     bool json);

}  // namespace qvl
