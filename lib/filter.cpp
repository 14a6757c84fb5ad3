// Filters of an object listing.
#include "errors.h"
#include "dadara/filter.h"

#include <cstdlib>
#include <cstring>

namespace {

// Gives 0 so that callers can return it directly. The error belongs to the caller, and *error
// becomes null when there is no memory even for that. Success never writes *error.
int Fail(DadAraError **error, const char *context, uint32_t code, const char *message)
{
    if (error)
        *error = CreateError(context, code, message);
    return 0;
}

// Replaces the text in the slot. The copy is made before the old text is freed, so a failure keeps
// the old value, and text may even be the string already in the slot.
int CopyText(char **slot, const char *text, DadAraError **error, const char *context,
             const char *message)
{
    char *copy = strdup(text);
    if (!copy)
        return Fail(error, context, DADARA_ERR_NO_MEMORY, message);
    free(*slot);
    *slot = copy;
    return 1;
}

// One of a filter's two type lists with the texts for its errors. The references bind to the
// filter's own fields, so AddType allocates and counts directly in the filter.
struct TypeList {
    int32_t *&values;
    int32_t &count;
    const char *context;
    const char *no_memory;
    const char *full;
};

// Adds a value to a list without duplicates, in order of arrival. The buffer is made at full size
// on first use and never grows.
int AddType(const TypeList &list, int value, DadAraError **error)
{
    if (!list.values) {
        list.values = static_cast<int32_t *>(calloc(DADARA_FILTER_MAX_TYPES, sizeof(int32_t)));
        if (!list.values)
            return Fail(error, list.context, DADARA_ERR_NO_MEMORY, list.no_memory);
        list.count = 0;
    }
    // Searched before the limit is tested, so a value already present succeeds even in a full
    // list. Adding 4, 7 and 4 leaves a count of 2.
    for (int32_t i = 0; i < list.count; ++i)
        if (list.values[i] == value)
            return 1;
    // The request lists are sized for this many values.
    if (list.count >= DADARA_FILTER_MAX_TYPES)
        return Fail(error, list.context, DADARA_ERR_INVALID_ARGUMENT, list.full);
    list.values[list.count++] = value;
    return 1;
}

}  // namespace

// The zeroed memory is already an empty filter: no texts, no flags, and null lists that AddType
// allocates when first needed. DadAraFilterFree releases it.
int DadAraFilterCreate(DadAraFilterHandle **filter, DadAraError **error)
{
    constexpr const char *kContext = "DadAraCreateFilterObjectHandle";
    if (!filter)
        return Fail(error, kContext, DADARA_ERR_MISSING_ARGUMENT, "handle pointer cannot be NULL");
    *filter = static_cast<DadAraFilterHandle *>(calloc(1, sizeof(DadAraFilterHandle)));
    if (!*filter)
        return Fail(error, kContext, DADARA_ERR_NO_MEMORY, "Could not allocate DadAraFilterHandle");
    return 1;
}

// A filter holds one key id, so a second call replaces the first. An object without a key id is
// refused.
int DadAraFilterAddKeyId(DadAraFilterHandle *filter, const HsmObject *object, DadAraError **error)
{
    constexpr const char *kContext = "DadAraFilterAddKeyId";
    if (!filter)
        return Fail(error, kContext, DADARA_ERR_MISSING_ARGUMENT, "handle cannot be NULL");
    if (!object)
        return Fail(error, kContext, DADARA_ERR_MISSING_ARGUMENT, "object cannot be NULL");
    if (!object->KeyId)
        return Fail(error, kContext, DADARA_ERR_INVALID_ARGUMENT, "object is not valid");
    return CopyText(&filter->KeyId, object->KeyId, error, kContext, "Could not allocate key id");
}

int DadAraFilterAddKeyContext(DadAraFilterHandle *filter, const HsmObject *object, DadAraError **error)
{
    constexpr const char *kContext = "DadAraFilterAddKeyContext";
    if (!filter)
        return Fail(error, kContext, DADARA_ERR_MISSING_ARGUMENT, "handle cannot be NULL");
    if (!object)
        return Fail(error, kContext, DADARA_ERR_MISSING_ARGUMENT, "object cannot be NULL");
    // An object without a context is no error; the filter keeps the context it had.
    if (!object->KeyContext)
        return 1;
    return CopyText(&filter->KeyContext, object->KeyContext, error, kContext,
                    "Could not allocate key context");
}

int DadAraFilterAddObjectType(DadAraFilterHandle *filter, int object_type, DadAraError **error)
{
    constexpr const char *kContext = "DadAraFilterAddObjectType";
    if (!filter)
        return Fail(error, kContext, DADARA_ERR_MISSING_ARGUMENT, "handle cannot be NULL");
    // The temporary list lives only for this call, while its references change the filter itself.
    return AddType({filter->ObjectTypes, filter->ObjectTypeCount, kContext, "Could not allocate object type buffer",
                    "Too many object types"},
                   object_type, error);
}

int DadAraFilterAddEnvironmentType(DadAraFilterHandle *filter, int environment_type, DadAraError **error)
{
    constexpr const char *kContext = "DadAraFilterAddEnvironmentType";
    if (!filter)
        return Fail(error, kContext, DADARA_ERR_MISSING_ARGUMENT, "handle cannot be NULL");
    return AddType({filter->EnvironmentTypes, filter->EnvironmentTypeCount, kContext,
                    "Could not allocate environment type buffer", "Too many environment types"},
                   environment_type, error);
}

int DadAraFilterSetFlags(DadAraFilterHandle *filter, int set, int clear, DadAraError **error)
{
    if (!filter)
        return Fail(error, "DadAraFilterSetFlags", DADARA_ERR_MISSING_ARGUMENT, "handle cannot be NULL");
    // Clearing comes last, so a bit given in both set and clear ends up off: flags 1 with set 6
    // and clear 2 become 5.
    filter->Flags = (filter->Flags | static_cast<uint32_t>(set)) & ~static_cast<uint32_t>(clear);
    return 1;
}

int DadAraFilterReset(DadAraFilterHandle *filter)
{
    if (!filter)
        return 0;
    free(filter->KeyId);
    // Nulled because the filter lives on: CopyText and DadAraFilterFree will free this pointer
    // again.
    filter->KeyId = nullptr;
    free(filter->KeyContext);
    filter->KeyContext = nullptr;
    // A count of 0 is enough to empty a list; its buffer stays for AddType to fill again.
    filter->ObjectTypeCount = 0;
    filter->EnvironmentTypeCount = 0;
    return 1;
}

// Also frees the type buffers that DadAraFilterReset keeps. Texts and lists never set are null,
// which free accepts.
int DadAraFilterFree(DadAraFilterHandle *filter)
{
    if (!filter)
        return 0;
    free(filter->KeyId);
    free(filter->KeyContext);
    free(filter->ObjectTypes);
    free(filter->EnvironmentTypes);
    free(filter);
    return 1;
}
