#pragma once
// The trust store every TLS connection verifies against: OpenSSL's default
// file and directory (which SSL_CERT_FILE and SSL_CERT_DIR name), loaded once
// and shared, so no connection loads it wherever memory then stands.
#include <openssl/types.h>

namespace qvl::api {

// Loads the trust store and runs OpenSSL's one-time set-ups (every kind of
// algorithm and a TLS context made once: OpenSSL keeps what a refusal left
// out there for good, failing every later connection). Once per process:
// the first client of an https origin calls it, main at the start of a
// session. A refusal throws CliError::out_of_memory; after a refusal in the
// set-up every later call does (what OpenSSL kept half made would fail a
// handshake), after one in the load the next call loads again.
void prepare_tls();

// Has each TLS context of a connection made with `easy` verify against the
// shared store instead of libcurl loading its own CA file. Calls
// prepare_tls(). Returns false when libcurl could not take the setting.
bool use_shared_trust_store(void* easy);

namespace detail {
// A new store as prepare_tls loads it, for the caller to free: the default
// file read and the default directories named (their certificates decoded
// as chains look for them, each whole before the store takes it). A setting that
// holds no certificate is no error; a refusal of memory throws
// CliError::out_of_memory.
X509_STORE* load_trust_store();
}  // namespace detail

}  // namespace qvl::api
