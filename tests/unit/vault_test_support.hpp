#pragma once
// Helpers of the vault tests: files that the program itself never writes
// (passphrase-wrapped identities, mixed headers), built from the primitives.
#include <string>
#include <vector>

#include "vault/age.hpp"
#include "vault/crypto.hpp"

namespace qvl::vault::test {

inline AgeStanza scrypt_stanza(const FileKey& file_key, std::string_view passphrase, unsigned log_n) {
    static constexpr std::string_view label = "age-encryption.org/v1/scrypt";
    std::uint8_t salt[16];
    crypto::random_fill(salt, sizeof salt);
    std::string full_salt(label);
    full_salt.append(reinterpret_cast<const char*>(salt), sizeof salt);
    crypto::Key32 key;
    EXPECT_TRUE(crypto::scrypt(bytes_of(passphrase), bytes_of(full_salt), log_n, key.data(), key.size()));
    AgeStanza st;
    st.type = "scrypt";
    st.args = {base64_encode(ByteView(salt, 16), false), std::to_string(log_n)};
    st.body.resize(32);
    crypto::ChaChaPoly aead(key.data());
    const std::uint8_t nonce[12] = {};
    EXPECT_TRUE(aead.seal(nonce, file_key, st.body.data()));
    return st;
}

// An armored age file with the given stanzas, whose file key is `file_key`.
inline std::string encrypt_with_stanzas(const FileKey& file_key, const std::vector<AgeStanza>& stanzas,
                                        std::string_view plaintext) {
    auto header = prepare_age_header(file_key, stanzas);
    auto r = age_stream_encrypt(header, bytes_of(plaintext));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::string();
}

inline FileKey random_file_key() {
    FileKey k;
    crypto::random_fill(k.data(), k.size());
    return k;
}

// A passphrase-encrypted armored file, as `age -p` writes it.
inline std::string passphrase_encrypt(std::string_view plaintext, std::string_view passphrase, unsigned log_n = 4) {
    auto fk = random_file_key();
    return encrypt_with_stanzas(fk, {scrypt_stanza(fk, passphrase, log_n)}, plaintext);
}

}  // namespace qvl::vault::test
