/*
 * Maps the kind held by a VaultError to one fixed sentence for people; Decrypt and Encrypt append
 * the text they carry, so the reader sees its cause.
 */
#include "vault/vault_error.hpp"

namespace qvl::vault {

std::string VaultError::message() const {
    switch (kind_) {
        case Kind::Armor: return "Expected armored age ciphertext";
        case Kind::NoRecipients: return "No enrolled recipients are available";
        case Kind::InvalidPublicKey: return "Invalid age public key";
        case Kind::InvalidIdentity: return "Invalid age identity";
        case Kind::IdentityMismatch: return "The private identity does not match your public key";
        case Kind::NotPassphraseWrapped: return "Expected a passphrase-wrapped age identity";
        case Kind::IncorrectPassphrase: return "Incorrect unlock passphrase";
        case Kind::Decrypt: return "Unable to decrypt: " + detail_;
        case Kind::Encrypt: return "Unable to encrypt: " + detail_;
    }
    // Each enumerator returns above, so only a kind_ outside the enum gets here.
    return "Unable to decrypt: " + detail_;
}

}  // namespace qvl::vault
