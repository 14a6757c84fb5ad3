// Internal to the library (and its tests and fuzz targets): the EMSA-PSS
// check of local verification, apart from the RSA public operation.
#pragma once

#include <cstddef>
#include <cstdint>

// Checks the k-byte result of the RSA public operation for a modulus of
// mod_bits bits (8k - 7 to 8k) as EMSA-PSS-VERIFY (RFC 8017 9.1.2) with the
// hash and the MGF1 hash named as in a "PKCSPSS" parameter (HashAlg, MGF)
// and exactly salt_length bytes of salt; m_hash has the hash's length.
// 1 consistent, 0 inconsistent, -1 for unknown hashes or a bit count that
// does not fit k, or a negative Mbed TLS code when hashing failed.
int PssEncodingMatches(const unsigned char *em, size_t k, size_t mod_bits, const unsigned char *m_hash,
                       uint64_t hash_alg, uint64_t mgf, uint64_t salt_length);
