// The object cache.
//
// The object cache keeps, inside each handle, the user's objects as one
// "api/getobjects" reply gave them, indexed by handle number and by KeyId.
// The cache owns its records: callers get pointers into it, valid until the
// cache is freed (at shut-down), and never free them. A filled cache is not
// fetched again; an empty one, or one whose fill failed, is fetched again at
// the next lookup. Filling and emptying run under the handle's cache mutex;
// lookups of a filled cache take no lock.
#pragma once

#include "dadara/hsmapi.h"

#include <cstdint>

struct DadAraHandle;

// Seconds a fill counts as current.
inline constexpr int64_t DADARA_CACHE_LIFETIME = 86400;

// Fills the cache unless it already holds objects; 1, or 0 with errors
// (23: the cache mutex could not be locked; 8 over the listing's errors).
int DadAraPopulateCache(DadAraHandle *handle);
// Empties the cache and drops its indexes (run by DadAraShutdown).
void DadAraFreeCache(DadAraHandle *handle);
// 1 while the last fill is less than DADARA_CACHE_LIFETIME seconds old; 0
// for a cache never filled or emptied. Expects a valid handle.
int DadAraCacheIsCurrent(DadAraHandle *handle);
// The lookups fill the cache first when it is not current. Each gives 1 with
// the result (the cache's own list or record, or null when none matches),
// or 0 with errors.
int DadAraGetObjectList(DadAraHandle *handle, HsmObject **list);
// The cached certificate (not a CA certificate) of that KeyId. A null KeyId
// gives 1 and no object.
int DadAraFindObjectByKeyId(DadAraHandle *handle, const char *key_id, HsmObject **object);
int DadAraFindObjectByHandle(DadAraHandle *handle, uint64_t object_handle, HsmObject **object);
// Frees every record of a caller's list (from DadAraApiGetObjects or
// DadAraApiGetCertificateChain). The cache's own list, or any record the
// cache holds (a cached certificate's root and intermediates included), is
// left alone: 1 and nothing freed. A null list other than
// the cache's is refused (3).
int DadAraFreeObjectList(DadAraHandle *handle, HsmObject *list);
// A platform hook without function on this system: 0.
int DadAraLoadWinCertificateHandle();
