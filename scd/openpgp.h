// OpenPGP (RFC 4880) v4 public-key packet bodies of the card keys and the
// fingerprints and key ids GnuPG knows them by.
#pragma once

#include <mbedtls/md.h>

#include <cstddef>

struct CardKey;

// OpenPGP public-key algorithm numbers.
inline constexpr unsigned char PGP_ALGO_RSA = 1;
inline constexpr unsigned char PGP_ALGO_ECDSA = 19;
inline constexpr unsigned char PGP_ALGO_EDDSA = 22;

// The bytes an MPI of the number takes (2-byte bit count and the value), and
// written into buffer when one is given. skipZeros: leading zero bytes are
// left out (a zero value is the two bytes 00 00). 0 for no bytes.
size_t WriteMPI(unsigned char *buffer, const unsigned char *bytes, size_t length, int skipZeros);
// The public-key packet body (the same for keys and subkeys). Without a
// buffer: *length becomes the body length, 1. With one: 0 and the needed
// length when it is too small, else the body is written and the result is 1
// when exactly that length was written. Key types without OpenPGP form give
// length 0 and 0.
int BuildPublicKeyPacket(const CardKey *slot, unsigned char *buffer, size_t *length);
// Feeds 0x99, the 2-byte body length and the body to a started digest.
int HashPublicKey(mbedtls_md_context_t *digest, const CardKey *slot);
// The slot's fingerprint, its text and key id from its public-key packet: 1,
// or 0 for no slot, a slot without key, a purpose above 3 or a key that has
// no packet.
int GetFingerprint(CardKey *slot);
