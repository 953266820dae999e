#pragma once
// The trust store every TLS connection verifies against: OpenSSL's default
// file and directory (which SSL_CERT_FILE and SSL_CERT_DIR name), loaded once
// and shared, so no connection loads it wherever memory then stands.
namespace qvl::api {

// Loads the trust store and runs libssl's one-time set-up (a TLS context
// made once: OpenSSL keeps a refusal there for good, failing every later
// connection). Once per process; main calls it at start for the commands
// that call the service. A refusal throws CliError::out_of_memory and the
// next call tries again.
void prepare_tls();

// Has each TLS context of a connection made with `easy` verify against the
// shared store instead of libcurl loading its own CA file. Calls
// prepare_tls(). Returns false when libcurl could not take the setting.
bool use_shared_trust_store(void* easy);

}  // namespace qvl::api
