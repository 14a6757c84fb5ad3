// OpenPGP (RFC 4880) v4 public-key packet bodies of the card keys and the
// fingerprints and key ids GnuPG knows them by.
#pragma once

#include <mbedtls/md.h>

#include <cstddef>
#include <ctime>
#include <string>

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

struct VirtualCard;

// OpenPGP packet tags the daemon writes.
inline constexpr int PGP_TAG_SIGNATURE = 2;
inline constexpr int PGP_TAG_PUBLIC_KEY = 6;
inline constexpr int PGP_TAG_USER_ID = 13;
inline constexpr int PGP_TAG_PUBLIC_SUBKEY = 14;

// Signature subpacket types.
inline constexpr int PGP_SUB_CREATION = 2;
inline constexpr int PGP_SUB_EXPIRATION = 3;
inline constexpr int PGP_SUB_ISSUER = 16;
inline constexpr int PGP_SUB_KEY_FLAGS = 27;
inline constexpr int PGP_SUB_ISSUER_FPR = 33;

// How far ahead of this machine's clock the server's key creation time may
// lie before the daemon refuses to date signatures after it.
inline constexpr time_t PGP_MAX_CLOCK_SKEW = 600;

// One signature subpacket (signing slot, certified slot) of the given type,
// or the hashed set in its order (issuer, issuer fingerprint, creation time,
// expiration when the key expires, key flags). Without a buffer: *length
// becomes the size, 1. With one: 0 and the size when it is too small. A
// failure pushes error 7 on the library's stack.
int BuildSubpacket(const CardKey *signing, const CardKey *certified, int type, unsigned char *buffer,
                   size_t *length);
int BuildSubpacketSet(const CardKey *signing, const CardKey *certified, unsigned char *buffer, size_t *length);
// One whole packet (header included) of the card: tag 6 the signing key,
// 14 the subkey of slot 2 or 3, 13 the card's name as user ID, 2 a
// signature made by the server with the signing key (slot -1 the user-ID
// certification, 2 and 3 subkey bindings, 1 the signing key's own). Without
// a buffer: *length becomes an upper bound of the size, 1. With one: 0 and
// that bound when it is too small; else *length becomes the size written.
// Failures push their reason on the library's stack.
int BuildPacket(VirtualCard *card, int slot, int tag, unsigned char *buffer, size_t *length);
// The card's transferable public key: signing key, user ID, certification,
// then authentication and encryption subkeys with their bindings when the
// card has them. The same buffer protocol as BuildPacket.
int BuildPublicKey(VirtualCard *card, unsigned char *buffer, size_t *length);
// The slot's OpenPGP public key in a new malloc'd buffer (free it): the one
// the server keeps (issuer and signing slots; used only when its first
// packet has the slot's fingerprint), else for the signing slot the one the
// daemon builds. 0 on failure, the reason on the library's stack.
int GetPublicKey(CardKey *slot, unsigned char **bytes, size_t *length);
// The v4 fingerprint of the first packet of an OpenPGP key (a public-key
// packet, in the old or new packet format); false when there is none.
bool FingerprintOfFirstPacket(const unsigned char *bytes, size_t length, unsigned char fingerprint[20]);
// The RFC 4880 armor of a public key block: header line and an empty line,
// the Base64 text in lines of 64, the CRC-24 line, the tail line. The three
// pieces are what EXPORT sends one after another. False when no memory.
bool ArmorPublicKey(const unsigned char *bytes, size_t length, std::string &head, std::string &body,
                    std::string &tail);
