// The sign, verify, jwtsign and jwtverify commands: what their handlers
// share, and the token and file helpers that tests and fuzz targets reach.
#pragma once

#include "dadara/hsmapi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Handlers.
int DoSign();
int DoVerify();
int DoSignJwt();
int DoVerifyJwt();

// Mechanisms of sign and verify by key type; false for a key type the
// commands do not sign or verify with. digestInfo: the data signed is the
// DER DigestInfo of the hash rather than the hash.
struct SignMechanisms {
    uint64_t mechanism;
    uint64_t clientMechanism;
    uint64_t verifyMechanism;
    bool digestInfo;
};
bool SignMechanismsFor(uint32_t keyType, SignMechanisms &out);

// An ECDSA signature as the server returns it (r followed by s, each half
// of it) as the DER SEQUENCE { INTEGER r, INTEGER s }. False for a length
// that is 0 or odd.
bool EcSignatureToDer(const unsigned char *signature, size_t length, std::vector<unsigned char> &der);

// Reads a whole regular file of at most `maximum` bytes into a new buffer
// with a zero byte behind it (free with free()). 1, or 0 after the failure
// was reported (nothing is handed out then).
int ReadWholeFile(const char *path, size_t maximum, unsigned char **bytes, size_t *length);
// The file's bytes as they are, as new Base64url text without padding (free
// with free()) and its length. 1, or 0 after a message with both cleared.
int ReadFileDataToB64Url(const char *path, size_t maximum, char **text, size_t *length);

// Splits a compact token: the signing input (header "." payload, a new
// zero-terminated buffer) and the signature text (everything after the
// second ".", a new buffer without terminator; null when empty). Both stay
// empty when the header or payload part is empty or the text holds fewer
// than two ".". Free both with free().
void BreakupSignedJWT(const char *token, char **signingInput, size_t *signingInputLength, char **signature,
                      size_t *signatureLength);

// The "alg" member of a token's header part (Base64url JSON object at the
// start of the signing input, up to its first "."), or empty when there is
// none that is a text.
std::string JwtHeaderAlgorithm(const char *signingInput, size_t length);
