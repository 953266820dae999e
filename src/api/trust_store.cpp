#include "api/trust_store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <openssl/asn1.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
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

// Reads the certificates of a PEM file into `into`. One that is not there,
// unreadable, or holds no certificate holds none, as for OpenSSL; false only
// when the system or OpenSSL refused memory. `opened`, when given, says
// whether the file could be opened.
bool read_certificates(const char* path, FileIndex& into, bool* opened = nullptr) {
    errno = 0;
    std::unique_ptr<BIO, FreedBy<&BIO_free>> bio(BIO_new_file(path, "r"));
    if (opened != nullptr) *opened = bio != nullptr;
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
        if (c.subject) into.push_back(std::move(c));
    }
    return !refused_memory_below();
}

// The certificates of `name` among `certs` go into the store, each decoded
// whole first. OpenSSL decodes a certificate's key as it reads it and its
// extensions once, on first use, and keeps what memory cut short (a key
// not there: "decode error"; extensions "invalid"), so the CA would never
// again issue a chain: one refused memory is dropped, not added, and the
// next chain decodes it anew.
bool add_certificates_of(X509_STORE* store, const FileIndex& certs, const X509_NAME* name) noexcept {
    bool added = false;
    for (const FileCertificate& c : certs) {
        if (X509_NAME_cmp(c.subject.get(), name) != 0) continue;
        const RefusalWatch watch;
        const unsigned char* p = c.der.get();
        X509* cert = c.trusted_form ? d2i_X509_AUX(nullptr, &p, c.size) : d2i_X509(nullptr, &p, c.size);
        if (cert != nullptr) (void)X509_get_extension_flags(cert);
        if (cert != nullptr && !watch.refused() && X509_STORE_add_cert(store, cert) == 1) added = true;
        X509_free(cert);
    }
    return added;
}

// As OpenSSL's own lookups answer: `ret` borrows the store's certificate.
int found_in_store(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) noexcept {
    if (X509_STORE_lock(store) != 1) return 0;
    X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
    const bool found = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
    X509_STORE_unlock(store);
    if (found) X509_free(cert);
    return found ? 1 : 0;
}

// A chain looks for certificates of `name` in the default file, indexed at load.
int find_in_file(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) noexcept {
    const auto* index = static_cast<const FileIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || name == nullptr || index == nullptr || store == nullptr) return 0;
    return add_certificates_of(store, *index, name) ? found_in_store(store, name, ret) : 0;
}

// The default directories (SSL_CERT_DIR, else OpenSSL's own), as OpenSSL
// splits them.
using Directories = std::vector<std::string>;

// ... and in them, as OpenSSL's hashed directory: the files HASH.0, HASH.1,
// ... of the name's hash, read as the chain asks (so one the system had no
// memory to read is read again by the next chain). Called from OpenSSL's C
// code: nothing may be thrown through it.
int find_in_directories(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                        X509_OBJECT* ret) noexcept {
    const auto* dirs = static_cast<const Directories*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || name == nullptr || dirs == nullptr || store == nullptr) return 0;
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok != 1) return 0;
    bool added = false;
    try {
        for (const std::string& dir : *dirs) {
            for (int k = 0;; ++k) {
                char leaf[32];
                std::snprintf(leaf, sizeof leaf, "/%08lx.%d", hash, k);
                const std::string path = dir + leaf;
                FileIndex certs;
                bool opened = false;
                if (!read_certificates(path.c_str(), certs, &opened)) note_refused_allocation();
                if (!opened) break;  // the last of the hash's files, or one the system could not open
                added = add_certificates_of(store, certs, name) || added;
            }
        }
    } catch (const std::bad_alloc&) {
        note_refused_allocation();
    }
    return added ? found_in_store(store, name, ret) : 0;
}

void free_file_index(X509_LOOKUP* lookup) { delete static_cast<FileIndex*>(X509_LOOKUP_get_method_data(lookup)); }
void free_directories(X509_LOOKUP* lookup) { delete static_cast<Directories*>(X509_LOOKUP_get_method_data(lookup)); }

// A lookup method, made once and kept (stores hold it); one that could not
// be made is not kept.
template <auto Find, auto Free>
X509_LOOKUP_METHOD* lookup_method(const char* name) {
    static std::atomic<X509_LOOKUP_METHOD*> held{nullptr};
    if (X509_LOOKUP_METHOD* m = held.load(std::memory_order_acquire)) return m;
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new(name);
    if (made == nullptr || X509_LOOKUP_meth_set_get_by_subject(made, Find) != 1 ||
        X509_LOOKUP_meth_set_free(made, Free) != 1) {
        X509_LOOKUP_meth_free(made);
        return nullptr;
    }
    X509_LOOKUP_METHOD* first = nullptr;
    if (held.compare_exchange_strong(first, made, std::memory_order_acq_rel)) return made;
    X509_LOOKUP_meth_free(made);
    return first;
}

// Adds a lookup of `Find` holding `data` to the store; null when refused.
template <auto Find, auto Free, class Data>
X509_LOOKUP* add_lookup(X509_STORE* store, const char* name, std::unique_ptr<Data> data) {
    X509_LOOKUP_METHOD* method = lookup_method<Find, Free>(name);
    X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup != nullptr) X509_LOOKUP_set_method_data(lookup, data.release());
    return lookup;
}

