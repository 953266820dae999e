// The attachment files of the MCP write tools: the attach root, the path
// checks, protected directories and files changed between check and open.
#include <unistd.h>

#include <gtest/gtest.h>

#include "exports/records.hpp"
#include "fsx_test_support.hpp"
#include "mcp/attach_files.hpp"

namespace qvl::mcp {
namespace {

using test::error_of;
using test::EnvGuard;
using test::TempDir;
using test::write_file;

// root/ holds the files and the configuration directory; outside.txt lies beside it.
struct Tree {
    // The other members are built from this one, so the declaration order matters. The base is
    // made canonical because the expected messages spell out full paths below it, and a temporary
    // directory reached through a link would otherwise give another spelling.
    TempDir d;
    fs::path base = fs::canonical(d.path());
    fs::path root = base / "root";
    fs::path cfg = root / "cfg";

    // The configuration directory lies inside the root, so a refusal of its files can come only
    // from its protection and not from the containment check. The two links part the same rules:
    // link-out leads out of the root, link-cfg stays inside it but ends in cfg.
    Tree() {
        fs::create_directories(root / "sub");
        fs::create_directories(cfg);
        write_file(root / "a.txt", "alpha");
        write_file(root / "sub" / "b.txt", "beta");
        write_file(root / "other.txt", "other");
        write_file(base / "outside.txt", "outside");
        write_file(cfg / "config.json", "{}");
        fs::create_symlink(base / "outside.txt", root / "link-out");
        fs::create_symlink(cfg / "config.json", root / "link-cfg");
    }

    // With nullopt the server has no root of its own and falls back on the working directory,
    // which WorkingDirectoryAsRoot relies on.
    McpServer server(std::optional<fs::path> attachRoot) const {
        McpOptions o;
        o.attachRoot = std::move(attachRoot);
        return McpServer(cfg, std::nullopt, o);
    }

    // Passes no kept attachments, so only the listed files count towards the limit and the name
    // check. The hook beforeOpen runs once the checks have passed and before a file is opened;
    // tests change the tree there.
    std::vector<vault::AttachmentContent> load(const std::vector<std::string>& files,
                                               const std::function<void()>& beforeOpen = {}) const {
        return load_attach_files(server(root), files, {}, beforeOpen);
    }
};

// Restores the working directory at the end of a test.
struct CwdGuard {
    fs::path saved = fs::current_path();
    ~CwdGuard() { fs::current_path(saved); }
};

// Loads each entry alone against the same tree. Relative entries start at the attach root, and a
// path is judged by where it ends: sub/../a.txt is accepted although it holds "..", while link-out
// is refused although its own name lies in the root.
TEST(McpAttach, PathChecks) {
    Tree t;
    const std::string root = t.root.string();
    struct Case {
        std::string entry;
        std::string code;     // empty: accepted
        std::string message;  // for refusals
    } cases[] = {
        {"a.txt", "", ""},
        {"sub/../a.txt", "", ""},
        {root + "/sub/b.txt", "", ""},
        {"../outside.txt", "path_outside_attach_root", "../outside.txt is outside the allowed attach root " + root},
        {t.base.string() + "/outside.txt", "path_outside_attach_root",
         t.base.string() + "/outside.txt is outside the allowed attach root " + root},
        {"link-out", "path_outside_attach_root", "link-out is outside the allowed attach root " + root},
        {"link-cfg", "path_protected",
         "link-cfg is inside qvl's configuration or an export directory and cannot be attached"},
        {"cfg/config.json", "path_protected",
         "cfg/config.json is inside qvl's configuration or an export directory and cannot be attached"},
        {".", "usage", ". is not a regular file"},
        {"sub", "usage", root + "/sub is not a regular file"},
        {"missing", "usage", "Cannot read missing: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        if (c.code.empty()) {
            auto got = t.load({c.entry});
            ASSERT_EQ(got.size(), 1u) << c.entry;
            EXPECT_EQ(got[0].type, "text/plain") << c.entry;
            continue;
        }
        // The whole text is compared. Outside and protected paths are quoted as they were typed,
        // but "sub" comes back as its full path, so the table spells out each form.
        const CliError e = error_of([&] { t.load({c.entry}); });
        EXPECT_EQ(e.code, c.code) << c.entry;
        EXPECT_EQ(e.message, c.message) << c.entry;
    }
    // The results keep the order of the list, and a name is the file's name alone.
    auto both = t.load({"a.txt", "sub/b.txt"});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].name, "a.txt");
    EXPECT_EQ(std::string(both[1].bytes.begin(), both[1].bytes.end()), "beta");
}

