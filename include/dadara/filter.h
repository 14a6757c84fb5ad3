// Filters of an object listing.
//
// A filter narrows an object listing to one key, one key context, some object
// classes and some environment types. Filters take no library handle: their
// errors come back as a new DadAraError through the out-parameter (when one
// is given), which the caller frees with DadAraFreeError.
#pragma once

#include "dadara/hsmapi.h"

#include <memory>

struct DadAraError;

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

// Owns a filter: frees it with DadAraFilterFree.
struct DadAraFilterDeleter {
    void operator()(DadAraFilterHandle *filter) const { DadAraFilterFree(filter); }
};
using DadAraFilterPtr = std::unique_ptr<DadAraFilterHandle, DadAraFilterDeleter>;
