#pragma once
// The error of every vault operation (age encryption and decryption, armor,
// identity keys). Callers turn it into the CliError of their context.
#include <string>

namespace qvl::vault {

class VaultError {
public:
    enum class Kind {
        Armor,
        NoRecipients,
        InvalidPublicKey,
        InvalidIdentity,
        IdentityMismatch,
        NotPassphraseWrapped,
        IncorrectPassphrase,
        Decrypt,
        Encrypt,
    };

    static VaultError armor() { return VaultError(Kind::Armor); }
    static VaultError no_recipients() { return VaultError(Kind::NoRecipients); }
    static VaultError invalid_public_key() { return VaultError(Kind::InvalidPublicKey); }
    static VaultError invalid_identity() { return VaultError(Kind::InvalidIdentity); }
    static VaultError identity_mismatch() { return VaultError(Kind::IdentityMismatch); }
    static VaultError not_passphrase_wrapped() { return VaultError(Kind::NotPassphraseWrapped); }
    static VaultError incorrect_passphrase() { return VaultError(Kind::IncorrectPassphrase); }
    static VaultError decrypt(std::string text) { return VaultError(Kind::Decrypt, std::move(text)); }
    static VaultError encrypt(std::string text) { return VaultError(Kind::Encrypt, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // The carried text of Decrypt and Encrypt; empty for the other kinds.
    const std::string& detail() const noexcept { return detail_; }
    // The text shown to people.
    std::string message() const;

    friend bool operator==(const VaultError&, const VaultError&) = default;

private:
    explicit VaultError(Kind k, std::string d = {}) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace qvl::vault