// OpenSSL makes the algorithms of each kind (key decoders, key managers,
// signatures, ...) from its providers once, at the kind's first use, and
// what a refused allocation left out then stays out for the process's life:
// with a decoder missing, every later handshake fails on the server's key
// ("decode error"). Each kind is made here, where a refusal is seen.
void make_every_algorithm() {
    EVP_CIPHER_do_all_provided(nullptr, [](EVP_CIPHER*, void*) {}, nullptr);
    EVP_MD_do_all_provided(nullptr, [](EVP_MD*, void*) {}, nullptr);
    EVP_MAC_do_all_provided(nullptr, [](EVP_MAC*, void*) {}, nullptr);
    EVP_KDF_do_all_provided(nullptr, [](EVP_KDF*, void*) {}, nullptr);
    EVP_RAND_do_all_provided(nullptr, [](EVP_RAND*, void*) {}, nullptr);
    EVP_KEYMGMT_do_all_provided(nullptr, [](EVP_KEYMGMT*, void*) {}, nullptr);
    EVP_KEYEXCH_do_all_provided(nullptr, [](EVP_KEYEXCH*, void*) {}, nullptr);
    EVP_SIGNATURE_do_all_provided(nullptr, [](EVP_SIGNATURE*, void*) {}, nullptr);
    EVP_ASYM_CIPHER_do_all_provided(nullptr, [](EVP_ASYM_CIPHER*, void*) {}, nullptr);
    EVP_KEM_do_all_provided(nullptr, [](EVP_KEM*, void*) {}, nullptr);
    OSSL_DECODER_do_all_provided(nullptr, [](OSSL_DECODER*, void*) {}, nullptr);
    OSSL_ENCODER_do_all_provided(nullptr, [](OSSL_ENCODER*, void*) {}, nullptr);
}

// libssl's state made once: the first context sets it up.
void set_up_libssl() {
    const RefusalWatch watch;
    const bool init = OPENSSL_init_ssl(0, nullptr) == 1;
    if (init) make_every_algorithm();
    SSL_CTX* ctx = init ? SSL_CTX_new(TLS_client_method()) : nullptr;
    SSL_CTX_free(ctx);
    if (ctx == nullptr || watch.refused()) {
        ERR_clear_error();
        throw CliError::out_of_memory("setting up TLS");
    }
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
    SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set1_cert_store(ctx, g_store);
    return CURLE_OK;
}

}  // namespace

// Made with every refusal on this thread counted: OpenSSL drops what it
// could not hold without a word.
X509_STORE* detail::load_trust_store() {
    const RefusalWatch watch;
    ERR_clear_error();  // what an earlier step left there is not this load's
    std::unique_ptr<X509_STORE, FreedBy<&X509_STORE_free>> store(X509_STORE_new());
    // X509_STORE_set_default_paths less its third lookup, an OSSL_STORE of
    // the same directory: that one fetches its loader on first use, and
    // refused memory there leaves a null function that a later lookup calls.
    // A setting OpenSSL will not take (an empty one, a file or directory that
    // is not there, unreadable or not of certificates) holds no certificate.
    // One the system had no memory to read is a shortage.
    auto index = std::make_unique<FileIndex>();
    const std::optional<std::string> file_set = platform::env(X509_get_default_cert_file_env());
    bool refused = !read_certificates(file_set ? file_set->c_str() : X509_get_default_cert_file(), *index);
    auto dirs = std::make_unique<Directories>();
    const std::optional<std::string> dir_set = platform::env(X509_get_default_cert_dir_env());
    const std::string listed = dir_set ? *dir_set : X509_get_default_cert_dir();
    for (std::size_t at = 0; at <= listed.size();) {
        const std::size_t end = std::min(listed.find(':', at), listed.size());
        if (end > at) dirs->emplace_back(listed, at, end - at);
        at = end + 1;
    }
    const bool made =
        store && add_lookup<&find_in_file, &free_file_index>(store.get(), "qvl: the default file", std::move(index)) &&
        add_lookup<&find_in_directories, &free_directories>(store.get(), "qvl: the default directories",
                                                             std::move(dirs)) &&
        // As libcurl sets its own store: an intermediate in the store may end a chain.
        X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) == 1;
    ERR_clear_error();
    if (!made || refused || watch.refused()) throw CliError::out_of_memory("loading the system's trust store");
    return store.release();
}

void prepare_tls() {
    // OpenSSL keeps what a refusal in its set-up left half made (a kind of
    // algorithm short of one, libssl's first context): a later handshake
    // would fail for it, told as the network. After one, TLS is not tried
    // again; each call says memory, as the first did.
    static std::once_flag set_up;
    static bool refused = false;
    std::call_once(set_up, [] {
        try {
            set_up_libssl();
        } catch (const CliError&) {
            refused = true;
        }
    });
    if (refused) throw CliError::out_of_memory("setting up TLS");
    // The store holds nothing half made: one that could not be loaded is loaded again.
    static std::mutex loading;
    const std::lock_guard hold(loading);
    if (g_store == nullptr) g_store = detail::load_trust_store();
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