TEST(McpAttach, CountAndNamesComeBeforeAnyFile) {
    Tree t;
    // The count is checked before the attach root is even looked for.
    const McpServer nowhere = t.server(t.base / "missing-root");
    // One more than the limit of 20. The entries are also all alike, so the message expected here
    // shows that the count is judged before duplicate names as well.
    const std::vector<std::string> many(21, "a.txt");
    EXPECT_EQ(error_of([&] { load_attach_files(nowhere, many, {}); }).message,
              "An asset can have at most 20 attachments; this would make 21");
    // A single file passes the count, so now the missing root is what stops the call.
    const CliError bad_root = error_of([&] { load_attach_files(nowhere, std::vector<std::string>{"a.txt"}, {}); });
    EXPECT_EQ(bad_root.message,
              "Attach root " + (t.base / "missing-root").string() + " is not usable: No such file or directory (os error 2)");
    // No files: nothing is looked at, not even the missing root.
    EXPECT_TRUE(load_attach_files(nowhere, std::vector<std::string>{}, {}).empty());
    EXPECT_TRUE(load_attach_files(nowhere, std::nullopt, {}).empty());

    // Another directory but the same file name: duplicates are found by the name an attachment
    // would get, not by its path.
    write_file(t.root / "sub" / "a.txt", "again");
    bool opened = false;
    const CliError dup = error_of([&] { t.load({"a.txt", "sub/a.txt"}, [&] { opened = true; }); });
    EXPECT_EQ(dup.message, "An attachment named \"a.txt\" already exists or is listed twice; remove it first or rename the file");
    // The hook did not run, so the refusal came before the step that opens files.
    EXPECT_FALSE(opened);
    // A kept attachment of that name, unless it is removed.
    const std::vector<api::AttachmentMeta> listed = {{"a.txt", "text/plain", 5}};
    EXPECT_EQ(error_of([&] { load_attach_files(t.server(t.root), std::vector<std::string>{"a.txt"},
                                               write::kept_attachments(listed, {})); })
                  .code,
              "usage");
    EXPECT_EQ(load_attach_files(t.server(t.root), std::vector<std::string>{"a.txt"},
                                write::kept_attachments(listed, {"a.txt"}))
                  .size(),
              1u);

    // A full asset takes a new file only in place of one it removes.
    std::vector<api::AttachmentMeta> full;
    // Twenty kept names, f0 to f19. Removing f3 leaves 19, and one new file makes 20, which is
    // still allowed. Removing "none" matches nothing, so 20 + 1 = 21 is refused by the count.
    for (int i = 0; i < 20; ++i) full.push_back({"f" + std::to_string(i), "", 1});
    EXPECT_EQ(load_attach_files(t.server(t.root), std::vector<std::string>{"a.txt"}, write::kept_attachments(full, {"f3"}))
                  .size(),
              1u);
    EXPECT_EQ(error_of([&] {
                  load_attach_files(t.server(t.root), std::vector<std::string>{"a.txt"},
                                    write::kept_attachments(full, {"none"}));
              }).message,
              "An asset can have at most 20 attachments; this would make 21");
}

TEST(McpAttach, WorkingDirectoryAsRoot) {
    Tree t;
    // Declared after the tree so that it is destroyed first: the process leaves the temporary
    // directory before that is cleaned up.
    CwdGuard cwd;
    const fs::path home = t.base / "home";
    fs::create_directories(home / "proj");
    write_file(home / "proj" / "f.txt", "f");
    EnvGuard env({{"HOME", home.string()}});
    // Built once, before the directory changes below, so these cases also show that the working
    // directory is read when files are loaded and not when the server is made.
    const McpServer server = t.server(std::nullopt);
    // The home directory, a parent of it and the filesystem root are each too wide to serve as a
    // default root. None of them holds an f.txt, yet the error is about the root, so the file is
    // not looked up first.
    for (const fs::path& dir : {home, t.base, fs::path("/")}) {
        fs::current_path(dir);
        const CliError e = error_of([&] { load_attach_files(server, std::vector<std::string>{"f.txt"}, {}); });
        EXPECT_EQ(e.code, "attach_root_required") << dir;
        EXPECT_EQ(e.message, "attachFiles is disabled because this MCP server's working directory is " + dir.string() +
                                 ". The user must start it with `--attach-root <directory with the files>`.");
    }
    // A directory below home is narrow enough.
    fs::current_path(home / "proj");
    EXPECT_EQ(load_attach_files(server, std::vector<std::string>{"f.txt"}, {}).size(), 1u);
}

TEST(McpAttach, FileChangedBetweenCheckAndOpen) {
    struct Swap {
        const char* what;
        std::function<void(const Tree&)> swap;
    } swaps[] = {
        {"file swapped for a link into the configuration directory",
         [](const Tree& t) {
             fs::remove(t.root / "a.txt");
             fs::create_symlink(t.cfg / "config.json", t.root / "a.txt");
         }},
        {"directory swapped for a link", [](const Tree& t) {
             fs::rename(t.root / "sub", t.root / "sub-old");
             fs::create_symlink(t.cfg, t.root / "sub");
             // Puts a file where sub/b.txt now leads. Without it the open would fail just because
             // nothing is there, and the followed link would go untested.
             write_file(t.cfg / "b.txt", "secret");
         }},
        {"file replaced by another file", [](const Tree& t) { fs::rename(t.root / "other.txt", t.root / "a.txt"); }},
    };
    for (const auto& s : swaps) {
        // Each swap spoils its tree, so each gets a new one.
        Tree t;
        const CliError e = error_of([&] { t.load({"a.txt", "sub/b.txt"}, [&] { s.swap(t); }); });
        EXPECT_EQ(e.code, "path_changed") << s.what;
        EXPECT_EQ(e.kind.tag(), ErrorKind::Access) << s.what;
        EXPECT_TRUE(e.message.find("could not be opened safely inside the attach root: ") != std::string::npos)
            << s.what << ": " << e.message;
    }
}

TEST(McpAttach, DirectoryRegisteredForExportsWhileReading) {
    Tree t;
    const std::string lease = "L1";
    // At the time of the check L1 is a plain directory in the root and passes. The hook then
    // registers it, so the refusal shows that protected directories are looked up again after the
    // first check.
    fs::create_directories(t.root / lease);
    write_file(t.root / lease / "x.txt", "x");
    const CliError e = error_of([&] {
        t.load({"L1/x.txt"}, [&] { exports::register_export_dir(t.cfg, "default", lease, t.root / lease); });
    });
    EXPECT_EQ(e.code, "path_protected");
    EXPECT_EQ(e.message, "L1/x.txt is inside qvl's configuration or an export directory and cannot be attached");
}

}  // namespace
}  // namespace qvl::mcp
