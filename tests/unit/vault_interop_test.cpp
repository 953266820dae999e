// The reference age and age-keygen commands as the independent peer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "fsx_test_support.hpp"
#include "vault/age.hpp"

using namespace qvl;
using namespace qvl::vault;

namespace {

// Round-trips data between the project's age code and the installed age commands, in both
// directions and through a passphrase-wrapped identity. The fixture makes a fresh key pair with
// age-keygen in a temporary directory and keeps the secret key line, which the tests parse or wrap
// as they need. The two sides exchange only files in that directory, and each command must exit
// with 0 before its output is read. Without the age tools the tests are skipped, not failed.
bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

int run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    // std::system returns a wait status, so the exit code has to be extracted from it. A shell
    // ended by a signal gives -1, which no real exit code equals.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

using qvl::test::read_file;
using qvl::test::write_file;

class VaultInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have("age") || !have("age-keygen")) GTEST_SKIP() << "the reference age is not installed";
        ASSERT_EQ(run("age-keygen -o " + (dir_ / "key.txt").string() + " 2>/dev/null"), 0);
        std::string key_file = read_file(dir_ / "key.txt");
        std::istringstream lines(key_file);
        std::string line;
        // The key file also holds comment lines, so only a line that begins with the secret key
        // prefix is taken.
        while (std::getline(lines, line))
            if (line.rfind("AGE-SECRET-KEY-1", 0) == 0) identity_text_ = line;
        ASSERT_FALSE(identity_text_.empty());
    }
    std::string payload(std::size_t n) const {
        std::string p(n, '\0');
        // Repeatable bytes that also depend on the 256-byte block: index 1 gives 131, index 257
        // gives 131 ^ 1 = 130.
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>((i * 131) ^ (i >> 8));
        return p;
    }
    qvl::test::TempDir dir_;
    std::string identity_text_;
};

}  // namespace

TEST_F(VaultInterop, ReferenceDecryptsWhatWeEncrypt) {
    auto id = parse_age_identity(identity_text_);
    ASSERT_TRUE(id.ok());
    auto other = UnlockedIdentity::generate();
    // age encrypts in chunks of 65536 bytes: these sizes are an empty file, exactly one chunk, and
    // three chunks plus 3393 bytes.
    for (std::size_t n : {std::size_t{0}, std::size_t{65536}, std::size_t{200001}}) {
        std::string plain = payload(n);
        // Two recipients: the reference must find its own stanza among them.
        auto enc = age_encrypt_to_recipients(std::string_view(plain), {other.recipient(), id->recipient()});
        ASSERT_TRUE(enc.ok());
        write_file(dir_ / "ours.age", *enc);
        ASSERT_EQ(run("age -d -i " + (dir_ / "key.txt").string() + " -o " + (dir_ / "out.bin").string() + " " +
                      (dir_ / "ours.age").string()),
                  0)
            << n;
        EXPECT_EQ(read_file(dir_ / "out.bin"), plain) << n;
    }
}

TEST_F(VaultInterop, WeDecryptWhatReferenceEncrypts) {
    auto id = parse_age_identity(identity_text_);
    ASSERT_TRUE(id.ok());
    std::vector<UnlockedIdentity> with{*id};
    // A single byte, exactly two chunks, and two chunks plus 18928 bytes.
    for (std::size_t n : {std::size_t{1}, std::size_t{131072}, std::size_t{150000}}) {
        std::string plain = payload(n);
        write_file(dir_ / "in.bin", plain);
        ASSERT_EQ(run("age -a -r " + id->recipient() + " -o " + (dir_ / "theirs.age").string() + " " +
                      (dir_ / "in.bin").string()),
                  0);
        auto dec = decrypt_armored(read_file(dir_ / "theirs.age"), with);
        ASSERT_TRUE(dec.ok()) << dec.error().message();
        EXPECT_EQ(std::string(dec->begin(), dec->end()), plain) << n;
    }
}

TEST_F(VaultInterop, UnwrapsWhatReferenceEncryptsWithPassphrase) {
    // age -p insists on a terminal; script(1) gives it one.
    if (!have("script")) GTEST_SKIP() << "script(1) is not installed";
    std::string text = identity_text_ + "\n";
    write_file(dir_ / "identity.txt", text);
    // The passphrase is sent twice because age asks for a confirmation. With -e, script returns
    // the exit status of age, so the assertion below sees a failed encryption.
    std::string cmd = "printf 'correct horse\\ncorrect horse\\n' | script -qec \"age -p -a -o " +
                      (dir_ / "wrapped.age").string() + " " + (dir_ / "identity.txt").string() +
                      "\" /dev/null >/dev/null 2>&1";
    ASSERT_EQ(run(cmd), 0);
    std::string wrapped = read_file(dir_ / "wrapped.age");
    ASSERT_NE(wrapped.find("-----BEGIN AGE ENCRYPTED FILE-----"), std::string::npos);
    std::string recipient = *identity_recipient(identity_text_);

    auto ok = unwrap_passphrase_identity(wrapped, "correct horse", recipient);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->view(), text);
    // Same file and recipient as before, so the passphrase alone accounts for the error kind.
    auto wrong = unwrap_passphrase_identity(wrapped, "wrong horse", recipient);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), VaultError::Kind::IncorrectPassphrase);
}
