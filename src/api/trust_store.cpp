#include "api/trust_store.hpp"

#include <mutex>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "error/error.hpp"
#include "error/memory_end.hpp"

namespace qvl::api {

namespace {

X509_STORE* g_store = nullptr;  // made once, never freed: connections share it

// Made with every refusal on this thread counted: OpenSSL drops a
// certificate of the file it could not hold without a word.
X509_STORE* load_default_store() {
    const RefusalWatch watch;
    X509_STORE* store = X509_STORE_new();
    // As libcurl sets its own store: an intermediate in the store may end a chain.
    const bool made = store != nullptr && X509_STORE_set_default_paths(store) == 1 &&
                      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) == 1;
    if (!made || watch.refused()) {
        X509_STORE_free(store);
        ERR_clear_error();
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

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), g_store);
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
