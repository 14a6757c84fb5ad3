// Canonical S-expressions (length-prefixed atoms in parentheses), the form in
// which GnuPG exchanges keys with its smart-card daemon: the tree with its
// parser and writer, and the number writer. The curve table is curves.h's;
// public keys of server objects, keygrips and private-key conversion are
// keyconvert.h's.
#pragma once

#include <cstddef>
#include <cstdint>

struct mbedtls_mpi;

// One node. A node with children is a list whose own value (when not empty)
// is its name, written as the list's first atom; a node without children is
// an atom, unless it was parsed as a list ("(5:flags)", "()"), which it then
// stays when written. One allocation holds the node and its value bytes
// plus a terminator. The root owns the whole tree.
struct CSExp {
    CSExp *next;         // the following sibling
    CSExp *child;        // the first child
    CSExp **tail;        // where the next appended child is linked
    unsigned char *value;
    uint64_t valueLength;
    bool list;           // parsed as a list (a node with children is one anyway)
};

// Lists nested deeper than this are refused by the parser (the text comes
// from the connected client).
inline constexpr int CSEXP_MAX_DEPTH = 32;

// Flags of the number writer.
enum CSExpFlags : int {
    // CSExpFromHsmObject: the curve's parameters instead of its name.
    CSEXP_EXPLICIT_CURVE = 1,
    // Minimal big-endian with one zero byte in front when the top bit would
    // be set (GnuPG's unsigned number form).
    CSEXP_STANDARD = 2,
    // The given bytes at their full length behind the prefix byte 0x04 or
    // 0x40 (the EdDSA point prefix).
    CSEXP_PREFIX_04 = 4,
    CSEXP_PREFIX_40 = 8,
};

// --- Tree --------------------------------------------------------------------

// A new node appended as the last child of parent (when given); length -1
// means a terminated text; null bytes with a length give that many zero
// bytes. Null when memory runs out.
CSExp *CSExpCreate(CSExp *parent, const void *bytes, int64_t length);
// Frees the node and all its descendants (not its siblings), wiping every
// value first: trees may hold private keys. 0 for null, else 1.
int CSExpFree(CSExp *root);
// The name of a list: its own value, or (when that is empty) the value of
// its first child when that child is an atom. Null for atoms.
const char *CSExpGetName(const CSExp *node);
// 1 when the node's name equals name (same length, ignoring case).
int CSExpCheckName(const CSExp *node, const char *name);
// From node along its siblings, the first list named name; the result is
// that list's first element after its name. Null when none.
CSExp *CSExpGet(const CSExp *node, const char *name);
// Length of the canonical form.
size_t CSExpsize(const CSExp *node);
// Writes the canonical form: the bytes written, or -1 when it does not fit.
int64_t CSExpwrite(const CSExp *node, unsigned char *buffer, size_t size);
// A new malloc'd buffer with the canonical form and a terminator; null on
// failure.
unsigned char *CSExpOut(const CSExp *node, size_t *length);
// The length of the atom at text (decimal digits, ':', bytes) with *start
// at its bytes; -1 for fewer than 2 bytes, -2 when text does not begin with
// a digit, -3 without ':', -4 when the digits do not end at the ':', -5 when
// the bytes would run past length.
int64_t CSExpParseValueSize(const unsigned char *text, size_t length, const unsigned char **start);
// Parses one atom of positive length or one list and appends it to parent
// (when given); *consumed counts the bytes read. Null for empty or malformed
// input, for input that ends inside a list, and for lists nested deeper than
// CSEXP_MAX_DEPTH; nothing is then appended. Display forms (quoted strings,
// hex, Base64) are not read.
CSExp *CSExpParse(CSExp *parent, const unsigned char *text, size_t length, size_t *consumed);
// The tree as trace lines, two blanks of indentation per level; values that
// are not printable text appear as their length only.
void CSExpDump(const CSExp *node);

// --- Numbers -------------------------------------------------------------------

// Appends the list (name number) with the number written by the flags; the
// sign of a number is dropped. 1, or 0 when memory runs out.
int addMPIParam(CSExp *list, int flags, const char *name, const mbedtls_mpi *number);
// The number from a hex text (an optional '-' first) or from unsigned
// big-endian bytes. With CSEXP_PREFIX_04 or CSEXP_PREFIX_40 the bytes are
// written at their full length behind the prefix.
int addHexParam(CSExp *list, int flags, const char *name, const char *hex);
int addBinParam(CSExp *list, int flags, const char *name, const unsigned char *bytes, size_t length);
