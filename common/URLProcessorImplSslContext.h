#pragma once

#include <curl/curl.h>

struct x509_store_st;

// Loads the built-in root table into a certificate store; false (and an error line) at the first
// certificate the store refuses, the ones before it staying in the store.
bool LoadRootCertificates(x509_store_st* store);

// A CURLOPT_SSL_CTX_FUNCTION that loads the built-in roots into each TLS context. Not installed:
// requests trust the system bundle (and the TALVEX_CA_FILE override), which the machine keeps
// current; the table stays as a self-contained fallback.
CURLcode SslContextCallback(CURL* curl, void* ssl_context, void* user);
