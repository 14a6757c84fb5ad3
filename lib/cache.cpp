// The object cache of a library handle.
//
// Filling and emptying run under the cache mutex. Lookups read without it,
// and only a filled cache: the fill publishes the list and its indexes
// before it stores the fill time (release), and a lookup reads the fill time
// (acquire) before it touches an index. A filled cache is never changed
// again until DadAraFreeCache, which runs at shut-down; an empty one may be
// filled by another thread at any moment.
#include "cache.h"

#include "dict.h"
#include "errors.h"
#include "handle.h"
#include "trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace {

constexpr const char *kPopulate = "DadAraPopulateCache";

const char *ScopeWord(const DadAraHandle *h)
{
    return h->scope ? "machine" : "user";
}

time_t LoadFillTime(DadAraHandle *h)
{
    return std::atomic_ref<time_t>(h->cache_fill_time).load(std::memory_order_acquire);
}

void StoreFillTime(DadAraHandle *h, time_t t)
{
    std::atomic_ref<time_t>(h->cache_fill_time).store(t, std::memory_order_release);
}

HsmObject *LoadList(DadAraHandle *h)
{
    return std::atomic_ref<HsmObject *>(h->cache_objects).load(std::memory_order_acquire);
}

void StoreList(DadAraHandle *h, HsmObject *list)
{
    std::atomic_ref<HsmObject *>(h->cache_objects).store(list, std::memory_order_release);
}

// The handle index is keyed by the handle number's 8 bytes.
HsmObject *ByHandle(Dict *index, uint64_t number)
{
    return static_cast<HsmObject *>(DictSearch(index, &number, sizeof number));
}

bool EnterHandle(Dict *index, HsmObject *o)
{
    uint64_t number = o->Handle;
    return DictInsert(index, &number, sizeof number, o) != 0;
}

HsmObject *ByKeyId(Dict *index, const char *key_id)
{
    return static_cast<HsmObject *>(DictSearch(index, key_id, strlen(key_id)));
}

// Only certificates that are not CA certificates are found by KeyId: a CA
// certificate shares its KeyId with the certificates it issued.
bool FoundByKeyId(const HsmObject *o)
{
    return o->ObjectType == HSM_CLASS_CERTIFICATE && !o->Certificate.CACert && o->KeyId;
}

// Whether the record is one of the records or part of their certificate
// chains, at any depth.
bool Holds(const HsmObject *records, const HsmObject *record)
{
    for (const HsmObject *r = records; r; r = r->Next)
        if (r == record || Holds(r->Certificate.Root, record) || Holds(r->Certificate.Intermediates, record))
            return true;
    return false;
}

void FreeRecords(DadAraHandle *h, HsmObject *list)
{
    while (list) {
        HsmObject *next = list->Next;
        FreeCacheEntry(h, list, 0);
        list = next;
    }
}

void DropIndexes(DadAraHandle *h)
{
    DictDestroy(h->cache_handle_index);
    DictDestroy(h->cache_keyid_index);
    h->cache_handle_index = nullptr;
    h->cache_keyid_index = nullptr;
    h->cache_initialised = 0;
}

// Gives the objects without a handle the lowest numbers that no other
// object has, rising along the list. Numbering stops rather than wrap to 0.
// False when an index entry could not be made.
bool NumberObjects(DadAraHandle *h, HsmObject *list)
{
    std::vector<uint64_t> used;
    for (HsmObject *o = list; o; o = o->Next)
        if (o->Handle)
            used.push_back(o->Handle);
    std::sort(used.begin(), used.end());
    size_t next_used = 0;
    uint64_t counter = 1;
    bool exhausted = false;
    for (HsmObject *o = list; o && !exhausted; o = o->Next) {
        if (o->Handle)
            continue;
        while (next_used < used.size() && used[next_used] < counter)
            ++next_used;
        while (next_used < used.size() && used[next_used] == counter) {
            if (counter == UINT64_MAX)
                return true;
            ++counter;
            ++next_used;
        }
        o->Handle = counter;
        if (!EnterHandle(h->cache_handle_index, o))
            return false;
        if (counter == UINT64_MAX)
            exhausted = true;
        else
            ++counter;
    }
    return true;
}

