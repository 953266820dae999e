#include "api/trust_store.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include "error/error.hpp"
#include "error/memory_end.hpp"
#include "platform/platform.hpp"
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

// The deleter of a unique_ptr to what an OpenSSL function frees.
template <auto Free>
struct FreedBy {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};
void openssl_free(void* p) noexcept { OPENSSL_free(p); }
template <class T>
using OpensslBuffer = std::unique_ptr<T, FreedBy<&openssl_free>>;

// A certificate of the default file, as read: decoding one (its key through
// OpenSSL's providers, about 0.2 ms) waits until a chain looks for its
// subject, so a store of the system's 150 CAs costs no more to load than a
// store of one.
struct FileCertificate {
    OpensslBuffer<unsigned char> der;
    long size = 0;
    bool trusted_form = false;  // "TRUSTED CERTIFICATE": OpenSSL's trust settings follow the DER
    std::unique_ptr<X509_NAME, FreedBy<&X509_NAME_free>> subject;
};
// Made whole at load, only read after: lookups on several threads need no lock.
using FileIndex = std::vector<FileCertificate>;

// The subject of a certificate's DER, read without decoding the rest:
// Certificate ::= SEQUENCE { TBSCertificate ::= SEQUENCE { [0] version
// OPTIONAL, serialNumber, signature, issuer, validity, subject, ... }, ... }.
// Null when the DER is not one, or the subject is empty (no chain names it).
X509_NAME* subject_of(const unsigned char* der, long size) {
    const unsigned char* p = der;
    const unsigned char* end = der + size;
    const unsigned char* element = p;  // where the element read last begins
    long length = 0;
    int tag = 0, cls = 0;
    const auto next = [&] {
        element = p;
        const int read = ASN1_get_object(&p, &length, &tag, &cls, end - p);
        return (read & 0x81) == 0;  // neither an error nor an indefinite length
    };
    if (!next() || tag != V_ASN1_SEQUENCE || !next() || tag != V_ASN1_SEQUENCE) return nullptr;
    end = p + length;
    if (!next()) return nullptr;
    if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {
        p += length;
        if (!next()) return nullptr;
    }
    for (int passed = 0; passed < 4; ++passed) {  // serialNumber, signature, issuer, validity
        p += length;
        if (!next()) return nullptr;
    }
    if (tag != V_ASN1_SEQUENCE) return nullptr;
    const unsigned char* at = element;
    X509_NAME* subject = d2i_X509_NAME(nullptr, &at, p + length - element);
    if (subject != nullptr && X509_NAME_entry_count(subject) == 0) {
        X509_NAME_free(subject);
        return nullptr;
    }
    return subject;
}

// Reads the default file (SSL_CERT_FILE, else OpenSSL's own). One that is
// not there, unreadable, or holds no certificate holds none, as for
// OpenSSL; false only when the system or OpenSSL refused memory.
bool read_default_file(FileIndex& index) {
    const std::optional<std::string> set = platform::env(X509_get_default_cert_file_env());
    const std::string path = set ? *set : X509_get_default_cert_file();
    errno = 0;
    std::unique_ptr<BIO, FreedBy<&BIO_free>> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return !refused_memory_below();
    for (;;) {
        char* type = nullptr;
        char* header = nullptr;
        unsigned char* der = nullptr;
        long size = 0;
        errno = 0;
        if (PEM_read_bio(bio.get(), &type, &header, &der, &size) != 1) break;  // the end, or what cannot be read
        const OpensslBuffer<char> type_held(type), header_held(header);
        FileCertificate c{OpensslBuffer<unsigned char>(der), size, false, nullptr};
        c.trusted_form = std::strcmp(type, PEM_STRING_X509_TRUSTED) == 0;
        if (!c.trusted_form && std::strcmp(type, PEM_STRING_X509) != 0 && std::strcmp(type, PEM_STRING_X509_OLD) != 0)
            continue;  // a CRL or a key: no chain is built from it
        c.subject.reset(subject_of(der, size));
        if (c.subject) index.push_back(std::move(c));
    }
    return !refused_memory_below();
}

