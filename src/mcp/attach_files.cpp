/*
 * Turns the attachFiles entries of a call into attachment contents held in memory, in two passes.
 * The first resolves each entry and notes its device and inode; the second opens each one by its
 * path below the root and compares those numbers before reading. Count and names are checked
 * against the kept attachments between root lookup and opening, so a bad last entry stops the call
 * before any file is read. There is no partial result: one failing entry throws and drops what was
 * already loaded.
 */
#include "mcp/attach_files.hpp"

#include <system_error>

#include "error/error.hpp"
#include "exports/wipe.hpp"
#include "fsx/fsx.hpp"
#include "platform/files.hpp"
#include "text/output.hpp"

namespace qvl::mcp {

namespace {

// For messages only: the conversion is lossy, so the text may no longer name the file.
std::string shown(const fs::path& p) { return utf8::lossy(fsx::display(p)); }

// Only the number is passed on and the category is dropped, so ec must hold a system error number.
std::string error_text(const std::error_code& ec) { return platform::IoError(ec.value()).text(); }

CliError access_error(const char* code, std::string message) {
    return CliError(ErrorKind::Access, code, std::move(message));
}

// The working directory may be the root only when it lies strictly inside
// the home directory's tree or elsewhere: never "/", home or an ancestor.
void refuse_broad_working_dir(const fs::path& cwd) {
    // A path equal to its own root path is "/" itself; this needs no home directory to decide.
    bool broad = cwd == cwd.root_path();
    if (!broad) {
        if (auto home = platform::home_dir()) {
            std::error_code ec;
            // cwd arrives canonical, so home must be too: a home reached through a link would
            // otherwise not match as a prefix.
            const fs::path canonical_home = fs::canonical(*home, ec);
            // The home directory is the first argument, so this catches home and everything above
            // it. With home /home/u, both /home and /home/u are broad, while /home/u/docs is not.
            broad = !ec && fsx::path_begins_with(canonical_home, cwd);
        }
    }
    if (broad)
        throw access_error("attach_root_required",
                           "attachFiles is disabled because this MCP server's working directory is " + shown(cwd) +
                               ". The user must start it with `--attach-root <directory with the files>`.");
}

}  // namespace

fs::path attach_root(const McpServer& server) {
    std::error_code ec;
    fs::path candidate;
    if (server.attachRoot) {
        candidate = *server.attachRoot;
    } else {
        candidate = fs::current_path(ec);
        if (ec) throw CliError::from_io_error(ec);
    }
    // Needs an existing path. The result must be canonical because check_attach_path compares
    // resolved entries with it by prefix.
    fs::path root = fs::canonical(candidate, ec);
    if (ec) throw CliError::usage("Attach root " + shown(candidate) + " is not usable: " + error_text(ec));
    // Only the default is judged; a root given explicitly stands even when it is the home
    // directory.
    if (!server.attachRoot) refuse_broad_working_dir(root);
    return root;
}

void check_not_protected_path(const std::vector<fs::path>& protectedDirs, const fs::path& path,
                              const std::string& text) {
    // Expects a path with links already resolved, as both callers pass. An empty list refuses
    // nothing.
    for (const auto& dir : protectedDirs) {
        if (fsx::path_begins_with(path, dir))
            throw access_error("path_protected",
                               text + " is inside qvl's configuration or an export directory and cannot be attached");
    }
}

CheckedAttachPath check_attach_path(const fs::path& root, const std::vector<fs::path>& protectedDirs,
                                    const std::string& entry) {
    const fs::path given(entry);
    std::error_code ec;
    // Resolving links and ".." comes before the prefix test: below root /srv/a, "../b" becomes
    // /srv/b and is refused, as is a link that points there. A missing file fails here already.
    const fs::path canonical = fs::canonical(given.is_absolute() ? given : root / given, ec);
    if (ec) throw CliError::usage("Cannot read " + entry + ": " + error_text(ec));
    if (!fsx::path_begins_with(canonical, root))
        throw access_error("path_outside_attach_root", entry + " is outside the allowed attach root " + shown(root));
    check_not_protected_path(protectedDirs, canonical, entry);
    // Root /srv/a and /srv/a/x/y.pdf give x/y.pdf, the path later opened below the root; the root
    // itself gives ".".
    fs::path relative = canonical.lexically_relative(root);
    if (relative.empty() || relative == ".") throw CliError::usage(entry + " is not a regular file");
    // The file as it is now; the one opened later must be the same.
    auto info = fsx::stat_path_nofollow(canonical);
    if (!info) throw CliError::usage("Cannot read " + entry + ": " + info.error().text());
    return {std::move(relative), info.value().device, info.value().inode};
}

std::vector<vault::AttachmentContent> load_attach_files(const McpServer& server,
                                                        const std::optional<std::vector<std::string>>& attachFiles,
                                                        const write::KeptAttachments& kept,
                                                        const std::function<void()>& beforeOpen) {
    // Returns before the root is looked up, so a call without files works even from a working
    // directory that would be refused.
    if (!attachFiles || attachFiles->empty()) return {};
    const std::vector<std::string>& entries = *attachFiles;
    // New and kept count together: three kept and two new are checked as five.
    write::check_attachment_count(kept.size() + entries.size());
    const fs::path root = attach_root(server);

    std::vector<CheckedAttachPath> checked;
    {
        const std::vector<fs::path> protectedDirs = exports::protected_export_roots(server.configDir, server.exportDir);
        for (const auto& entry : entries) checked.push_back(check_attach_path(root, protectedDirs, entry));
    }
    std::vector<std::string> names;
    // The name comes from the resolved path, so a link a.pdf to b.pdf is checked as b.pdf.
    for (const auto& c : checked) names.push_back(utf8::lossy(c.relative.filename().native()));
    write::check_attachment_names(names, kept);
    // Calling an empty std::function throws, and the default argument is empty.
    if (beforeOpen) beforeOpen();

    // One budget for the whole request: it starts at what the kept attachments leave and is
    // charged after each file.
    std::uint64_t budget = write::request_budget_left(kept);
    // Each attachment wipes its bytes when released, so a failure leaves no plaintext.
    std::vector<vault::AttachmentContent> out;
    // checked holds one element per entry in the same order, so index i means the same file in
    // both.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const CheckedAttachPath& c = checked[i];
        // Opened from the root down, not by the full path checked earlier, because a directory on
        // the way may have changed since.
        auto opened = fsx::open_beneath_root(root, c.relative.native());
        if (!opened)
            throw access_error("path_changed", entries[i] + " could not be opened safely inside the attach root: " +
                                                   opened.error().text());
        const fsx::Fd fd = opened.take();
        auto info = fsx::stat_open_file(fd.get());
        if (!info) throw fsx::io_error(info.error());
        // Compared on the open descriptor that is then read, so a later swap of the path has no
        // effect. An inode number is unique only within its device, hence both.
        if (info.value().device != c.device || info.value().inode != c.inode)
            throw access_error("path_changed", entries[i] + " could not be opened safely inside the attach root: " +
                                                   "the file was replaced after it was checked");
        vault::AttachmentContent a = write::read_attachment_file(fd.get(), root / c.relative);
        write::charge_request_budget(budget, a);
        out.push_back(std::move(a));
    }

    // Directories that became export directories meanwhile count as well.
    const std::vector<fs::path> protectedNow = exports::protected_export_roots(server.configDir, server.exportDir);
    // A refusal here still discards everything, since out has not been returned yet.
    for (std::size_t i = 0; i < entries.size(); ++i) check_not_protected_path(protectedNow, root / checked[i].relative, entries[i]);
    return out;
}

}  // namespace qvl::mcp
