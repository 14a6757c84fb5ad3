// Dictionary and list containers. Both are plain malloc'd records because the
// allocation tracker wraps their creation and destruction.
#include "dict.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kInitialBuckets = 1024;

// Polynomial hash in base 97 that wraps modulo 2^64. The key "ab" gives 97 * 97 + 98 = 9507, which
// is chain 291 of 1024; an empty key hashes to 0.
uint64_t HashKey(const void *key, uint64_t length)
{
    const auto *p = static_cast<const unsigned char *>(key);
    uint64_t h = 0;
    for (uint64_t i = 0; i < length; ++i)
        h = h * 97 + p[i];
    return h;
}

// Returns the address of the chain's head pointer rather than the first entry, so that callers can
// relink the head in place. The chain count must be positive, as it is the divisor.
DictEntry **Chain(Dict *d, const void *key, uint64_t length)
{
    return &d->buckets[HashKey(key, length) % static_cast<uint64_t>(d->bucket_count)];
}

// Frees the entry and its own copy of the key. The value is the caller's pointer and is left
// alone.
void FreeEntry(DictEntry *e)
{
    free(e->key);
    free(e);
}

// Moves every live entry into a table with twice the chains; on allocation
// failure the table stays as it is.
void Grow(Dict *d)
{
    // Doubling beyond this would overflow int32_t; the table then keeps its size and its chains
    // just get longer.
    if (d->bucket_count > INT32_MAX / 2)
        return;
    int32_t new_count = d->bucket_count * 2;
    auto **chains = static_cast<DictEntry **>(calloc(static_cast<size_t>(new_count), sizeof(DictEntry *)));
    if (!chains)
        return;
    int32_t live = 0;
    // Re-insert chain by chain, each from its head, at the head of the new chain.
    for (int32_t i = 0; i < d->bucket_count; ++i) {
        DictEntry *e = d->buckets[i];
        while (e) {
            // Read before the entry is relinked, since that overwrites its next pointer.
            DictEntry *next = e->next;
            // The hash isn't stored, so it is computed again from the key. A hash of 9507 moves
            // from chain 291 of 1024 to chain 1315 of 2048.
            DictEntry **slot = &chains[HashKey(e->key, e->key_length) % static_cast<uint64_t>(new_count)];
            e->next = *slot;
            *slot = e;
            ++live;
            e = next;
        }
    }
    // The entries themselves were moved, not copied, so only the old array of chain heads is
    // freed.
    free(d->buckets);
    d->buckets = chains;
    d->bucket_count = new_count;
    d->entry_count = live;
}

}  // namespace

Dict *internalDictCreate(int32_t bucket_count)
{
    // A count of zero would make Chain divide by zero.
    if (bucket_count <= 0)
        return nullptr;
    auto *d = static_cast<Dict *>(calloc(1, sizeof(Dict)));
    if (!d)
        return nullptr;
    d->buckets = static_cast<DictEntry **>(calloc(static_cast<size_t>(bucket_count), sizeof(DictEntry *)));
    if (!d->buckets) {
        free(d);
        return nullptr;
    }
    d->bucket_count = bucket_count;
    return d;
}

// The names are in parentheses so that a build which tracks DictCreate and
// DictDestroy by macro still defines the functions themselves here.
Dict *(DictCreate)()
{
    return internalDictCreate(kInitialBuckets);
}

// Frees the table, its entries and their keys, but not the values, which the caller must release
// separately. Null is accepted.
void internalDictDestroy(Dict *d)
{
    if (!d)
        return;
    for (int32_t i = 0; i < d->bucket_count; ++i) {
        DictEntry *e = d->buckets[i];
        while (e) {
            DictEntry *next = e->next;
            FreeEntry(e);
            e = next;
        }
    }
    free(d->buckets);
    free(d);
}

void (DictDestroy)(Dict *d)
{
    internalDictDestroy(d);
}

// Copies the key but stores the value pointer as given. Existing keys aren't looked up, so
// inserting the same key twice leaves two entries. Returns 1 on success and 0 on bad arguments or
// failed allocation.
int DictInsert(Dict *d, const void *key, uint64_t key_length, void *value)
{
    // A null value is refused because DictSearch returns null for a missing key. The length limit
    // keeps key_length + 1 from wrapping to zero.
    if (!d || !key || !value || key_length > SIZE_MAX - 1)
        return 0;
    auto *e = static_cast<DictEntry *>(calloc(1, sizeof(DictEntry)));
    if (!e)
        return 0;
    // One spare byte so that a zero-length key still owns a real allocation.
    e->key = static_cast<unsigned char *>(malloc(key_length + 1));
    if (!e->key) {
        free(e);
        return 0;
    }
    if (key_length)
        memcpy(e->key, key, key_length);
    e->key_length = key_length;
    e->value = value;
    DictEntry **chain = Chain(d, key, key_length);
    e->next = *chain;
    *chain = e;
    if (d->entry_count < INT32_MAX)
        ++d->entry_count;
    // A table of 1024 chains doubles on its 1024th entry. The new entry is already linked, so the
    // insert succeeds even if Grow can't allocate.
    if (d->entry_count >= d->bucket_count)
        Grow(d);
    return 1;
}

