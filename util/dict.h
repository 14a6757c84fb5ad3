// Chained hash table from byte-string keys to caller-owned pointers, and a
// list of pointer slots with reusable free slots.
#pragma once

#include <cstddef>
#include <cstdint>

struct DictEntry {
    DictEntry *next;
    unsigned char *key;  // owned copy, no terminator added
    uint64_t key_length;
    void *value;         // never null, not owned
};

struct Dict {
    int32_t bucket_count;
    int32_t entry_count;  // raised by insertions, not lowered by removals
    DictEntry **buckets;
};

Dict *DictCreate();
Dict *internalDictCreate(int32_t bucket_count);
void DictDestroy(Dict *dict);
void internalDictDestroy(Dict *dict);
int DictInsert(Dict *dict, const void *key, uint64_t key_length, void *value);
void *DictSearch(Dict *dict, const void *key, uint64_t key_length);
void DictDelete(Dict *dict, const void *key, uint64_t key_length);
int32_t DictToArray(Dict *dict, void ***array);
int byte_cmp(const void *a, uint64_t a_length, const void *b, uint64_t b_length);

struct ListNode {
    void *data;
    unsigned char in_use;
    ListNode *next;
};

struct List {
    ListNode *first;
};

struct ListIterator {
    List *list;
    ListNode *current;
};

List *ListCreate();
int ListAdd(List *list, void *data);
int ListRemove(List *list, void *data);
ListIterator *ListGetFirst(List *list, void **data);
ListIterator *ListGetNext(ListIterator *iterator, void **data);
void ListEndEnumeration(ListIterator *iterator);
void ListDestroy(List *list);
