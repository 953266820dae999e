// OpenSSL refused memory at each of its allocations in turn, inside every
// primitive the program uses: the primitive gives its right result or the
// memory error, never a wrong result, a failed authentication, a mismatched
// key or an "internal failure" that would be read as the input's fault.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "error/memory_end.hpp"
#include "lease_files/seal.hpp"
#include "vault/crypto.hpp"

using namespace qvl;
using namespace qvl::vault;

namespace {

// The fake shortage: on the armed thread, the allocation numbered `fail_at`
// (from 0) is refused, and with `for_good` every later one too.
thread_local long t_countdown = -1;
thread_local bool t_for_good = false;
thread_local bool t_refused = false;

bool refuse() {
    if (t_countdown < 0) return false;
    if (t_countdown == 0) {
        t_refused = true;
        if (!t_for_good) t_countdown = -1;
        return true;
    }
    --t_countdown;
    return false;
}

// Refusals are counted as the program's own allocator for OpenSSL counts them
// (std::malloc here is the unit binary's wrapped one, which refuses too).
void* counted(void* p) {
    if (p == nullptr) qvl::note_refused_allocation();
    return p;
}
void* test_malloc(std::size_t n, const char*, int) { return counted(refuse() ? nullptr : std::malloc(n)); }
void* test_realloc(void* p, std::size_t n, const char*, int) {
    if (n == 0) {
        std::free(p);
        return nullptr;
    }
    return counted(refuse() ? nullptr : std::realloc(p, n));
}
void test_free(void* p, const char*, int) { std::free(p); }

// Before main: OpenSSL takes other allocators only before its first one.
const bool g_installed = CRYPTO_set_mem_functions(test_malloc, test_realloc, test_free) == 1;

std::string hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

crypto::ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

struct Op {
    const char* name;
    std::function<std::string()> run;  // a text of the result; "false"/"nothing" where the primitive says no
};

}  // namespace

TEST(CryptoMemory, ARefusedAllocationIsNamedAsOneInEveryPrimitive) {
    ASSERT_TRUE(g_installed) << "OpenSSL allocated before the test's allocator was installed";
    crypto::prepare();
    const std::uint8_t scalar[32] = {1, 2, 3};
    std::uint8_t peer[32];
    const std::uint8_t other[32] = {7, 7, 7};
    crypto::x25519_base(other, peer);
    const std::uint8_t key[32] = {42};
    const SecretBytes sealed_gcm = crypto::aes256gcm_seal(key, bytes("plain"), bytes("aad"));
    std::uint8_t sealed_chacha[5 + crypto::ChaChaPoly::kTag];
    const std::uint8_t nonce[12] = {};
    ASSERT_TRUE(crypto::ChaChaPoly(key).seal(nonce, bytes("plain"), sealed_chacha));
    const SecretBytes lease_sealed = seal_with_lease_keys(bytes("identity"), bytes("local key"), bytes("share"),
                                                          bytes("aad"));

    const Op ops[] = {
        {"sha256", [] { return hex(crypto::sha256(bytes("abc")).data(), 32); }},
        {"Sha256",
         [] {
             crypto::Sha256 h;
             h.update(std::string_view("ab"));
             h.update(std::string_view("c"));
             return hex(h.finish().data(), 32);
         }},
        {"hmac_sha256", [] { return hex(crypto::hmac_sha256(bytes("key"), bytes("data")).data(), 32); }},
        {"hkdf_sha256",
         [] {
             std::uint8_t out[32];
             crypto::hkdf_sha256(bytes("ikm"), bytes("salt"), "info", out, sizeof out);
             return hex(out, sizeof out);
         }},
        {"scrypt",
         [] {
             std::uint8_t out[32];
             if (!crypto::scrypt(bytes("pass"), bytes("salt"), 10, out, sizeof out)) return std::string("false");
             return hex(out, sizeof out);
         }},
        {"x25519_base",
         [&] {
             std::uint8_t out[32];
             if (!crypto::x25519_base(scalar, out)) return std::string("false");
             return hex(out, sizeof out);
         }},
        {"x25519",
         [&] {
             std::uint8_t out[32];
             if (!crypto::x25519(scalar, peer, out)) return std::string("false");
             return hex(out, sizeof out);
         }},
        {"aes256gcm_seal", [&] { return std::to_string(crypto::aes256gcm_seal(key, bytes("plain"), {}).size()); }},
        {"aes256gcm_open",
         [&] {
             auto plain = crypto::aes256gcm_open(key, sealed_gcm, bytes("aad"));
             return plain ? hex(plain->data(), plain->size()) : std::string("nothing");
         }},
        {"ChaChaPoly::open",
         [&] {
             crypto::ChaChaPoly aead(key);
             std::uint8_t out[5];
             if (!aead.open(nonce, crypto::ByteView(sealed_chacha, sizeof sealed_chacha), out)) return std::string("false");
             return hex(out, sizeof out);
         }},
        {"open_with_lease_keys",
         [&] {
             auto plain = open_with_lease_keys(lease_sealed, bytes("local key"), bytes("share"), bytes("aad"));
             return plain ? hex(plain->data(), plain->size()) : std::string("nothing");
         }},
    };
    for (const Op& op : ops) {
        const std::string want = op.run();
        for (const bool for_good : {false, true}) {
            for (long at = 0;; ++at) {
                ASSERT_LT(at, 1000) << op.name << ": no end to its allocations";
                t_countdown = at;
                t_for_good = for_good;
                t_refused = false;
                std::string got;
                try {
                    got = op.run();
                } catch (const CliError& e) {
                    got = e.for_lack_of_resources() && e.message.starts_with("Out of memory: ") ? "<memory>"
                                                                                                 : "<" + e.message + ">";
                }
                t_countdown = -1;
                const bool refused = t_refused;
                if (!refused) {
                    EXPECT_EQ(got, want) << op.name;
                    break;  // every allocation of the primitive was refused once
                }
                if (got != want) {
                    EXPECT_EQ(got, "<memory>") << op.name << ": allocation " << at << (for_good ? " on" : " alone")
                                               << " refused";
                }
            }
        }
    }
}
