// What the Mbed TLS that the tests run against can reach, where the tests'
// expectations differ by its version: the one place that says so.
#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/version.h>

namespace testutil {

// A server that offers TLS 1.3 alone: reached by a build with TLS 1.3 (3.6
// as Debian 13 ships it); 2.28 speaks TLS 1.2 only.
inline bool MbedTlsReachesTls13Servers()
{
#if defined(MBEDTLS_SSL_PROTO_TLS1_3)
    return true;
#else
    return false;
#endif
}

// A TLS 1.2 server with an RSA certificate that signs with RSA-PSS, by its
// own order, whenever the client offers it. 2.28 offers no PSS in TLS 1.2
// and gets PKCS#1 v1.5. 3.x offers PSS for TLS 1.3, and 3.6.6 alone then
// refuses it in a TLS 1.2 handshake.
inline bool MbedTlsReachesTls12ServersChoosingRsaPss()
{
    return mbedtls_version_get_number() != 0x03060600;
}

}  // namespace testutil
