// Post-quantum signature verification by algorithm name, shaped like the
// create / verify / free calls of the usual post-quantum libraries. The
// algorithm names and encodings are those of liboqs 0.10.0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pq {

struct PqSigAlgorithm;

// The algorithm of that name ("ML-DSA-65", "SPHINCS+-SHAKE-128f-simple",
// "Falcon-512" ...), or null for an unknown name. The result is a constant.
const PqSigAlgorithm *PqSigNew(const char *name);
void PqSigFree(const PqSigAlgorithm *alg);
const char *PqSigName(const PqSigAlgorithm *alg);
size_t PqSigPublicKeyLength(const PqSigAlgorithm *alg);
size_t PqSigMaxSignatureLength(const PqSigAlgorithm *alg);
// 1 when sig is a valid signature of msg under public_key, else 0. Any
// length, including 0, is accepted and checked before anything is read.
int PqSigVerify(const PqSigAlgorithm *alg, const uint8_t *msg, size_t msg_len, const uint8_t *sig,
                size_t sig_len, const uint8_t *public_key, size_t public_key_len);

// Per family. `level` is 44, 65 or 87; `logn` 9 or 10; `variant` indexes the
// SPHINCS+ parameter sets in this order: SHA2-128s, SHAKE-128s, SHA2-128f,
// SHAKE-128f, SHA2-192s, SHAKE-192s, SHA2-192f, SHAKE-192f, SHA2-256s,
// SHAKE-256s, SHA2-256f, SHAKE-256f (all "simple").
bool MlDsaVerify(int level, const uint8_t *msg, size_t msg_len, const uint8_t *sig, size_t sig_len,
                 const uint8_t *pk, size_t pk_len);
bool FalconVerify(unsigned logn, const uint8_t *msg, size_t msg_len, const uint8_t *sig, size_t sig_len,
                  const uint8_t *pk, size_t pk_len);
bool SphincsVerify(int variant, const uint8_t *msg, size_t msg_len, const uint8_t *sig, size_t sig_len,
                   const uint8_t *pk, size_t pk_len);

}  // namespace pq
