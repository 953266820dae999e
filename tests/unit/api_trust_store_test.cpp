// The trust store under refused memory: its load, and the lookups of a chain
// that decode the default file's certificates as they are needed.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <memory>
#include <string>

#include "api/trust_store.hpp"
#include "error/error.hpp"
#include "fsx_test_support.hpp"
#include "refused_allocations.hpp"
#include "vault/crypto.hpp"

namespace qvl {
namespace {

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Store = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// A certificate of `subject` for `key`, signed by `signer` as `issuer`
// (itself when null); a CA with basic constraints.
Cert certificate(const char* subject, EVP_PKEY* key, const X509* issuer, EVP_PKEY* signer, bool ca) {
    Cert x(X509_new(), &X509_free);
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), ca ? 1 : 2);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
    X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer != nullptr ? const_cast<X509*>(issuer) : x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(x.get(), signer, EVP_sha256());
    return x;
}

std::string pem(const X509* x) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Where the CA stands: among others in the default file (SSL_CERT_FILE), or
// in the default directory (SSL_CERT_DIR), as OpenSSL hashes it there.
enum class Where { File, Directory };

// A CA and a server certificate it issued; each verification gets the
// server's certificate afresh, as each handshake does.
class TrustStoreTest : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        ASSERT_TRUE(ca_key_ && leaf_key_);
        Cert other = certificate("another CA", ca_key_.get(), nullptr, ca_key_.get(), true);
        ca_ = certificate("qvl test CA", ca_key_.get(), nullptr, ca_key_.get(), true);
        leaf_ = certificate("localhost", leaf_key_.get(), ca_.get(), ca_key_.get(), false);
        std::filesystem::create_directory(dir_ / "certs");
        if (GetParam() == Where::File) {
            test::write_file(dir_ / "ca.pem", pem(other.get()) + pem(ca_.get()));
        } else {
            test::write_file(dir_ / "ca.pem", pem(other.get()));
            char hashed[16];
            std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(ca_.get()),
                                                                              nullptr, nullptr, nullptr));
            test::write_file(dir_ / "certs" / hashed, pem(ca_.get()));
        }
    }

    bool verifies(X509_STORE* store) const {
        Cert leaf(X509_dup(leaf_.get()), &X509_free);
        X509_STORE_CTX* ctx = leaf ? X509_STORE_CTX_new() : nullptr;
        const bool ok = ctx != nullptr && X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr) == 1 &&
                        X509_verify_cert(ctx) == 1;
        X509_STORE_CTX_free(ctx);
        return ok;
    }

    test::TempDir dir_;
    test::EnvGuard env_{{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}, {"SSL_CERT_DIR", (dir_ / "certs").string()}};
    Key ca_key_{EVP_EC_gen("P-256"), &EVP_PKEY_free};
    Key leaf_key_{EVP_EC_gen("P-256"), &EVP_PKEY_free};
    Cert ca_{nullptr, &X509_free};
    Cert leaf_{nullptr, &X509_free};
};

// Each allocation of the load refused in turn: the load fails as a shortage,
// or the store it made trusts the CA; never a store short of a certificate.
TEST_P(TrustStoreTest, ALoadRefusedMemoryFailsAsAShortage) {
    long memory = 0;
    for (long n = 0;; ++n) {
        Store store(nullptr, &X509_STORE_free);
        long refused = 0;
        try {
            test::RefusedAllocations refuse(n, 1);
            store.reset(api::detail::load_trust_store());
            refused = refuse.refused();
        } catch (const CliError& e) {
            EXPECT_TRUE(e.for_lack_of_memory()) << "allocation " << n << ": " << e.message;
            ++memory;
            continue;
        } catch (const std::bad_alloc&) {
            ++memory;
            continue;
        }
        EXPECT_TRUE(verifies(store.get())) << "allocation " << n << " refused";
        if (refused == 0) break;
    }
    EXPECT_GT(memory, 0);
}

