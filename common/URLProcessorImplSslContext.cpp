/*
 * Parses certificates from memory into an OpenSSL store and loads the built-in root table that
 * way, for a libcurl TLS-context callback. AddX509CertToStore reads one PEM or DER certificate,
 * LoadRootCertificates feeds each table entry to it as PEM, and SslContextCallback hands a
 * context's store to that walk.
 */
#include "common/URLProcessorImplSslContext.h"

#include "common/Logger.h"
#include "common/RootCertificates.h"
#include "common/ScopeGuard.h"
#include "common/URLProcessor.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

bool URLProcessor::AddX509CertToStore(const char* data, int length, x509_store_st* store, bool isDer) {
    BIO* bio = BIO_new_mem_buf(data, length);
    if (!bio) {
        LOG_ERROR << "Failed allocate BIO buffer.";
        return false;
    }
    // The guards free the BIO and the certificate on every return path, including after the store
    // has taken its own reference to the certificate.
    ScopeGuard free_bio([bio] { BIO_free(bio); });
    X509* cert = isDer ? d2i_X509_bio(bio, nullptr) : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) {
        LOG_ERROR << "Failed reading BIO and cert is null.";
        return false;
    }
    ScopeGuard free_cert([cert] { X509_free(cert); });
    return X509_STORE_add_cert(store, cert) == 1;
}

bool LoadRootCertificates(x509_store_st* store) {
    size_t count = 0;
    const RootCertificate* table = GetRootCertificates(&count);
    for (size_t i = 0; i < count; ++i) {
        // BIO_new_mem_buf takes an int length, so an entry longer than INT_MAX is refused rather
        // than truncated.
        if (table[i].length > INT_MAX ||
            !URLProcessor::AddX509CertToStore(table[i].data, static_cast<int>(table[i].length), store, false)) {
            LOG_ERROR << "Error adding certificate.";
            return false;
        }
    }
    return true;
}

CURLcode SslContextCallback(CURL*, void* ssl_context, void*) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    // A failed load makes libcurl abandon the TLS setup with CURLE_SSL_CERTPROBLEM.
    return LoadRootCertificates(store) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}
