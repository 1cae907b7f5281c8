/*
 * Checks the built-in root certificate table. Each entry is PEM text. Loading it fills a new
 * X509_STORE with one object per entry, and a second load adds none. Passing a PEM entry to
 * AddX509CertToStore with its last argument true fails, writes a log line and leaves the store
 * empty.
 */
#include "common/RootCertificates.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorImplSslContext.h"
#include "tests/support/TestSupport.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

using testsupport::LogCapture;

TEST(RootCertificates, TableIsWellFormed) {
    size_t count = 0;
    const RootCertificate* table = GetRootCertificates(&count);
    // At least 140 entries are expected.
    EXPECT_GE(count, 140u);
    for (size_t i = 0; i < count; ++i) {
        const std::string pem(table[i].data, table[i].length);
        EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << i;
        // 26 is the length of the END line with its trailing newline.
        EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n") << i;
    }
}

TEST(RootCertificates, LoadIntoAFreshStore) {
    X509_STORE* store = X509_STORE_new();
    EXPECT_TRUE(LoadRootCertificates(store));
    size_t count = 0;
    GetRootCertificates(&count);
    // One store object per entry also means the table holds no duplicates.
    EXPECT_EQ(static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))), count);
    // OpenSSL 3 takes a certificate the store already holds without complaint and keeps one copy.
    EXPECT_TRUE(LoadRootCertificates(store));
    EXPECT_EQ(static_cast<size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store))), count);
    X509_STORE_free(store);
}

TEST(RootCertificates, PemReadAsDerFails) {
    size_t count = 0;
    const RootCertificate* table = GetRootCertificates(&count);
    X509_STORE* store = X509_STORE_new();
    LogCapture log;
    // The length is cast to int to match the call's parameter type.
    EXPECT_FALSE(URLProcessor::AddX509CertToStore(table[0].data, static_cast<int>(table[0].length), store, true));
    EXPECT_TRUE(log.Contains("Failed reading BIO and cert is null."));
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
    X509_STORE_free(store);
}
