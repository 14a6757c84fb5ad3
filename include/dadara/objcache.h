// Listing filters and the object cache.
//
// A filter narrows an object listing to one key, one key context, some object
// classes and some environment types. Filters take no library handle: their
// errors come back as a new DadAraError through the out-parameter (when one
// is given), which the caller frees with DadAraFreeError.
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

struct DadAraError;
struct DadAraHandle;

// --- Filters -------------------------------------------------------------------

// 1 with a new empty filter in *filter; 0 with the error.
int DadAraFilterCreate(DadAraFilterHandle **filter, DadAraError **error);
// Copies the object's KeyId into the filter, replacing any; an object
// without a KeyId is refused (5).
int DadAraFilterAddKeyId(DadAraFilterHandle *filter, const HsmObject *object, DadAraError **error);
// Copies the object's KeyContext, replacing any; an object without one
// leaves the filter unchanged (and is no error).
int DadAraFilterAddKeyContext(DadAraFilterHandle *filter, const HsmObject *object, DadAraError **error);
// Adds a value unless it is already there. Each list holds at most
// DADARA_FILTER_MAX_TYPES distinct values; one more is refused (5).
int DadAraFilterAddObjectType(DadAraFilterHandle *filter, int object_type, DadAraError **error);
int DadAraFilterAddEnvironmentType(DadAraFilterHandle *filter, int environment_type, DadAraError **error);
// Flags become (flags | set) & ~clear.
int DadAraFilterSetFlags(DadAraFilterHandle *filter, int set, int clear, DadAraError **error);
// Drops KeyId and KeyContext and empties both lists (their buffers stay);
// 1, or 0 for a null filter.
int DadAraFilterReset(DadAraFilterHandle *filter);
// Frees the filter with everything it holds; 1, or 0 for a null filter.
int DadAraFilterFree(DadAraFilterHandle *filter);

// --- Object cache -----------------------------------------------------------------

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