// Takes the fetched records (last sent first) into the cache; on a
// duplicate handle, or a duplicate KeyId of a certificate found by KeyId,
// the one the server sent last stays. False when memory ran out: the
// records are then all freed and the indexes dropped.
bool TakeRecords(DadAraHandle *h, HsmObject *fetched)
{
    Dict *handles = h->cache_handle_index;
    Dict *key_ids = h->cache_keyid_index;
    HsmObject *head = nullptr;
    bool ok = true;
    HsmObject *o = fetched;
    while (o) {
        HsmObject *next = o->Next;
        o->Next = o->Previous = nullptr;
        if (!ok) {
            FreeCacheEntry(h, o, 0);
            o = next;
            continue;
        }
        bool keep = true;
        if (o->Handle) {
            if (ByHandle(handles, o->Handle))
                keep = false;
            else if (!EnterHandle(handles, o))
                keep = ok = false;
        }
        if (keep && FoundByKeyId(o)) {
            if (ByKeyId(key_ids, o->KeyId))
                keep = false;
            else if (!DictInsert(key_ids, o->KeyId, strlen(o->KeyId), o))
                keep = ok = false;
        }
        if (!keep) {
            // Removes only the entries that name this record, never the
            // one it duplicates.
            FreeCacheEntry(h, o, 1);
        } else {
            o->Next = head;
            if (head)
                head->Previous = o;
            head = o;
        }
        o = next;
    }
    if (ok) {
        try {
            ok = NumberObjects(h, head);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        FreeRecords(h, head);
        DropIndexes(h);
        return false;
    }
    StoreList(h, head);
    if (head)
        StoreFillTime(h, time(nullptr));
    return true;
}

// The fill itself, under the cache mutex.
int FillLocked(DadAraHandle *h)
{
    QTraceMessageArgs("InitializeCache for %s cache called", ScopeWord(h));
    if (h->cache_initialised) {
        QTraceMessageArgs("%s pkcs11 cache already initialized", ScopeWord(h));
        if (h->cache_objects) {
            QTraceMessageArgs("DadAraPopulateCache: %s cache already initialized", h->scope ? "Machine" : "User");
            return 1;
        }
    } else {
        h->cache_handle_index = DictCreate();
        h->cache_keyid_index = DictCreate();
        if (!h->cache_handle_index || !h->cache_keyid_index) {
            DropIndexes(h);
            SetError(h, kPopulate, DADARA_ERR_NO_MEMORY, "Could not allocate cache index");
            return 0;
        }
        h->cache_initialised = 1;
    }

    HsmObject *fetched = nullptr;
    if (!DadAraApiGetObjects(h, nullptr, 1, 0, nullptr, nullptr, &fetched)) {
        SetError(h, kPopulate, DADARA_ERR_FAILED, "Could not retrieve objects from server");
        return 0;
    }
    if (!TakeRecords(h, fetched)) {
        SetError(h, kPopulate, DADARA_ERR_NO_MEMORY, "Could not allocate cache index entry");
        return 0;
    }
    return 1;
}

// Fills the cache when it is not current.
int EnsureCurrent(DadAraHandle *h)
{
    return DadAraCacheIsCurrent(h) || DadAraPopulateCache(h);
}

// An index a lookup may read without the lock: only that of a filled cache,
// which does not change until shut-down. While the cache is empty another
// thread may be filling the index (or dropping it when memory ran out), and
// there is nothing to find in it yet anyway.
Dict *FilledIndex(DadAraHandle *h, Dict *DadAraHandle::*index)
{
    return LoadFillTime(h) != 0 ? h->*index : nullptr;
}

}  // namespace

int DadAraPopulateCache(DadAraHandle *h)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    QTraceMessageArgs("DadAraPopulateCache for %s cache called", ScopeWord(h));
    if (h->mutex_functions.lock(h->cache_mutex) != 0) {
        SetError(h, kPopulate, DADARA_ERR_LOCK, "Could not obtain update lock");
        return 0;
    }
    int rc = FillLocked(h);
    h->mutex_functions.unlock(h->cache_mutex);
    return rc;
}

