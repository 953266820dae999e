// Managed export files: names, private files, undo on failure, the report.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <new>
#include <regex>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "exports/files.hpp"
#include "exports/held.hpp"
#include "exports/records.hpp"
#include "fsx/fsx.hpp"
#include "fsx_test_support.hpp"

namespace qvl::exports {
namespace {

using namespace test;

// The span views the string's own storage and copies nothing. A temporary passed straight into a
// call, as bytes_of("v") below, lives until that call ends; a span kept longer than its string
// would dangle.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The number goes before the last dot, so archive.tar.gz with n = 2 becomes "archive.tar (2).gz".
// A dot that leads the name starts no extension, hence ".env (2)", while a closing dot still
// counts as one, hence "name (2).". With n = 1 the name stays as it is.
TEST(ExportFiles, NumberedNames) {
    struct Case {
        const char* name;
        unsigned n;
        const char* want;
    } cases[] = {
        {"report.pdf", 1, "report.pdf"},     {"report.pdf", 2, "report (2).pdf"},
        {"report.pdf", 100, "report (100).pdf"}, {"archive.tar.gz", 2, "archive.tar (2).gz"},
        {".env", 2, ".env (2)"},             {"notes", 3, "notes (3)"},
        {"name.", 2, "name (2)."},
    };
    for (const auto& c : cases) EXPECT_EQ(numbered_export_name(c.name, c.n), c.want) << c.name << " " << c.n;
}

// Equal content is no reason to reuse a file: the second write of the same bytes gets a name of
// its own.
TEST(ExportFiles, TakenNamesAreNumberedUpToTheHundredth) {
    TempDir dir;
    const std::string content = "pdf bytes\n";
    EXPECT_EQ(write_unique_export_file(dir.path(), "report.pdf", bytes_of(content)), dir / "report.pdf");
    EXPECT_EQ(write_unique_export_file(dir.path(), "report.pdf", bytes_of(content)), dir / "report (2).pdf");
    // Whatever holds a name, a directory or a link included, is passed over.
    fs::create_directory(dir / "report (3).pdf");
    // A dangling link is the hard case. A check that follows links would call the name free, and
    // opening it plainly for writing would create the link's target instead.
    fs::create_symlink("/nonexistent", dir / "report (4).pdf");
    EXPECT_EQ(write_unique_export_file(dir.path(), "report.pdf", bytes_of(content)), dir / "report (5).pdf");
    EXPECT_EQ(read_file(dir / "report (5).pdf"), content);
    EXPECT_EQ(mode_of(dir / "report (5).pdf"), 0600u);
    EXPECT_FALSE(fs::exists("/nonexistent"));

    // n = 1 yields "full.txt" itself, so the loop fills "full.txt", "full (2).txt" and so on up to
    // "full (100).txt", which is every name the writer may try.
    for (unsigned n = 1; n <= 100; ++n) write_file(dir / numbered_export_name("full.txt", n), "x");
    auto e = error_of([&] { write_unique_export_file(dir.path(), "full.txt", bytes_of(content)); });
    EXPECT_EQ(e.message, "Too many files with the same name in the export directory");
    EXPECT_FALSE(fs::exists(dir / "full (101).txt"));
}

// The link here is the target directory itself, not a name inside it. The empty directory behind
// it shows that the refusal comes before any file is created there.
TEST(ExportFiles, ADirectoryThatIsALinkIsNotWrittenInto) {
    TempDir dir;
    TempDir outside;
    fs::create_directory_symlink(outside.path(), dir / "L1");
    auto e = error_of([&] { write_unique_export_file(dir / "L1", "secret", bytes_of("s3cret")); });
    EXPECT_EQ(e.code, "error");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A file size limit makes the write fail half way, as a full disk would.
class FileSizeLimit {
public:
    // Lowers the limit for the whole process until the object goes out of scope, so the scope
    // should hold nothing but the write under test.
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // Exceeding the limit raises SIGXFSZ, which by default ends the process. Once it is
        // ignored, write() returns an error instead, so this has to happen before the limit drops.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = saved_;
        // Only the soft limit changes. An unprivileged process may raise that again up to the hard
        // limit, but could not restore a hard limit it had lowered.
        lim.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        // The handler comes back only after the limit is lifted, the reverse of the constructor's
        // order, so at no time is the low limit in force with the default action.
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(ExportFiles, AFailedWriteLeavesNothingHalfWritten) {
    TempDir dir;
    // 64 KiB against a limit of 4096 bytes: the file can be created and begun, but not completed.
    const std::string big(64 * 1024, 'z');
    // Declared outside the block so that the checks run once the limit is lifted; the value is a
    // placeholder until error_of assigns the real error.
    CliError e = CliError::general("");
    {
        FileSizeLimit limit(4096);
        e = error_of([&] { write_unique_export_file(dir.path(), "big.bin", bytes_of(big)); });
    }
    EXPECT_TRUE(e.message.starts_with("I/O error: ")) << e.message;
    // The unfinished file could be removed, so there is no retained path to report in the details.
    EXPECT_FALSE(e.has_details());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ExportFiles, ExportNamesAndTheVaultGuard) {
    TempDir cfg;
    // The guard here never objects; it only counts how often it is asked.
    int guard_calls = 0;
    auto steady = [&] { ++guard_calls; };
    // 32 lowercase hex digits and a hyphen precede the base name. regex_match demands that the
    // whole name fits, so no other suffix gets through.
    const std::regex managed_name("[0-9a-f]{32}-(secret|credential|report\\.pdf)");

    struct Case {
        const char* requested;
        // What remains of the requested name: its last component, so "../../report.pdf" cannot
        // climb out of the directory, or "credential" when nothing usable is left, as with "..."
        // and "".
        const char* base;
    } cases[] = {{"secret", "secret"}, {"...", "credential"}, {"", "credential"}, {"../../report.pdf", "report.pdf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        auto out = export_file_guarded(cfg.path(), "p", "L1", c.requested, bytes_of("value"), steady);
        const std::string name = out.path.filename().string();
        EXPECT_TRUE(std::regex_match(name, managed_name)) << name;
        EXPECT_TRUE(name.ends_with(std::string("-") + c.base));
        // The expected path is canonical because the temporary directory may itself be reached
        // through a link.
        EXPECT_EQ(out.path.parent_path(), fs::canonical(cfg / "exports") / "L1");
        EXPECT_EQ(read_file(out.path), "value");
        EXPECT_EQ(mode_of(out.path), 0600u);
    }
    EXPECT_EQ(guard_calls, 8);  // before and after each write
}

TEST(ExportFiles, AVaultChangeUndoesTheWholeLeaseDirectory) {
    TempDir cfg;
    const auto locked = locked_error("The vault was locked (or unlocked again) while this operation ran; nothing was revealed.");
    // Changed before: nothing is created.
    auto e = error_of([&] {
        export_file_guarded(cfg.path(), "p", "L1", "secret", bytes_of("v"), [&] { throw locked; });
    });
    EXPECT_EQ(e.code, "locked");
    EXPECT_FALSE(fs::exists(cfg / "exports"));

    // Changed while writing: the directory with an earlier export goes too.
    auto first = export_file_guarded(cfg.path(), "p", "L1", "a", bytes_of("v"), [] {});
    int calls = 0;
    e = error_of([&] {
        export_file_guarded(cfg.path(), "p", "L1", "secret", bytes_of("v"), [&] {
            // Call 1 precedes the write and passes; call 2 follows it, so the throw comes when the
            // new file is already on disk.
            if (++calls == 2) throw locked;
        });
    });
    EXPECT_EQ(e.code, "locked");
    // The undo succeeded, so the guard's error arrives with its text unchanged.
    EXPECT_EQ(e.message, locked.message);
    EXPECT_EQ(e.kind, ErrorKind(ErrorKind::Locked));
    EXPECT_FALSE(fs::exists(first.path.parent_path()));
}

// A guard that fails for want of memory says nothing about the lease: the
// new file goes (it would outlive a command that reports failure), the
// lease's earlier exports stay. A file held until the command settles goes
// when the command fails and stays when it succeeds.
TEST(ExportFiles, AShortageAfterTheWriteRemovesTheNewFileAlone) {
    TempDir cfg;
    const auto earlier = export_file_guarded(cfg.path(), "p", "L1", "a", bytes_of("v"), [] {});
    // The three forms in which a shortage can arrive: the standard exception, the program's own
    // error, and an I/O error made from ENOMEM.
    const std::function<void()> shortages[] = {
        [] { throw std::bad_alloc(); },
        [] { throw CliError::out_of_memory("reading the lease"); },
        [] { throw CliError::from_io_errno(ENOMEM); },
    };
    for (const auto& shortage : shortages) {
        int calls = 0;
        bool thrown = false;
        // error_of is not used here because one of the shortages is a std::bad_alloc and not a
        // CliError.
        try {
            export_file_guarded(cfg.path(), "p", "L1", "secret", bytes_of("v"), [&] {
                if (++calls == 2) shortage();
            });
        } catch (const std::bad_alloc&) {
            thrown = true;
        } catch (const CliError& e) {
            thrown = e.for_lack_of_memory();
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(calls, 2);
        // Comparing the full listing also rules out a leftover under some other name.
        EXPECT_EQ(fsx::list_dir_names(earlier.path.parent_path()).take(),
                  std::vector<std::string>{earlier.path.filename().string()});
    }

    for (const bool fails : {true, false}) {
        const auto held = export_file_guarded(cfg.path(), "p", "L1", "held", bytes_of("v"), [] {});
        hold_until_settled(held.path);
        fails ? remove_held_exports() : settle_held_exports();
        // When the command failed, the file is already gone and this call finds nothing to do.
        // When it succeeded, settling has dropped the file from the held list, so this call must
        // leave it alone.
        remove_held_exports();  // a settled file is no longer held
        EXPECT_EQ(fs::exists(held.path), !fails);
    }
    EXPECT_TRUE(fs::exists(earlier.path));
}

TEST(ExportFiles, AnUndoThatCannotRemoveNamesTheRetainedFile) {
    TempDir base;
    fs::create_directories(base / "real/L1");
    write_file(base / "real/L1/f", "plaintext");
    // The directory's parent became a link: the removal refuses to follow it.
    fs::create_directory_symlink(base / "real", base / "via");
    CliError guard = locked_error("Your unlock lease expired during the operation.");
    guard.with_details({{"keep", 1}});
    // undo_export returns the error to raise rather than throwing it: the guard's error, extended
    // by what could not be deleted.
    auto e = undo_export(base / "via/L1", base / "via/L1/f", guard);
    EXPECT_TRUE(e.message.starts_with("Your unlock lease expired during the operation. An exported file was already "
                                      "written to " + (base / "via/L1/f").string() + " and could not be deleted ("))
        << e.message;
    EXPECT_TRUE(e.message.ends_with("). Delete it; qvl retries cleanup on its next run."));
    ASSERT_TRUE(e.has_details());
    // The path is reported as the caller gave it, through the link, not resolved to "real".
    EXPECT_EQ((*e.details)["retainedPath"], (base / "via/L1/f").string());
    EXPECT_TRUE((*e.details)["cleanupError"].get<std::string>().starts_with("Refusing to use ")) << *e.details;
    // The new details are merged into those the guard's error already had.
    EXPECT_EQ((*e.details)["keep"], 1);
    EXPECT_EQ(e.code, "locked");
    EXPECT_TRUE(fs::exists(base / "real/L1/f"));
}

TEST(ExportFiles, PrintedResult) {
    testing::internal::CaptureStdout();
    print_export_result(true, "/tmp/x y/L1/abc-secret", true, true);
    const auto doc = testing::internal::GetCapturedStdout();
    EXPECT_EQ(doc, "{\n  \"managed\": true,\n  \"path\": \"/tmp/x y/L1/abc-secret\",\n  \"verified\": true\n}\n");

    testing::internal::CaptureStdout();
    // The line break and the two spaces after it shrink to one space, so a path cannot break the
    // result into a second line.
    print_export_result(false, "/tmp/a\n  b/secret", false, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Saved /tmp/a b/secret (unverified)\n");

    testing::internal::CaptureStdout();
    // The byte 0xFF is not valid UTF-8, and nlohmann::json throws by default when it dumps such a
    // string. The output carries U+FFFD in its place, the bytes EF BF BD.
    print_export_result(true, "/tmp/\xff/s", false, true);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("/tmp/\xEF\xBF\xBD/s"), std::string::npos);
}

}  // namespace
}  // namespace qvl::exports
