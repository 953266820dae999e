#pragma once
// What `secret` and `attachment get` share once content is revealed: the
// stdout write, the unverified notice and the managed export.
#include <filesystem>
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

// The revealed bytes into the file the user named. One this write created is
// held as an export is, so a command that fails after it leaves none; one it
// replaced (--force) cannot be put back, and stays.
void write_revealed_file(const std::filesystem::path& path, std::string_view bytes, bool force);

}  // namespace qvl
