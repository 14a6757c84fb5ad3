// The TLS transport of a handle: its private trust store, chain validation
// and the experimental switch; proxy settings; fetching a server's
// certificates; distinguished names as text.
#pragma once

#include "dadara/errors.h"
#include "dadara/result.h"

#include <cstddef>
#include <cstdint>

struct DadAraHandle;
// Mbed TLS's certificate chain, for the certificate fetches: callers that
// use them include <mbedtls/x509_crt.h> themselves.
struct mbedtls_x509_crt;
struct mbedtls_asn1_named_data;

enum DadAraWebProxyMode : uint32_t {
    DadAraWebProxyAutomatic = 1,
    DadAraWebProxyUrl = 2,
    DadAraWebProxyDisabled = 3,
};

// Proxy settings found in the environment; free with DadAraWebFreeProxyInfo.
struct ProxyInfo {
    char *url;     // null without a proxy
    char *bypass;  // null when none
};

// The paths of the user and machine trust stores (owned by the handle).
int DadAraGetTrustStore(DadAraHandle *handle, const char **user_path, const char **machine_path);
int DadAraWebGetPQEnabled(DadAraHandle *handle);
// 1 while server chains are validated, 0 when "Chain Validation" turned it
// off (then a server is accepted only when the very certificates that fail
// the chain check are in the trust store); 0 for a bad handle.
int DadAraWebGetChainValidation(DadAraHandle *handle);
int DadAraWebGetProxy(DadAraHandle *handle, uint32_t *mode, const char **url, const char **bypass);
// Whether requests can go through url as their proxy: 1, or 0 with the
// reason they would be refused on the handle's error stack (the text
// requests report). DadAraWebSetProxy stores no URL that fails it.
int DadAraWebCheckProxyUrl(DadAraHandle *handle, const char *url);
int DadAraWebSetProxy(DadAraHandle *handle, uint32_t mode, const char *url, const char *bypass);
ProxyInfo *DadAraWebDetectProxy(void *unused1, void *unused2, DadAraError **error);
void DadAraWebFreeProxyInfo(ProxyInfo *info);

// Connects to the server and collects its CA and self-issued certificates
// (or only the first certificate reported) into `chain`, which the caller
// initialised. HTTP status or -1. The body belongs to the caller (free it
// with DadAraFreeResult).
int DadAraWebGetCertificateChain(DadAraHandle *handle, const char *target, char **out_body, size_t *out_body_length,
                                 mbedtls_x509_crt *chain, int *trusted);
int DadAraWebGetCertificate(DadAraHandle *handle, const char *target, char **out_body, size_t *out_body_length,
                            mbedtls_x509_crt *chain, int *trusted);

// A DER distinguished name as text, common name first. Always 1 unless out
// of memory; a name that does not parse leaves the text as it was.
int DadAraUtilGetX509Name(const unsigned char *der, size_t length, char *text, size_t size);
// A parsed distinguished name (a certificate's subject or issuer) as text in
// the order of its nodes. Values of the Unicode string types show as UTF-8;
// controls and what cannot be decoded show as '?'. The text's length, or
// MBEDTLS_ERR_X509_BUFFER_TOO_SMALL (text emptied) when it does not fit.
int DadAraUtilFormatX509Name(const mbedtls_asn1_named_data *dn, char *text, size_t size);
