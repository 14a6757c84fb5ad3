// Looks through the calling process's own writable memory for a secret's
// bytes, to show that memory which held it was wiped before it was freed.
//
// The secret itself must never be in memory except where the code under
// test puts it: tests keep it masked (each byte XOR kMemScanMask), build
// the plain text only inside a wiped container, and the scan compares
// against the masked form. Freed heap blocks are read through
// /proc/self/mem, so the sanitizers see no access to freed memory.
#pragma once

#include "secure.h"

#include <string_view>

namespace testutil {

inline constexpr unsigned char kMemScanMask = 0x5A;

// The plain text of a masked secret, in a container that wipes itself.
SecretString UnmaskSecret(std::string_view masked);

// Number of places in writable mappings (heap, anonymous memory, stack,
// data) where the unmasked bytes of masked stand; -1 when the memory map
// cannot be read. Mappings larger than 1 GiB (sanitizer shadow) are skipped.
long CountInMemory(std::string_view masked);

}  // namespace testutil
