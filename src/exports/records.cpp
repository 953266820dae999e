#include "exports/records.hpp"

#include "fsx/entries.hpp"
#include "fsx/fsx.hpp"
#include "lease_files/lease_file.hpp"
#include "text/output.hpp"
#include "vault/encoding.hpp"

namespace qvl::exports {

namespace {

constexpr std::size_t kDigestChars = 16;
// A record holds one path, which is never longer than the system allows.
constexpr std::uint64_t kRecordLimit = 4096;

CliError invalid_export_dir() { return CliError::general("Invalid export directory"); }

bool names_lease(const fs::path& dir, std::string_view leaseId) {
    return is_lease_id(leaseId) && dir.filename().string() == leaseId;
}

bool same_bytes(const SecretBytes& bytes, std::string_view text) {
    return bytes.size() == text.size() && std::equal(text.begin(), text.end(), bytes.begin(),
                                                     [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

CliError malformed_lease_id_error() {
    return CliError::general("The server returned a malformed lease id; nothing was exported.");
}

fs::path export_records_dir(const fs::path& configDir, std::string_view profile) {
    return configDir / "export-dirs" / std::string(profile);
}

std::string export_record_content(const fs::path& dir) { return dir.string(); }

fs::path export_record_path(const fs::path& configDir, std::string_view profile, std::string_view leaseId,
                            const fs::path& dir) {
    const std::string digest = vault::sha256_hex(std::string_view(export_record_content(dir))).substr(0, kDigestChars);
    return export_records_dir(configDir, profile) / (std::string(leaseId) + "." + digest);
}

void register_export_dir(const fs::path& configDir, std::string_view profile, std::string_view leaseId,
                         const fs::path& dir) {
    if (!names_lease(dir, leaseId)) throw invalid_export_dir();
    const std::string content = export_record_content(dir);
    // A record that is not UTF-8 could never be read back, so its directory
    // would never be wiped.
    if (!utf8::valid(content)) throw invalid_export_dir();
    fsx::ensure_private_dir(configDir);
    fsx::ensure_private_dir(configDir / "export-dirs");
    fsx::ensure_private_dir(export_records_dir(configDir, profile));
    const fs::path record = export_record_path(configDir, profile, leaseId, dir);
    if (auto existing = fsx::read_file_if_exists(record, kRecordLimit)) {
        if (same_bytes(*existing, content)) return;
        // The wipe follows the record; with another path in it this
        // directory would outlive its lease.
        throw CliError::general("The export record " + fsx::display(record) + " names another directory than " +
                                fsx::display(dir) +
                                "; nothing was exported. Inspect or delete the record, then retry.");
    }
    fsx::write_private_file(record, content);
}

bool is_registered_export_dir(const fs::path& configDir, std::string_view profile, std::string_view leaseId,
                              const fs::path& dir) {
    if (!is_lease_id(leaseId)) return false;
    try {
        auto bytes = fsx::read_file_if_exists(export_record_path(configDir, profile, leaseId, dir), kRecordLimit);
        return bytes && same_bytes(*bytes, export_record_content(dir));
    } catch (const CliError&) {
        return false;  // a link, a directory or an unreadable file proves nothing
    }
}

fs::path ensure_lease_export_dir(const fs::path& configDir, std::string_view profile, std::string_view leaseId) {
    if (!is_lease_id(leaseId)) throw malformed_lease_id_error();
    fsx::ensure_private_dir(configDir);
    const fs::path root = configDir / "exports";
    fsx::ensure_private_dir(root);
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) throw CliError::from_io_error(ec);
    fsx::require_canonical_dir(canonical);
    // Made after its record: a process killed in between leaves a record
    // that the next wipe clears, never a directory nothing names. What
    // stands in its place already (a link, a file) is refused first, so
    // nothing is recorded for it.
    const fs::path dir = canonical / std::string(leaseId);
    if (fsx::entry_kind(dir) != fsx::EntryKind::Missing) (void)fsx::create_export_dir(canonical, leaseId, false);
    register_export_dir(configDir, profile, leaseId, dir);
    return fsx::create_export_dir(canonical, leaseId, false);
}

fs::path prepare_mcp_export_dir(const McpExportPlace& server, std::string_view profile, std::string_view leaseId) {
    if (!is_lease_id(leaseId)) throw malformed_lease_id_error();
    if (!server.exportRoot) {
        std::lock_guard hold(server.exportDirLock);
        return ensure_lease_export_dir(server.configDir, profile, leaseId);
    }
    const fs::path root = fsx::ensure_canonical_dir(*server.exportRoot);
    fs::path dir = root / std::string(leaseId);
    std::lock_guard hold(server.exportDirLock);
    if (is_registered_export_dir(server.configDir, profile, leaseId, dir)) {
        // Deleted by the user meanwhile: made again, the record stays as it is.
        return fsx::create_export_dir(root, leaseId, false);
    }
    try {
        dir = fsx::create_export_dir(root, leaseId, true);
    } catch (const CliError& e) {
        if (e.code != "directory_exists") throw;
        throw CliError(ErrorKind::General, "export_dir_conflict",
                       fsx::display(dir) +
                           " already exists and is not a qvl export directory for this lease, so qvl will neither "
                           "write into it nor delete it. Nothing was exported; tell the user, who can move it away "
                           "or start the MCP server with a different --export-dir.");
    }
    try {
        register_export_dir(server.configDir, profile, leaseId, dir);
    } catch (const CliError&) {
        try {
            fsx::remove_export_dir(dir);  // still empty: it was made just now
        } catch (const CliError&) {
            // the registration error is the one worth reporting
        }
        throw;
    }
    return dir;
}

namespace {

// The records directory of a profile, opened level by level without
// following a link, so a link at export-dirs cannot make another folder's
// files count as records. Nothing when missing or refused.
std::optional<fsx::Fd> open_records_dir(const fs::path& configDir, std::string_view profile) {
    try {
        auto root = fsx::open_dir_nofollow(configDir);
        if (!root) return std::nullopt;
        auto middle = fsx::open_subdir(root.value(), "export-dirs", configDir / "export-dirs");
        if (!middle) return std::nullopt;
        return fsx::open_subdir(*middle, profile, export_records_dir(configDir, profile));
    } catch (const CliError&) {
        return std::nullopt;
    }
}

// "{leaseId}.{16 hex}", the name export_record_path gives.
bool is_record_name(std::string_view name) {
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || !is_lease_id(name.substr(0, dot))) return false;
    const std::string_view digest = name.substr(dot + 1);
    return digest.size() == kDigestChars && vault::is_hex_lower(digest);
}

}  // namespace

void remove_record_leftovers(const fs::path& configDir, std::string_view profile) {
    if (auto dir = open_records_dir(configDir, profile))
        (void)fsx::remove_temp_leftovers_in(*dir, export_records_dir(configDir, profile), is_record_name);
}

std::vector<ExportRecord> list_export_records(const fs::path& configDir, std::string_view profile) {
    const fs::path records = export_records_dir(configDir, profile);
    const std::optional<fsx::Fd> dir = open_records_dir(configDir, profile);
    if (!dir) return {};
    auto names = fsx::list_dir(*dir);
    if (!names) return {};
    std::vector<ExportRecord> out;
    for (const auto& name : names.value()) {
        const auto dot = name.find('.');
        if (dot == std::string::npos || !is_lease_id(std::string_view(name).substr(0, dot))) continue;
        ExportRecord rec;
        rec.recordPath = records / name;
        rec.leaseId = name.substr(0, dot);
        try {
            auto bytes = fsx::read_file_if_exists(fsx::FileRef(*dir, rec.recordPath), kRecordLimit);
            if (!bytes) continue;  // gone meanwhile
            if (auto text = fsx::into_utf8_or_wipe(std::move(*bytes))) {
                fs::path dir(std::string(text->data(), text->size()));
                // qvl records absolute, normal paths; anything else would be
                // resolved against the current directory of whoever wipes.
                if (dir.is_absolute() && dir.native() == dir.lexically_normal().native()) rec.dir = std::move(dir);
                else rec.reason = "the recorded path is not absolute and normalised";
            } else {
                rec.reason = "the recorded path cannot be decoded";
            }
        } catch (const CliError& e) {
            rec.reason = e.message;
        }
        out.push_back(std::move(rec));
    }
    return out;
}

}  // namespace qvl::exports
