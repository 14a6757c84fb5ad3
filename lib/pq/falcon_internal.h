// Pieces of the Falcon verifier that the tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pq::falcon {

// Decodes the compressed s2 of a degree-2^logn signature from exactly `len`
// bytes into s[0 .. 2^logn). False for any encoding that is not the canonical
// one of values in [-2047, 2047]: "minus zero", a value above 2047, non-zero
// padding bits, too few or too many bytes.
bool DecompressS2(int16_t *s, unsigned logn, const uint8_t *in, size_t len);

}  // namespace pq::falcon
