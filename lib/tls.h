// Internal to the library: the preparation of a handle's TLS transport. The
// transport's calls are dadara/tls.h.
#pragma once

#include "dadara/tls.h"
#include "errors.h"

#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct DadAraHandle;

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
