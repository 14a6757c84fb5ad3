// Operations the signing server performs with the caller's keys: sign,
// verify, encrypt, decrypt, derive, sign a JSON Web Token, and store a key
// pair. The keys never leave the server.
//
// Every call takes the handle first and returns 0 for a null or foreign
// handle without touching its error stack; otherwise it clears the stack,
// returns 1 on success, or 0 with errors pushed. After a reply that says
// no, the newest error is 12 "REST call <path> error" (for verify with
// TryLater: 34) and the server's Error text lies below it as 34 (TryLater)
// or 32; a request that did not get through ends with 13. Callers that wait
// and retry look for 34 anywhere on the stack (DadAraHasError).
//
// Results are malloc'd and belong to the caller: free them with
// DadAraFreeResult (wipe plain texts and derived keys first). A successful
// reply without its result, or with a result that is not valid Base64,
// counts as a reply that could not be read (12).
#pragma once

#include "dadara/hsmapi.h"
#include "dadara/result.h"

#include <cstdint>

struct DadAraHandle;

// "api/sign". client_mechanism names the hash-and-sign mechanism a raw
// signature over a caller's hash stands for (sent when it differs).
int DadAraApiSign(DadAraHandle *handle, uint64_t mechanism, uint64_t client_mechanism, const HsmObject *key,
                  const unsigned char *data, uint64_t data_length, const DadAraMechanismParameter *parameter,
                  unsigned char **signature, uint64_t *signature_length);
// "api/verify": *verified is 1 only when the server said the signature is
// valid; a reply that says no, or cannot be read, is a failure (0).
int DadAraApiVerify(DadAraHandle *handle, uint64_t mechanism, uint64_t client_mechanism, const HsmObject *key,
                    const unsigned char *data, uint64_t data_length, const unsigned char *signature,
                    uint64_t signature_length, const DadAraMechanismParameter *parameter, int *verified);
// "api/encrypt" and "api/decrypt".
int DadAraApiEncrypt(DadAraHandle *handle, uint64_t mechanism, const HsmObject *key, const unsigned char *data,
                     uint64_t data_length, const DadAraMechanismParameter *parameter, unsigned char **cipher_text,
                     uint64_t *cipher_text_length);
int DadAraApiDecrypt(DadAraHandle *handle, uint64_t mechanism, const HsmObject *key, const unsigned char *data,
                     uint64_t data_length, const DadAraMechanismParameter *parameter, unsigned char **plain_text,
                     uint64_t *plain_text_length);
// "api/derive" with an EC key record (KeyType 3) and an ECDH parameter.
int DadAraApiDeriveKey(DadAraHandle *handle, uint64_t mechanism, const HsmObject *private_key,
                       const DadAraMechanismParameter *parameter, unsigned char **derived_key,
                       uint64_t *derived_key_length);
// "api/signjwt": header and payload are the token's Base64URL parts. The
// token comes back as the server sent it, zero-terminated; the length does
// not count the terminator.
int DadAraApiSignJwt(DadAraHandle *handle, const HsmObject *key, const char *header, const char *payload,
                     const DadAraMechanismParameter *parameter, char **token, uint64_t *token_length);
// "api/storeobject": uploads a key pair (public key optional) under a KeyId.
// The private key may be PEM, DER, PKCS#8, encrypted PEM (with its
// password) or PKCS#12, as the server reads it.
int DadAraApiStoreObject(DadAraHandle *handle, const char *key_id, const char *key_context,
                         const unsigned char *public_key, int64_t public_key_length,
                         const unsigned char *private_key, int64_t private_key_length,
                         const char *creation_timestamp, const char *client_key_identifier,
                         const char *private_key_password);

// "api/getgpgpublickey": the OpenPGP public key the server keeps for a
// GnuPG environment's key (KeyId and KeyContext). The fingerprint and key
// are handed over only from a successful reply; either output may be
// omitted (a key without its length output fails with error 3). Free them
// with DadAraFreeResult.
int DadAraApiGetGPGPublicKey(DadAraHandle *handle, const char *key_id, const char *key_context, char **fingerprint,
                             unsigned char **public_key, uint64_t *public_key_length);

// Not implemented: always 0 with error 14 (0 alone for a bad handle).
int DadAraApiWrapKey(DadAraHandle *handle);
int DadAraApiUnwrapKey(DadAraHandle *handle);
int DadAraApiVerifyJwt(DadAraHandle *handle);
