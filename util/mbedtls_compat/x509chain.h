// An Mbed TLS certificate chain owned for its whole life: the handle's trust
// store, and the chains that the trust command reads and fetches.
#pragma once

#include <mbedtls/x509_crt.h>

#include <cstddef>

class X509Chain {
public:
    X509Chain() { mbedtls_x509_crt_init(&crt_); }
    ~X509Chain() { mbedtls_x509_crt_free(&crt_); }
    X509Chain(const X509Chain &) = delete;
    X509Chain &operator=(const X509Chain &) = delete;
    void reset()
    {
        mbedtls_x509_crt_free(&crt_);
        mbedtls_x509_crt_init(&crt_);
    }
    mbedtls_x509_crt *get() { return &crt_; }
    // Number of certificates held.
    size_t count() const
    {
        size_t n = 0;
        for (const mbedtls_x509_crt *c = &crt_; c && c->version != 0; c = c->next)
            ++n;
        return n;
    }

private:
    mbedtls_x509_crt crt_;
};
