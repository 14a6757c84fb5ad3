// Name table of the post-quantum verifiers.
#include "pq/pqsig.h"

#include <cstring>

namespace pq {

// Decides which verifier PqSigVerify calls and so how the entry's variant number is read.
enum class Family { MlDsa, Falcon, Sphincs };

struct PqSigAlgorithm {
    const char *name;
    Family family;
    int variant;  // ML-DSA level, Falcon logn, or SPHINCS+ index
    // Exact length: PqSigVerify refuses a key even one byte shorter or longer.
    size_t public_key_length;
    // Upper bound only, as Falcon signatures vary in length; for SPHINCS+ entries SphincsVerify
    // goes on to demand the exact size.
    size_t max_signature_length;
};

namespace {

// A SPHINCS+ variant indexes kParams in sphincs.cpp, so both orders must stay in step: variant 5
// is SHAKE-192s there too, with a 2 * 24 = 48 byte key.
constexpr PqSigAlgorithm kAlgorithms[] = {
    {"ML-DSA-44", Family::MlDsa, 44, 1312, 2420},
    {"ML-DSA-65", Family::MlDsa, 65, 1952, 3309},
    {"ML-DSA-87", Family::MlDsa, 87, 2592, 4627},
    {"SPHINCS+-SHA2-128s-simple", Family::Sphincs, 0, 32, 7856},
    {"SPHINCS+-SHAKE-128s-simple", Family::Sphincs, 1, 32, 7856},
    {"SPHINCS+-SHA2-128f-simple", Family::Sphincs, 2, 32, 17088},
    {"SPHINCS+-SHAKE-128f-simple", Family::Sphincs, 3, 32, 17088},
    {"SPHINCS+-SHA2-192s-simple", Family::Sphincs, 4, 48, 16224},
    {"SPHINCS+-SHAKE-192s-simple", Family::Sphincs, 5, 48, 16224},
    {"SPHINCS+-SHA2-192f-simple", Family::Sphincs, 6, 48, 35664},
    {"SPHINCS+-SHAKE-192f-simple", Family::Sphincs, 7, 48, 35664},
    {"SPHINCS+-SHA2-256s-simple", Family::Sphincs, 8, 64, 29792},
    {"SPHINCS+-SHAKE-256s-simple", Family::Sphincs, 9, 64, 29792},
    {"SPHINCS+-SHA2-256f-simple", Family::Sphincs, 10, 64, 49856},
    {"SPHINCS+-SHAKE-256f-simple", Family::Sphincs, 11, 64, 49856},
    {"Falcon-512", Family::Falcon, 9, 897, 752},
    {"Falcon-1024", Family::Falcon, 10, 1793, 1462},
};

}  // namespace

// Linear search for an exact, case-sensitive match. The result points into the static table, so it
// stays valid for the whole run.
const PqSigAlgorithm *PqSigNew(const char *name)
{
    if (!name)
        return nullptr;
    for (const auto &alg : kAlgorithms)
        if (strcmp(alg.name, name) == 0)
            return &alg;
    return nullptr;
}

// Empty because PqSigNew allocates nothing; null is accepted as well.
void PqSigFree(const PqSigAlgorithm *) {}

const char *PqSigName(const PqSigAlgorithm *alg)
{
    return alg ? alg->name : nullptr;
}

size_t PqSigPublicKeyLength(const PqSigAlgorithm *alg)
{
    return alg ? alg->public_key_length : 0;
}

size_t PqSigMaxSignatureLength(const PqSigAlgorithm *alg)
{
    return alg ? alg->max_signature_length : 0;
}

int PqSigVerify(const PqSigAlgorithm *alg, const uint8_t *msg, size_t msg_len, const uint8_t *sig,
                size_t sig_len, const uint8_t *public_key, size_t public_key_len)
{
    // A null msg passes only with msg_len 0, which is the empty message.
    if (!alg || (!msg && msg_len) || !sig || !public_key)
        return 0;
    // For Falcon-512, signature lengths 1 to 752 go on to the verifier, while 0 and 753 stop here.
    if (public_key_len != alg->public_key_length || sig_len == 0 || sig_len > alg->max_signature_length)
        return 0;
    switch (alg->family) {
    case Family::MlDsa:
        return MlDsaVerify(alg->variant, msg, msg_len, sig, sig_len, public_key, public_key_len);
    case Family::Falcon:
        return FalconVerify(static_cast<unsigned>(alg->variant), msg, msg_len, sig, sig_len, public_key,
                            public_key_len);
    case Family::Sphincs:
        return SphincsVerify(alg->variant, msg, msg_len, sig, sig_len, public_key, public_key_len);
    }
    return 0;
}

}  // namespace pq