// Returns the stored pointer itself, not a copy, or null when no entry matches.
void *DictSearch(Dict *d, const void *key, uint64_t key_length)
{
    if (!d || !key)
        return nullptr;
    for (DictEntry *e = *Chain(d, key, key_length); e; e = e->next)
        if (byte_cmp(e->key, e->key_length, key, key_length) == 0)
            return e->value;
    return nullptr;
}

void DictDelete(Dict *d, const void *key, uint64_t key_length)
{
    if (!d || !key)
        return;
    // The loop holds the address of the pointer that leads to each entry, so unlinking the head of
    // a chain works like unlinking any other entry. It stops after the first match.
    for (DictEntry **link = Chain(d, key, key_length); *link; link = &(*link)->next) {
        DictEntry *e = *link;
        if (byte_cmp(e->key, e->key_length, key, key_length) == 0) {
            *link = e->next;
            FreeEntry(e);
            return;
        }
    }
}

// Hands the caller a newly allocated array to free; its elements are the dictionary's own value
// pointers.
int32_t DictToArray(Dict *d, void ***array)
{
    if (!array)
        return 0;
    if (!d || d->entry_count == 0) {
        *array = static_cast<void **>(calloc(1, sizeof(void *)));
        return 0;
    }
    auto **out = static_cast<void **>(calloc(static_cast<size_t>(d->entry_count), sizeof(void *)));
    if (!out) {
        *array = nullptr;
        return 0;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < d->bucket_count && n < d->entry_count; ++i)
        for (DictEntry *e = d->buckets[i]; e && n < d->entry_count; e = e->next)
            out[n++] = e->value;
    *array = out;
    return d->entry_count;
}

// Tests equality only: 0 when lengths and bytes match, otherwise 1, with no ordering. Two empty
// ranges are equal without their pointers being read.
int byte_cmp(const void *a, uint64_t a_length, const void *b, uint64_t b_length)
{
    if (a_length != b_length)
        return 1;
    if (a_length == 0)
        return 0;
    return memcmp(a, b, a_length) != 0;
}

// A list starts with one unused node, which ListAdd fills first.
List *ListCreate()
{
    auto *l = static_cast<List *>(calloc(1, sizeof(List)));
    if (!l)
        return nullptr;
    l->first = static_cast<ListNode *>(calloc(1, sizeof(ListNode)));
    if (!l->first) {
        free(l);
        return nullptr;
    }
    return l;
}

// Reuses the first unused node before appending a new one, so order isn't insertion order: add A,
// B, C, remove B, add D, and the list reads A, D, C.
int ListAdd(List *l, void *data)
{
    if (!l || !l->first)
        return 0;
    ListNode *n = l->first;
    for (;;) {
        if (!n->in_use) {
            n->data = data;
            n->in_use = 1;
            return 1;
        }
        if (!n->next)
            break;
        n = n->next;
    }
    auto *node = static_cast<ListNode *>(calloc(1, sizeof(ListNode)));
    if (!node)
        return 0;
    node->data = data;
    node->in_use = 1;
    n->next = node;
    return 1;
}

// Compares pointers, not contents, and clears the first match only. The node stays linked for
// reuse, so an iterator standing on it can still move on.
int ListRemove(List *l, void *data)
{
    if (!l)
        return 0;
    for (ListNode *n = l->first; n; n = n->next) {
        if (n->in_use && n->data == data) {
            n->in_use = 0;
            return 1;
        }
    }
    return 0;
}

static ListNode *FirstInUse(ListNode *n)
{
    while (n && !n->in_use)
        n = n->next;
    return n;
}

// Returns an allocated iterator, or null when the list has no node in use or allocation fails;
// *data is untouched then.
ListIterator *ListGetFirst(List *l, void **data)
{
    if (!l)
        return nullptr;
    ListNode *n = FirstInUse(l->first);
    if (!n)
        return nullptr;
    auto *it = static_cast<ListIterator *>(calloc(1, sizeof(ListIterator)));
    if (!it)
        return nullptr;
    it->list = l;
    it->current = n;
    if (data)
        *data = n->data;
    return it;
}

// At the end it frees the iterator and returns null, so a finished enumeration must not be passed
// to ListEndEnumeration.
ListIterator *ListGetNext(ListIterator *it, void **data)
{
    if (!it)
        return nullptr;
    ListNode *n = FirstInUse(it->current ? it->current->next : nullptr);
    if (!n) {
        free(it);
        return nullptr;
    }
    it->current = n;
    if (data)
        *data = n->data;
    return it;
}

// For a caller that stops before ListGetNext has returned null.
void ListEndEnumeration(ListIterator *it)
{
    free(it);
}

// Frees the nodes, used or not, and the list; the data they point at stays with the caller.
void ListDestroy(List *l)
{
    if (!l)
        return;
    ListNode *n = l->first;
    while (n) {
        ListNode *next = n->next;
        free(n);
        n = next;
    }
    free(l);
}
