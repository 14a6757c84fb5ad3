// The list command: the server's objects as blocks of lines per object, as a
// plain table, or grouped by key identifier, with counts and notices.
//
// The pieces are declared here so that tests and the benchmark can feed a
// list of their own to the rendering.
#pragma once

#include "cli.h"
#include "dadara/hsmapi.h"

#include <cstdint>
#include <string>

int DoListObjects();

// Filter lists: up to capacity numbers, the last slot holding the -1 that
// ends them.
inline constexpr int LIST_FILTER_CAPACITY = 40;
extern int32_t environment_types[LIST_FILTER_CAPACITY];
extern int32_t object_types[LIST_FILTER_CAPACITY];

bool isInList(int32_t value, const int32_t *list);
// Comma-separated entries recognised by their first letters; "all" (also as
// one entry among others) stands for every value. 1 filled, 0 failure.
int ParseEnvironmentTypes(const char *text, int32_t *list, int capacity);
int ParseObjectTypes(const char *text, int32_t *list, int capacity);

// Names of environments: the table's short ones and the blocks' long ones.
const char *getEnvType(uint32_t environment);
const char *getEnvTypeLong(uint32_t environment);
// The key-type text ("RSA 2048", "RSA (2048 bits)  (Signing)", "ECC-P384",
// ...); usage adds the bit count's parentheses and the usage suffix.
std::string getKeyType(const HsmObject *object, int usage);
std::string getKeyUsageSuffix(const HsmObject *object);
// Bits of an RSA or DSA key: the modulus's significant bytes times 8, else
// the Bits field.
int keyBits(const HsmObject *object);
// Name of a post-quantum parameter set, null for any other value.
const char *parameterSetName(int64_t parameterSet);

// Reports objects that share a server handle; the number reported.
int PerformIntegrityChecks(HsmObject *list);

// The table's columns and the row of one object (its row header carries the
// object).
void addListHeader(CliTable *table);
void addObjectToTable(CliTable *table, HsmObject *object, HsmObject *list);
int getColumnX(const char *name);
// Orders the rows as the list shows them: by the sort column (null: the
// first one), then by "Label", then by "Object Type", each descending with
// reverse; the grouped form by "Key ID" (ascending) before all of them.
// false when the sort column does not exist: it is then left out.
bool sortObjectTable(CliTable *table, const char *sort, int reverse, int grouped);
// The text of a column in a data row, or null when missing or empty.
const char *getTableValue(CliTable *table, int row, const char *name);

// The row callbacks of the block forms (see CliTableRowCallback). A row of
// an object class the blocks do not show prints nothing (0 lines).
int displaySingleObject(CliTable *table, int row, int lines, int measure);
int displayGroupedObject(CliTable *table, int row, int lines, int measure);

// The next object of the class with the same KeyId (any case) after
// previous (null: from the start), or null; null also when the class is
// not in the object-type filter or the object has no KeyId.
HsmObject *findRelated(const HsmObject *object, const HsmObject *previous, HsmObject *list, uint32_t objectClass);
// 1 with the Sign flag of the first private key of the same KeyId, else 0.
int GetObjectUsage(const HsmObject *object, HsmObject *list, int *sign, int *derive);

void outputCounts(int certificates, int publicKeys, int privateKeys, int secretKeys);

// Waits the seconds (a key ends the wait on a console) with the spinner
// counting down; format holds one "%d".
void doSleep(int seconds, const char *format);

// Everything after loading: integrity check, table, rendering, the closing
// part. The caller keeps the list. 0, or -1 when the table cannot be made.
int ShowObjectList(HsmObject *list, int pending, int truncated);