// A chain looks for certificates of `name`: the file's are added to the
// store, each decoded whole first. OpenSSL decodes a certificate's
// extensions once, on first use, and keeps a decoding cut short by memory
// as "invalid" (the CA would never again issue a chain), so one refused
// memory is dropped, not added, and the next chain decodes it anew.
int find_in_file(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    const auto* index = static_cast<const FileIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || name == nullptr || index == nullptr || store == nullptr) return 0;
    bool added = false;
    for (const FileCertificate& c : *index) {
        if (X509_NAME_cmp(c.subject.get(), name) != 0) continue;
        const RefusalWatch watch;
        const unsigned char* p = c.der.get();
        X509* cert = c.trusted_form ? d2i_X509_AUX(nullptr, &p, c.size) : d2i_X509(nullptr, &p, c.size);
        if (cert != nullptr) (void)X509_get_extension_flags(cert);
        if (cert != nullptr && !watch.refused() && X509_STORE_add_cert(store, cert) == 1) added = true;
        X509_free(cert);
    }
    if (!added) return 0;
    // As OpenSSL's own lookups: `ret` borrows the store's certificate.
    if (X509_STORE_lock(store) != 1) return 0;
    X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
    const bool found = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
    X509_STORE_unlock(store);
    if (found) X509_free(cert);
    return found ? 1 : 0;
}

void free_file_index(X509_LOOKUP* lookup) { delete static_cast<FileIndex*>(X509_LOOKUP_get_method_data(lookup)); }

// The lookup of the default file, made once and kept (stores hold it); one
// that could not be made is not kept.
X509_LOOKUP_METHOD* file_lookup_method() {
    static std::atomic<X509_LOOKUP_METHOD*> held{nullptr};
    if (X509_LOOKUP_METHOD* m = held.load(std::memory_order_acquire)) return m;
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("qvl: the default file, decoded as chains need it");
    if (made == nullptr || X509_LOOKUP_meth_set_get_by_subject(made, &find_in_file) != 1 ||
        X509_LOOKUP_meth_set_free(made, &free_file_index) != 1) {
        X509_LOOKUP_meth_free(made);
        return nullptr;
    }
    X509_LOOKUP_METHOD* first = nullptr;
    if (held.compare_exchange_strong(first, made, std::memory_order_acq_rel)) return made;
    X509_LOOKUP_meth_free(made);
    return first;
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

// Made with every refusal on this thread counted: OpenSSL drops what it
// could not hold without a word.
X509_STORE* detail::load_trust_store() {
    const RefusalWatch watch;
    ERR_clear_error();  // what an earlier step left there is not this load's
    std::unique_ptr<X509_STORE, FreedBy<&X509_STORE_free>> store(X509_STORE_new());
    auto index = std::make_unique<FileIndex>();
    // X509_STORE_set_default_paths less its third lookup, an OSSL_STORE of
    // the same directory: that one fetches its loader on first use, and
    // refused memory there leaves a null function that a later lookup calls.
    X509_LOOKUP_METHOD* method = store ? file_lookup_method() : nullptr;
    X509_LOOKUP* file = method != nullptr ? X509_STORE_add_lookup(store.get(), method) : nullptr;
    // A setting OpenSSL will not take (an empty one, a file or directory that
    // is not there, unreadable or not of certificates) holds no certificate.
    // One the system had no memory to read is a shortage.
    bool refused = file != nullptr && !read_default_file(*index);
    if (file != nullptr) X509_LOOKUP_set_method_data(file, index.release());
    X509_LOOKUP* dir = file != nullptr ? X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir()) : nullptr;
    errno = 0;
    if (dir != nullptr && X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT) != 1)
        refused = refused_memory_below() || refused;
    // As libcurl sets its own store: an intermediate in the store may end a chain.
    const bool made = dir != nullptr && X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) == 1;
    ERR_clear_error();
    if (!made || refused || watch.refused()) throw CliError::out_of_memory("loading the system's trust store");
    return store.release();
}

void prepare_tls() {
    static std::once_flag once;
    std::call_once(once, [] {
        set_up_libssl();
        g_store = detail::load_trust_store();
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
