// Internal to the library: the object cache's own record handling.
#pragma once

#include "dadara/cache.h"

struct DadAraHandle;
struct HsmObject;

// Frees one record with everything it owns; with remove_from_index its
// index entries go first (only those that map to this very record).
void FreeCacheEntry(DadAraHandle *handle, HsmObject *object, int remove_from_index);
