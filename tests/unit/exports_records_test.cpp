// Lease export directories and their record files.
#include <gtest/gtest.h>

#include <mutex>

#include "exports/records.hpp"
#include "fsx_test_support.hpp"

namespace qvl::exports {
namespace {

using namespace test;

// A record lies at export-dirs/<profile>/<lease id>.<first 16 hex digits of the path's SHA-256>.
// The digest is taken over the path's text, so another spelling of the same directory would give
// another record.
TEST(ExportRecords, RecordNameIsLeaseIdAndDigestOfThePath) {
    // Digest worked out apart: sha256("/x/exports/L1")[:16].
    EXPECT_EQ(export_record_path("/cfg", "p", "L1", "/x/exports/L1"), fs::path("/cfg/export-dirs/p/L1.ff584be0d4d01c81"));
    EXPECT_EQ(export_record_content("/x/exports/L1"), "/x/exports/L1");
    // Two roots under one lease give two records.
    EXPECT_NE(export_record_path("/cfg", "p", "L1", "/y/L1"), export_record_path("/cfg", "p", "L1", "/x/exports/L1"));
}

TEST(ExportRecords, RegisterWritesThePathOnceAndPrivately) {
    TempDir cfg;
    // The test never creates this directory. Registering works on the path alone.
    const fs::path dir = cfg / "somewhere/L1";
    register_export_dir(cfg.path(), "p", "L1", dir);
    const fs::path record = export_record_path(cfg.path(), "p", "L1", dir);
    EXPECT_EQ(read_file(record), dir.string());  // no line end
    EXPECT_EQ(mode_of(record), 0600u);
    EXPECT_EQ(mode_of(cfg / "export-dirs"), 0700u);
    EXPECT_TRUE(is_registered_export_dir(cfg.path(), "p", "L1", dir));
    // The profile is part of the record's path, so the same lease id and directory under "q" lead
    // to a file that does not exist.
    EXPECT_FALSE(is_registered_export_dir(cfg.path(), "q", "L1", dir));
    EXPECT_FALSE(is_registered_export_dir(cfg.path(), "p", "L1", cfg / "other/L1"));
    register_export_dir(cfg.path(), "p", "L1", dir);  // the same directory again: accepted
    EXPECT_EQ(read_file(record), dir.string());
}

// The directory's last component must equal the lease id byte for byte. Wiping later relies on the
// same match to tell a lease directory from any other, so a doubtful path is refused when it is
// registered.
TEST(ExportRecords, RegisterRefusesWhatItCannotProve) {
    TempDir cfg;
    struct Case {
        const char* name;
        std::string leaseId;
        // A path with a trailing separator has an empty last component, so "x/L1/" cannot match
        // "L1". In the cases with a dot or a leading hyphen the two do match, and the id itself is
        // what is refused.
        fs::path dir;
    } cases[] = {
        {"last component in another case", "L1", cfg / "x/l1"},
        {"last component differs", "L1", cfg / "x/L2"},
        {"trailing separator", "L1", cfg / "x/L1/"},
        {"lease id with a dot", "L.1", cfg / "x/L.1"},
        {"lease id starting with a hyphen", "-L", cfg / "x/-L"},
        {"path not UTF-8", "L1", cfg / "x\xff/L1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = error_of([&] { register_export_dir(cfg.path(), "p", c.leaseId, c.dir); });
        EXPECT_EQ(e.message, "Invalid export directory");
    }
    // All the refusals come before the records directory is made, so a bad request leaves no
    // trace.
    EXPECT_FALSE(fs::exists(cfg / "export-dirs"));
}

TEST(ExportRecords, AnExistingRecordNamingAnotherDirectoryIsRefused) {
    TempDir cfg;
    const fs::path dir = cfg / "x/L1";
    const fs::path record = export_record_path(cfg.path(), "p", "L1", dir);
    fs::create_directories(record.parent_path());
    // The file name carries the digest of one path while the content names another. The name alone
    // therefore proves nothing, and the content has to be compared too.
    write_file(record, "/elsewhere/L1");
    auto e = error_of([&] { register_export_dir(cfg.path(), "p", "L1", dir); });
    EXPECT_NE(e.message.find("names another directory"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("nothing was exported"), std::string::npos);
    EXPECT_EQ(read_file(record), "/elsewhere/L1");  // never rewritten
    // The record file exists, yet the directory does not count as registered, since the content
    // differs.
    EXPECT_FALSE(is_registered_export_dir(cfg.path(), "p", "L1", dir));
    // Nor is a default export made into it.
    fs::create_directories(cfg / "exports");
    // fs::canonical throws for a path that does not exist, so "exports" is created first. The
    // canonical form is needed because the record's digest must be that of the exact path
    // ensure_lease_export_dir will use.
    const fs::path def = fs::canonical(cfg / "exports") / "L1";
    const fs::path def_record = export_record_path(cfg.path(), "p", "L1", def);
    write_file(def_record, "/elsewhere/L1");
    EXPECT_NE(error_of([&] { ensure_lease_export_dir(cfg.path(), "p", "L1"); }).message.find("names another directory"),
              std::string::npos);
}

// Asking twice gives the same path and still one record, so a command can call this before each
// export without checking first.
TEST(ExportRecords, DefaultDirectoryIsReusedUnderOneLease) {
    TempDir cfg;
    const fs::path a = ensure_lease_export_dir(cfg.path(), "p", "L1");
    const fs::path b = ensure_lease_export_dir(cfg.path(), "p", "L1");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, fs::canonical(cfg / "exports") / "L1");
    EXPECT_EQ(mode_of(cfg / "exports"), 0700u);
    EXPECT_EQ(mode_of(a), 0700u);
    EXPECT_EQ(list_export_records(cfg.path(), "p").size(), 1u);
    EXPECT_TRUE(is_registered_export_dir(cfg.path(), "p", "L1", a));
    // The lease id becomes a path component, and "../x" would lead out of "exports". It is refused
    // before any path is built from it that could be used.
    EXPECT_EQ(error_of([&] { ensure_lease_export_dir(cfg.path(), "p", "../x"); }).message,
              "The server returned a malformed lease id; nothing was exported.");
}

TEST(ExportRecords, LinksAtExportDirectoriesAreRefused) {
    TempDir cfg;
    TempDir outside;
    fs::create_directories(cfg / "exports");
    fs::create_directory_symlink(outside.path(), cfg / "exports/L1");
    auto e = error_of([&] { ensure_lease_export_dir(cfg.path(), "p", "L1"); });
    EXPECT_NE(e.message.find("it is a symbolic link"), std::string::npos) << e.message;
    // The link is found before the directory is registered. A record left here would have a later
    // wipe look at a place that was never used for exports.
    EXPECT_TRUE(list_export_records(cfg.path(), "p").empty());

    TempDir cfg2;
    // The same refusal one level higher: here "exports" itself is the link, and the lease
    // directory would have been created behind it.
    fs::create_directory_symlink(outside.path(), cfg2 / "exports");
    e = error_of([&] { ensure_lease_export_dir(cfg2.path(), "p", "L1"); });
    EXPECT_NE(e.message.find("it is a symbolic link"), std::string::npos) << e.message;
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(ExportRecords, McpRootUsesOnlyItsOwnDirectories) {
    TempDir cfg;
    TempDir root;
    std::mutex lock;
    const std::optional<fs::path> export_root = root.path();
    // A std::mutex cannot be copied, so the place refers to this one, and the mutex must outlive
    // every place built on it.
    const McpExportPlace server{cfg.path(), export_root, lock};
    const fs::path canonical_root = fs::canonical(root.path());

    // A directory that was there before and has no record may hold the user's own files. Adopting
    // it would expose them to the next wipe, so the call reports a conflict.
    fs::create_directory(root / "L1");
    auto e = error_of([&] { prepare_mcp_export_dir(server, "p", "L1"); });
    EXPECT_EQ(e.code, "export_dir_conflict");
    EXPECT_TRUE(e.message.starts_with((canonical_root / "L1").string() + " already exists and is not a qvl export"));
    EXPECT_TRUE(list_export_records(cfg.path(), "p").empty());

    const fs::path dir = prepare_mcp_export_dir(server, "p", "L2");
    EXPECT_EQ(dir, canonical_root / "L2");
    const fs::path record = export_record_path(cfg.path(), "p", "L2", dir);
    EXPECT_EQ(read_file(record), dir.string());
    EXPECT_EQ(prepare_mcp_export_dir(server, "p", "L2"), dir);  // registered: reused

    // fs::remove deletes a directory only when it is empty, which holds here because nothing was
    // exported into it.
    fs::remove(dir);  // deleted by the user: made again, the record as it was
    EXPECT_EQ(prepare_mcp_export_dir(server, "p", "L2"), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    // The remade directory has the same path and so the same digest, which leads back to the one
    // existing record.
    EXPECT_EQ(list_export_records(cfg.path(), "p").size(), 1u);

    // Without a root, the exports go to the default directory under the configuration directory.
    const std::optional<fs::path> no_root;
    const McpExportPlace plain{cfg.path(), no_root, lock};
    const fs::path l3 = prepare_mcp_export_dir(plain, "p", "L3");
    EXPECT_EQ(l3, fs::canonical(cfg / "exports") / "L3");
    EXPECT_EQ(error_of([&] { prepare_mcp_export_dir(server, "p", ""); }).message,
              "The server returned a malformed lease id; nothing was exported.");
}

// The lease id is the file name up to its first dot, so "L2.whatever.else" belongs to L2. "nodot"
// has no dot and "-bad" is no valid id, so both are passed over without a word, leaving four of
// the six entries.
TEST(ExportRecords, ListingReadsWhatItCanAndSaysWhyNot) {
    TempDir cfg;
    EXPECT_TRUE(list_export_records(cfg.path(), "p").empty());  // no records directory
    const fs::path records = export_records_dir(cfg.path(), "p");
    fs::create_directories(records);
    write_file(records / "L1.abc", "/some/L1");
    write_file(records / "L2.whatever.else", "");
    write_file(records / "nodot", "/x/nodot");
    write_file(records / "-bad.abc", "/x/-bad");
    write_file(records / "L3.abc", "\xff\xfe");
    fs::create_directory(records / "L4.abc");

    auto list = list_export_records(cfg.path(), "p");
    std::map<std::string, ExportRecord> by_id;
    // Directories are read in no fixed order, so the records are looked up by id rather than by
    // position.
    for (auto& r : list) by_id[r.leaseId] = r;
    // Stops the test here if one is missing, because operator[] below would quietly insert an
    // empty record for an absent id.
    ASSERT_EQ(by_id.size(), 4u);
    EXPECT_EQ(by_id["L1"].dir, fs::path("/some/L1"));
    EXPECT_EQ(by_id["L1"].recordPath, records / "L1.abc");
    EXPECT_FALSE(by_id["L2"].dir);  // an empty path is not absolute
    EXPECT_EQ(by_id["L2"].reason, "the recorded path is not absolute and normalised");
    // A record that cannot be used is still listed, without a directory but with a reason, so that
    // a wipe can report it instead of passing over it.
    EXPECT_FALSE(by_id["L3"].dir);
    EXPECT_EQ(by_id["L3"].reason, "the recorded path cannot be decoded");
    EXPECT_FALSE(by_id["L4"].dir);
    EXPECT_EQ(by_id["L4"].reason, "Refusing to use " + (records / "L4.abc").string() + ": it is not a regular file");
}

TEST(ExportRecords, OnlyAbsoluteNormalPathsNameADirectory) {
    TempDir cfg;
    const fs::path records = export_records_dir(cfg.path(), "p");
    fs::create_directories(records);
    // Each would be resolved against the current directory of whoever wipes,
    // or names the directory by a detour.
    const char* refused[] = {"L", "./L", "L/..", "/x/./L", "/x/y/../L", "/x//L", "/x/L/."};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        // Starting afresh leaves one record per turn, so list[0] is the one just written.
        fs::remove_all(records);
        fs::create_directories(records);
        write_file(records / "L.abc", text);
        auto list = list_export_records(cfg.path(), "p");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_FALSE(list[0].dir);
        // "/x//L" and "/x/y/../L" may well name a proper directory, but they are refused for their
        // spelling; nothing is normalised on the reader's behalf.
        EXPECT_EQ(list[0].reason, "the recorded path is not absolute and normalised");
    }
    write_file(records / "L.abc", "/x/y/L");
    auto list = list_export_records(cfg.path(), "p");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].dir, fs::path("/x/y/L"));
}

TEST(ExportRecords, ARecordsDirectoryThatIsALinkIsNotRead) {
    TempDir cfg;
    TempDir planted;
    // The planted record would be valid if it were read: absolute, normalised and ending in its
    // lease id. Only the link keeps it out of the list.
    write_file(planted / "L1.abc", (planted / "L1").string());
    fs::create_directories(cfg / "export-dirs");
    fs::create_directory_symlink(planted.path(), cfg / "export-dirs/p");
    // The link gives an empty list, as a missing directory does, and not an error.
    EXPECT_TRUE(list_export_records(cfg.path(), "p").empty());
}

}  // namespace
}  // namespace qvl::exports