void DadAraFreeCache(DadAraHandle *h)
{
    if (!h)
        return;
    // At shut-down nothing else uses the handle: a lock that fails must not
    // keep the records from being freed.
    bool locked = h->cache_mutex && h->mutex_functions.lock(h->cache_mutex) == 0;
    HsmObject *list = nullptr;
    Dict *handles = nullptr;
    Dict *key_ids = nullptr;
    bool was_initialised = h->cache_initialised != 0;
    if (was_initialised) {
        if (!locked)
            QTraceMessage("DadAraFreeCache: could not obtain update lock");
        h->cache_initialised = 0;
        StoreFillTime(h, 0);
        list = LoadList(h);
        StoreList(h, nullptr);
        handles = h->cache_handle_index;
        key_ids = h->cache_keyid_index;
        h->cache_handle_index = nullptr;
        h->cache_keyid_index = nullptr;
    }
    if (locked)
        h->mutex_functions.unlock(h->cache_mutex);
    if (!was_initialised)
        return;
    // The indexes are off the handle already: nothing to remove from them.
    FreeRecords(h, list);
    DictDestroy(handles);
    DictDestroy(key_ids);
}

int DadAraCacheIsCurrent(DadAraHandle *h)
{
    time_t filled = LoadFillTime(h);
    if (filled == 0)
        return 0;
    return filled + DADARA_CACHE_LIFETIME >= time(nullptr) ? 1 : 0;
}

int DadAraGetObjectList(DadAraHandle *h, HsmObject **list)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!list)
        return FailWith(h, "DadAraGetObjectList", DADARA_ERR_MISSING_ARGUMENT, "result == NULL");
    if (!EnsureCurrent(h)) {
        *list = nullptr;
        return 0;
    }
    *list = LoadList(h);
    return 1;
}

int DadAraFindObjectByKeyId(DadAraHandle *h, const char *key_id, HsmObject **object)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!object)
        return FailWith(h, "DadAraFindObjectByKeyId", DADARA_ERR_MISSING_ARGUMENT, "result == NULL");
    *object = nullptr;
    if (!key_id)
        return 1;
    if (!EnsureCurrent(h))
        return 0;
    if (Dict *index = FilledIndex(h, &DadAraHandle::cache_keyid_index))
        *object = ByKeyId(index, key_id);
    return 1;
}

int DadAraFindObjectByHandle(DadAraHandle *h, uint64_t object_handle, HsmObject **object)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    if (!object)
        return FailWith(h, "DadAraFindObjectByHandle", DADARA_ERR_MISSING_ARGUMENT, "result == NULL");
    *object = nullptr;
    if (!EnsureCurrent(h))
        return 0;
    if (Dict *index = FilledIndex(h, &DadAraHandle::cache_handle_index))
        *object = ByHandle(index, object_handle);
    return 1;
}

int DadAraFreeObjectList(DadAraHandle *h, HsmObject *list)
{
    if (!DadAraHandleValid(h))
        return 0;
    ClearErrors(h);
    // Callers may hand back whatever list they used, the cache's included.
    if (list == LoadList(h))
        return 1;
    if (!list)
        return FailWith(h, "DadAraFreeObjectList", DADARA_ERR_MISSING_ARGUMENT, "objects cannot be null");
    // Nor a record the cache holds: one a lookup gave, or the root or an
    // intermediate of a cached certificate. A filled cache does not change
    // until shut-down; while the fill time is 0 no record of the cache has
    // been handed out.
    if (LoadFillTime(h) != 0 && Holds(LoadList(h), list))
        return 1;
    FreeRecords(h, list);
    return 1;
}

void FreeCacheEntry(DadAraHandle *h, HsmObject *o, int remove_from_index)
{
    if (!o)
        return;
    if (remove_from_index && h) {
        if (o->Handle && h->cache_handle_index && ByHandle(h->cache_handle_index, o->Handle) == o) {
            uint64_t number = o->Handle;
            DictDelete(h->cache_handle_index, &number, sizeof number);
        }
        if (o->KeyId && h->cache_keyid_index && ByKeyId(h->cache_keyid_index, o->KeyId) == o)
            DictDelete(h->cache_keyid_index, o->KeyId, strlen(o->KeyId));
    }
    if (o->ObjectType >= HSM_CLASS_HW_FEATURE && o->ObjectType <= HSM_CLASS_OTP_KEY)
        QTraceMessage("Unsupported pkcs11 object type returned from server");
    // Frees whichever class part is filled, whatever ObjectType says.
    FreeHsmObject(o);
}

int DadAraLoadWinCertificateHandle()
{
    return 0;
}
