#include "api/trust_store.hpp"

#include <cerrno>
#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include "error/error.hpp"
#include "error/memory_end.hpp"
#include "vault/crypto.hpp"

namespace qvl::api {

namespace {

X509_STORE* g_store = nullptr;  // made once, never freed: connections share it

// Whether a failed OpenSSL step was refused memory: by OpenSSL (counted
// already) or by the system under it (fopen's buffer, which only errno and
// the error queue tell). Empties the queue.
bool refused_memory_below() {
    const bool system = errno == ENOMEM;
    return vault::crypto::take_error_queue().memory || system;
}

// Made with every refusal on this thread counted: OpenSSL drops a
// certificate of the file it could not hold without a word.
X509_STORE* load_default_store() {
    const RefusalWatch watch;
    ERR_clear_error();  // what an earlier step left there is not this load's
    X509_STORE* store = X509_STORE_new();
    // X509_STORE_set_default_paths less its third lookup, an OSSL_STORE of
    // the same directory: that one fetches its loader on first use, and
    // refused memory there leaves a null function that a later lookup calls.
    X509_LOOKUP* file = store != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
    X509_LOOKUP* dir = file != nullptr ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    // A setting OpenSSL will not take (an empty one, a file or directory that
    // is not there, unreadable or not of certificates) holds no certificate.
    // One the system had no memory to read is a shortage.
    errno = 0;
    bool refused = file != nullptr && X509_LOOKUP_load_file(file, nullptr, X509_FILETYPE_DEFAULT) != 1 &&
                   refused_memory_below();
    errno = 0;
    if (dir != nullptr && X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT) != 1)
        refused = refused_memory_below() || refused;
    // As libcurl sets its own store: an intermediate in the store may end a chain.
    const bool made = dir != nullptr && X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) == 1;
    // Each certificate decodes its extensions once, on first use, and keeps
    // the result: one decoded short of memory would stay "invalid" for every
    // later chain (an issuer never found). Decoded here, where a refusal
    // fails the load.
    if (made) {
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
            if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) (void)X509_get_extension_flags(cert);
    }
    ERR_clear_error();
    if (!made || refused || watch.refused()) {
        X509_STORE_free(store);
        throw CliError::out_of_memory("loading the system's trust store");
    }
    return store;
}

// libssl's state made once: the first context sets it up.
void set_up_libssl() {
    const RefusalWatch watch;
    const bool init = OPENSSL_init_ssl(0, nullptr) == 1;
    SSL_CTX* ctx = init ? SSL_CTX_new(TLS_client_method()) : nullptr;
    SSL_CTX_free(ctx);
    if (ctx == nullptr || watch.refused()) {
        ERR_clear_error();
        throw CliError::out_of_memory("setting up TLS");
    }
}

// Leaves every verdict as it was; notes a chain that failed because the
// system refused memory (the directory's certificates are opened as a chain
// is built, and a refused fopen reads as an issuer not there).
int note_memory_in_verification(int ok, X509_STORE_CTX*) {
    if (ok == 0 && errno == ENOMEM) note_refused_allocation();
    return ok;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
    SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set1_cert_store(ctx, g_store);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &note_memory_in_verification);
    return CURLE_OK;
}

}  // namespace

void prepare_tls() {
    static std::once_flag once;
    std::call_once(once, [] {
        set_up_libssl();
        g_store = load_default_store();
    });
}

bool use_shared_trust_store(void* easy) {
    prepare_tls();
    CURL* e = static_cast<CURL*>(easy);
    // No CA file or directory of libcurl's: it would load one for each connection.
    return curl_easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
           curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) == CURLE_OK;
}

}  // namespace qvl::api
