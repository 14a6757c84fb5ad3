// Certificates and public keys of server objects as DER or PEM files.
//
// Every writer takes a certificate or public-key object and an open stream,
// writes the whole encoding and gives 0, or reports the failure (CLIError)
// and gives a negative code that tells where it failed. Nothing is written
// for an object that holds no certificate or key material.
#pragma once

#include "dadara/hsmapi.h"

#include <cstddef>
#include <cstdio>
#include <vector>

// The DER SubjectPublicKeyInfo of a public-key object, built from its key
// fields (RSA modulus and exponent; EC point with a named curve P256, P384
// or P521; an EdDSA point of 32 bytes, Ed25519, or 57, Ed448). The bytes
// (followed by a zero byte) are the caller's, to free with free(). 0, or a
// negative code: -702 no object, output or key material, -812 a key type
// or curve that has no encoding here (post-quantum keys included), others
// when memory runs out.
int pubKeyToASN1(const HsmObject *object, unsigned char **der, size_t *length);

// DER building blocks: a tag with its definite length (short or long form)
// and content; an unsigned big-endian number as a minimal INTEGER (no
// leading zero bytes, one zero byte in front of a set top bit).
std::vector<unsigned char> DerTlv(unsigned char tag, const std::vector<unsigned char> &content);
std::vector<unsigned char> DerUnsignedInteger(const unsigned char *value, size_t length);

// By class: a certificate's own encoding, a public key's SubjectPublicKeyInfo.
int writeHsmObjectDER(const HsmObject *object, FILE *file);
int writeHsmObjectPEM(const HsmObject *object, FILE *file);
// The certificate itself; PEM at verbosity 1 and up begins with its
// "subject=" and "issuer=" lines.
int writeHsmObjectCertDER(const HsmObject *object, FILE *file);
int writeHsmObjectCertPEM(const HsmObject *object, FILE *file);
// The public key of a certificate or of a public-key object.
int writeHsmObjectPubKeyDER(const HsmObject *object, FILE *file);
int writeHsmObjectPubKeyPEM(const HsmObject *object, FILE *file);
