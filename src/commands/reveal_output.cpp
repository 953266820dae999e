/*
 * Delivers revealed content to stdout, to a managed export or to a file the user named. Files
 * created here are held until the command settles, so a later failure can remove them.
 */
#include "commands/reveal_output.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "exports/files.hpp"
#include "exports/held.hpp"
#include "fsx/command_io.hpp"
#include "text/output.hpp"
#include "vault/encoding.hpp"

namespace qvl {

const char* const kUnverifiedWarning =
    "warning: this content has no integrity commitment (it predates commitments, or the commitment was removed); it "
    "could not be verified as the Custodian's.";

void write_stdout_bytes(std::string_view bytes) {
    if (!write_out_raw(bytes)) throw CliError::from_io_errno(errno);
}

void export_revealed(const SessionContext& session, const api::ApiClient& client, const UnlockedVault& vault,
                     const assets::RevealedContent& revealed, std::string_view name, std::string_view bytes,
                     bool json) {
    const std::string lease = assets::require_export_lease(revealed, vault, client);
    // The callback lets the export check that the vault is unchanged as part of its own work, not
    // only beforehand.
    const exports::ExportedFile file = exports::export_file_guarded(
        session.configDir, session.profileName, lease, name, vault::bytes_of(bytes), [&] { vault.ensure_unchanged(); });
    // qvl's entry settles it: kept when the command succeeds, removed when anything after this fails.
    exports::hold_until_settled(file.path);
    exports::print_export_result(json, file.path, revealed.content.verified, true);
}

void write_revealed_file(const std::filesystem::path& path, std::string_view bytes, bool force) {
    struct stat st {};
    // Checked before the write, since afterwards the path exists either way. lstat does not follow
    // links, so a dangling link also counts as an existing entry.
    const bool replaces = force && ::lstat(path.c_str(), &st) == 0;
    write_output_file(path, bytes, force);
    if (!replaces) exports::hold_until_settled(path);
}

}  // namespace qvl
