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
// Why the transport cannot use a proxy URL, or null when it can: a static
// text of the library, to follow "cannot be used: ". The proxy is spoken to
// in plain HTTP, so the scheme must be http:// (any case; a URL without one
// counts as http://); user names and passwords, IPv6 address literals, a
// missing host and a bad port are refused too. The transport checks every
// proxy URL this way, configured or from the environment, before using it.
const char *DadAraWebCheckProxyUrl(const char *url);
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