// Each allocation of the first chain refused in turn (the CA is read and
// decoded then): that chain may fail, the next one is built. OpenSSL keeps a
// certificate whose key or extensions were decoded short of memory (no key,
// extensions "invalid"), which would fail every later chain.
TEST_P(TrustStoreTest, AnIssuerDecodedShortOfMemoryIsDecodedAgainForTheNextChain) {
    long failed = 0;
    for (long n = 0;; ++n) {
        Store store(nullptr, &X509_STORE_free);
        try {
            store.reset(api::detail::load_trust_store());
        } catch (const CliError& e) {
            FAIL() << e.message;
        }
        long refused = 0;
        bool first = false;
        {
            test::RefusedAllocations refuse(n, 1);
            first = verifies(store.get());
            refused = refuse.refused();
        }
        failed += first ? 0 : 1;
        EXPECT_TRUE(verifies(store.get())) << "allocation " << n << " refused";
        if (refused == 0) {
            EXPECT_TRUE(first);
            break;
        }
    }
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(WhereTheCaStands, TrustStoreTest, ::testing::Values(Where::File, Where::Directory),
                         [](const auto& info) { return info.param == Where::File ? "File" : "Directory"; });

// A certificate with a P-256 key, as a server sends one.
constexpr const char* kServerCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBjTCCATOgAwIBAgIUOkGVXBy78gT8Dl+Q85+d1gLPKKMwCgYIKoZIzj0EAwIw
GzEZMBcGA1UEAwwQcXZsIGRlY29kZSBwcm9iZTAgFw0yNjEyMTgwODMxNDhaGA8y
MTI2MTEyNDA4MzE0OFowGzEZMBcGA1UEAwwQcXZsIGRlY29kZSBwcm9iZTBZMBMG
ByqGSM49AgEGCCqGSM49AwEHA0IABC/wO/RFHzjIFZBcDmMYsc/y6VohjhKyZzio
e3b7d+t344nK9220oaFIjLchCvb1I/R6+VDHd+5gfS5MC/kVnTqjUzBRMB0GA1Ud
DgQWBBRhrVOeyoRbGnWhkJ8w/S9JHPTGlTAfBgNVHSMEGDAWgBRhrVOeyoRbGnWh
kJ8w/S9JHPTGlTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIBhZ
wbMTYZ0nDgOyuU1gXidZIgX60fJM2LXcUsBUpvhVAiEA8JIu01vGnNhHnPAxwY0t
Zzg49X39ewjB83PqFKRxf7c=
-----END CERTIFICATE-----
)";

// Whether the certificate decodes with its key, as a handshake reads it.
bool server_key_decodes() {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(kServerCertificate, -1), &BIO_free);
    Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    return cert && X509_get0_pubkey(cert.get()) != nullptr;
}

// OpenSSL makes each kind of algorithm (key decoders among them) on its
// first use and keeps what a refused allocation left out for the process's
// life; TLS is set up as a session's start sets it up, and then each
// allocation of the first certificate read is refused in turn: the key of
// the next one decodes. (Each run in a fresh child: this process uses
// OpenSSL before none.)
TEST(TlsSetUp, NoKindOfAlgorithmIsLeftShortByARefusalAfterIt) {
    const test::EnvGuard env{{"SSL_CERT_FILE", "/nonexistent/qvl-test.pem"}, {"SSL_CERT_DIR", "/nonexistent"}};
    const auto set_up = [] {
        vault::crypto::prepare();
        api::prepare_tls();
    };
    const long before = test::run_refused_in_child(0, 0, set_up).allocations;
    const long through = test::run_refused_in_child(0, 0, [&] {
                             set_up();
                             (void)server_key_decodes();
                         }).allocations;
    ASSERT_GT(before, 0);
    ASSERT_GT(through, before);
    long swept = 0;
    for (long k = before; k < through; ++k, ++swept) {
        const test::ChildRun run = test::run_refused_in_child(k, 1, [&] {
            set_up();
            (void)server_key_decodes();
            if (!server_key_decodes()) throw CliError::general("the key does not decode");
        });
        ASSERT_EQ(run.signal, 0) << "allocation " << k;
        EXPECT_EQ(run.said.find("error:"), std::string::npos) << "allocation " << k << " refused: " << run.said;
    }
    EXPECT_GT(swept, 10);
}

}  // namespace
}  // namespace qvl
