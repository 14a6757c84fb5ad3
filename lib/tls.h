// The TLS transport of a handle (trust store, chain validation, experimental
// switch and session set-up), proxy settings, certificate fetches and
// distinguished names as text.
#pragma once

#include "errors.h"

#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct DadAraHandle;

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

// What the transport reads from the configuration files: each value is
// absent when neither file sets it.
struct TlsTransportSettings {
    std::optional<std::string> machine_ca_trust;  // "CA Trust" of the machine file
    std::optional<std::string> user_ca_trust;     // "CA Trust" of the user file
    std::optional<std::string> chain_validation;  // "Chain Validation", user file else machine file
    std::optional<std::string> pq_experimental;   // "Enable PQ Experimental", user file
};

int InitializeTlsTransport(DadAraHandle *handle);
// The preparation itself, from settings already read.
int InitializeTlsTransportWith(DadAraHandle *handle, const TlsTransportSettings &settings);
int ShutdownTlsTransport(DadAraHandle *handle);

int DadAraGetTrustStore(DadAraHandle *handle, const char **user_path, const char **machine_path);
int DadAraWebGetPQEnabled(DadAraHandle *handle);
int DadAraWebGetProxy(DadAraHandle *handle, uint32_t *mode, const char **url, const char **bypass);
int DadAraWebSetProxy(DadAraHandle *handle, uint32_t mode, const char *url, const char *bypass);
ProxyInfo *DadAraWebDetectProxy(void *unused1, void *unused2, DadAraError **error);
void DadAraWebFreeProxyInfo(ProxyInfo *info);

// Connects to the server and collects its CA and self-issued certificates
// (or only the first certificate reported) into `chain`, which the caller
// initialised. HTTP status or -1.
int DadAraWebGetCertificateChain(DadAraHandle *handle, const char *target, char **out_body, size_t *out_body_length,
                                 mbedtls_x509_crt *chain, int *trusted);
int DadAraWebGetCertificate(DadAraHandle *handle, const char *target, char **out_body, size_t *out_body_length,
                            mbedtls_x509_crt *chain, int *trusted);

// A DER distinguished name as text, common name first. Always 1 unless out
// of memory; a name that does not parse leaves the text as it was.
int DadAraUtilGetX509Name(const unsigned char *der, size_t length, char *text, size_t size);
