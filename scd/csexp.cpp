// Canonical S-expressions: the tree, its parser and writer, and the number
// writer. The curve table is curves.cpp's; public keys of server objects,
// keygrips and the conversion of GnuPG's private keys are keyconvert.cpp's.
#include "csexp.h"

#include "csexp_internal.h"
#include "dadara/trace.h"
#include "owners.h"
#include "secure.h"

#include <mbedtls/bignum.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using namespace csexp;

namespace {

// The tail holds the address of the link to fill next: the parent's child field while it has no
// children, the last child's next field afterwards. Appending therefore needs no walk. The node
// must be detached and without siblings, because the next append overwrites its next field.
void Append(CSExp *parent, CSExp *node)
{
    *parent->tail = node;
    parent->tail = &node->next;
}

// The name of a list as bytes: its own value, else its first child's when
// that is an atom.
bool NameOf(const CSExp *node, const unsigned char **name, size_t *length)
{
    if (!node || !IsList(node))
        return false;
    if (node->valueLength) {
        *name = node->value;
        *length = node->valueLength;
        return true;
    }
    // Only trees built in code have an atom as first child here. ParseNode moves a leading atom
    // into the list's own value, so a parsed list with an empty value starts with another list, or
    // is empty, and has no name.
    if (!node->child || IsList(node->child))
        return false;
    *name = node->child->value;
    *length = node->child->valueLength;
    return true;
}

bool NameIs(const CSExp *node, const char *name)
{
    const unsigned char *own = nullptr;
    size_t length = 0;
    if (!name || !NameOf(node, &own, &length))
        return false;
    // The lengths must be equal first, so a mere prefix does not match and strncasecmp never reads
    // past either name.
    return length == strlen(name) && strncasecmp(reinterpret_cast<const char *>(own), name, length) == 0;
}

size_t DecimalDigits(uint64_t value)
{
    size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Must agree with WriteAtom to the byte, since CSExpOut allocates by this count. A value of 32
// bytes takes 2 digits, the colon and the bytes, 35 in all; an empty value takes 0 because it is
// not written.
size_t AtomSize(uint64_t length)
{
    return length ? DecimalDigits(length) + 1 + static_cast<size_t>(length) : 0;
}

bool WriteAtom(const CSExp *node, unsigned char *buffer, size_t size, size_t &pos)
{
    if (!node->valueLength)
        return true;
    char header[24];
    int n = snprintf(header, sizeof header, "%lu:", static_cast<unsigned long>(node->valueLength));
    // pos never exceeds size, as each advance is checked beforehand, so size - pos cannot wrap
    // around.
    if (n < 0 || static_cast<size_t>(n) > size - pos)
        return false;
    memcpy(buffer + pos, header, static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    if (node->valueLength > size - pos)
        return false;
    memcpy(buffer + pos, node->value, node->valueLength);
    pos += node->valueLength;
    return true;
}

// The list's own value goes out right behind the opening parenthesis, where the parser reads it
// back as the name. On failure the part already written stays in the buffer.
bool WriteNode(const CSExp *node, unsigned char *buffer, size_t size, size_t &pos)
{
    if (!IsList(node))
        return WriteAtom(node, buffer, size, pos);
    if (pos >= size)
        return false;
    buffer[pos++] = '(';
    if (!WriteAtom(node, buffer, size, pos))
        return false;
    for (const CSExp *c = node->child; c; c = c->next)
        if (!WriteNode(c, buffer, size, pos))
            return false;
    if (pos >= size)
        return false;
    buffer[pos++] = ')';
    return true;
}

// One atom or list, detached; null on any failure.
CSExp *ParseNode(const unsigned char *text, size_t length, size_t *consumed, int depth)
{
    *consumed = 0;
    if (length == 0)
        return nullptr;
    const unsigned char *start = nullptr;
    int64_t size = CSExpParseValueSize(text, length, &start);
    // An atom of size 0 is not accepted: "0:" falls through to the test for a parenthesis and is
    // refused there, like the negative codes of malformed atoms.
    if (size > 0) {
        CSExp *atom = CSExpCreate(nullptr, start, size);
        if (atom)
            *consumed = static_cast<size_t>(start - text) + static_cast<size_t>(size);
        return atom;
    }
    // The outermost list has depth 0, so 32 nested lists pass and the 33rd is refused. This also
    // bounds the recursion of the functions that later walk a parsed tree.
    if (text[0] != '(' || depth >= CSEXP_MAX_DEPTH)
        return nullptr;
    size_t pos = 1;
    Tree list;
    // A leading atom becomes the list's own value. In "(3:foo)" size is 3 and start is at offset
    // 3, so pos becomes 6, where the closing parenthesis ends the list with 7 bytes consumed.
    // Without such an atom pos stays 1 and the loop reads the first element as a child.
    size = CSExpParseValueSize(text + 1, length - 1, &start);
    if (size > 0) {
        list.reset(CSExpCreate(nullptr, start, size));
        pos = static_cast<size_t>(start - text) + static_cast<size_t>(size);
    } else {
        list.reset(CSExpCreate(nullptr, "", 0));
    }
    if (!list)
        return nullptr;
    // Without this mark "(5:flags)", which gets no children, would count as an atom and lose its
    // parentheses when written.
    list->list = true;
    while (pos < length) {
        if (text[pos] == ')') {
            *consumed = pos + 1;
            return list.release();
        }
        size_t used = 0;
        CSExp *child = ParseNode(text + pos, length - pos, &used, depth + 1);
        // Returning here frees the list with the children appended so far, through the Tree that
        // owns it.
        if (!child)
            return nullptr;
        Append(list.get(), child);
        pos += used;
    }
    return nullptr;  // the text ended inside the list
}

void DumpNode(const CSExp *node, int level)
{
    static const char kBlanks[] = "                                                                  ";
    int indent = level * 2 < static_cast<int>(sizeof kBlanks - 1) ? level * 2 : static_cast<int>(sizeof kBlanks - 1);
    // An empty value counts as not printable, so a list without a name appears as "0:<0 bytes>".
    bool printable = node->valueLength > 0 && node->valueLength < 256;
    for (uint64_t i = 0; printable && i < node->valueLength; ++i)
        printable = isprint(node->value[i]) != 0;
    int length = static_cast<int>(node->valueLength < INT_MAX ? node->valueLength : INT_MAX);
    if (printable)
        QTraceMessageArgs("CSexp: %.*s %d:%.*s", indent, kBlanks, length, length,
                          reinterpret_cast<const char *>(node->value));
    else
        QTraceMessageArgs("CSexp: %.*s %d:<%d bytes>", indent, kBlanks, length, length);
    for (const CSExp *c = node->child; c; c = c->next)
        DumpNode(c, level + 1);
}

using Mpi = Owned<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;

}  // namespace

namespace csexp {

bool IsList(const CSExp *node)
{
    return node->list || node->child != nullptr;
}

// The list itself (not its first element) named name, from node along its
// siblings.
const CSExp *FindList(const CSExp *node, const char *name)
{
    for (const CSExp *n = node; n; n = n->next)
        if (NameIs(n, name))
            return n;
    return nullptr;
}

}  // namespace csexp

// --- Tree --------------------------------------------------------------------

CSExp *CSExpCreate(CSExp *parent, const void *bytes, int64_t length)
{
    size_t n;
    if (length == -1) {
        if (!bytes)
            return nullptr;
        n = strlen(static_cast<const char *>(bytes));
    } else if (length < 0 || static_cast<uint64_t>(length) > SIZE_MAX - sizeof(CSExp) - 1) {
        // The upper bound keeps the sum of node, value and terminator passed to calloc below from
        // overflowing.
        return nullptr;
    } else {
        n = static_cast<size_t>(length);
    }
    // The zeroed memory supplies the terminator behind the value, the zero bytes when bytes is
    // null, and the empty links.
    auto *node = static_cast<CSExp *>(calloc(1, sizeof(CSExp) + n + 1));
    if (!node)
        return nullptr;
    node->value = reinterpret_cast<unsigned char *>(node + 1);
    if (bytes && n)
        memcpy(node->value, bytes, n);
    node->valueLength = n;
    // This points into the node itself, so a node must stay at its address; a copy of the struct
    // would still append to the original.
    node->tail = &node->child;
    if (parent)
        Append(parent, node);
    return node;
}

int CSExpFree(CSExp *root)
{
    if (!root)
        return 0;
    CSExp *c = root->child;
    while (c) {
        // Read before the child is freed. The links of a parent or sibling pointing to root are
        // not changed, so root must be detached or its parent must not be used again.
        CSExp *next = c->next;
        CSExpFree(c);
        c = next;
    }
    SecureWipe(root->value, root->valueLength);
    free(root);
    return 1;
}

const char *CSExpGetName(const CSExp *node)
{
    const unsigned char *name = nullptr;
    size_t length = 0;
    return NameOf(node, &name, &length) ? reinterpret_cast<const char *>(name) : nullptr;
}

int CSExpCheckName(const CSExp *node, const char *name)
{
    return NameIs(node, name) ? 1 : 0;
}

CSExp *CSExpGet(const CSExp *node, const char *name)
{
    const CSExp *list = FindList(node, name);
    if (!list)
        return nullptr;
    // In "(1:n3:abc)" the name is the list's own value and the result is the first child, "abc".
    // When the first child serves as the name, the result is the one after it. A list with nothing
    // but a name gives null, just like a missing one; FindList tells the two apart.
    return list->valueLength ? list->child : list->child ? list->child->next : nullptr;
}

size_t CSExpsize(const CSExp *node)
{
    if (!node)
        return 0;
    if (!IsList(node))
        return AtomSize(node->valueLength);
    // The 2 stands for the parentheses: "(5:flags)" gives 2 + 7 = 9.
    size_t total = 2 + AtomSize(node->valueLength);
    for (const CSExp *c = node->child; c; c = c->next)
        total += CSExpsize(c);
    return total;
}

int64_t CSExpwrite(const CSExp *node, unsigned char *buffer, size_t size)
{
    if (!node || (!buffer && size))
        return -1;
    size_t pos = 0;
    if (!WriteNode(node, buffer, size, pos))
        return -1;
    return static_cast<int64_t>(pos);
}

unsigned char *CSExpOut(const CSExp *node, size_t *length)
{
    if (length)
        *length = 0;
    if (!node)
        return nullptr;
    size_t size = CSExpsize(node);
    // The extra byte is for the terminator, which *length does not count.
    auto *out = static_cast<unsigned char *>(malloc(size + 1));
    if (!out)
        return nullptr;
    int64_t written = CSExpwrite(node, out, size);
    if (written < 0 || static_cast<size_t>(written) != size) {
        free(out);
        return nullptr;
    }
    out[size] = 0;
    if (length)
        *length = size;
    return out;
}

int64_t CSExpParseValueSize(const unsigned char *text, size_t length, const unsigned char **start)
{
    if (start)
        *start = nullptr;
    if (!text || length < 2)
        return -1;
    if (!isdigit(text[0]))
        return -2;
    uint64_t value = 0;
    size_t i = 0;
    while (i < length && isdigit(text[i])) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Saturates: any such length runs past the end of the text.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        ++i;
    }
    if (i == length)
        return -3;
    // A colon further on makes the difference: "12x:" gives -4, "12x" gives -3.
    if (text[i] != ':')
        return memchr(text + i, ':', length - i) ? -4 : -3;
    size_t header = i + 1;
    // header is at most length, so the subtraction cannot wrap, whereas header + value could
    // overflow with a saturated value.
    if (value > length - header)
        return -5;
    if (start)
        *start = text + header;
    return static_cast<int64_t>(value);
}

CSExp *CSExpParse(CSExp *parent, const unsigned char *text, size_t length, size_t *consumed)
{
    size_t used = 0;
    if (consumed)
        *consumed = 0;
    if (!text)
        return nullptr;
    // The node is parsed detached and linked only after success, which leaves parent unchanged on
    // failure. Text behind the first element is no error; a caller that expects none compares
    // *consumed with length.
    CSExp *node = ParseNode(text, length, &used, 0);
    if (!node)
        return nullptr;
    if (parent)
        Append(parent, node);
    if (consumed)
        *consumed = used;
    return node;
}

void CSExpDump(const CSExp *node)
{
    if (node)
        DumpNode(node, 0);
}

// --- Numbers -------------------------------------------------------------------

int addBinParam(CSExp *list, int flags, const char *name, const unsigned char *bytes, size_t length)
{
    if (!list || !name || (!bytes && length))
        return 0;
    Bytes value;
    try {
        if (flags & (CSEXP_PREFIX_04 | CSEXP_PREFIX_40)) {
            // With both prefix flags set, 0x40 wins. Leading zero bytes are kept on this path,
            // since the bytes have a fixed width.
            value.push_back(flags & CSEXP_PREFIX_40 ? 0x40 : 0x04);
            value.insert(value.end(), bytes, bytes + length);
        } else {
            // The bytes 00 00 8F lose both zeros and become 8F, or 00 8F with CSEXP_STANDARD
            // because the top bit is set. Empty input ends up in the zero case.
            size_t skip = 0;
            while (skip < length && bytes[skip] == 0)
                ++skip;
            if (skip == length) {
                value.push_back(0);  // zero: one byte, never an empty atom
            } else {
                if ((flags & CSEXP_STANDARD) && (bytes[skip] & 0x80))
                    value.push_back(0);
                value.insert(value.end(), bytes + skip, bytes + length);
            }
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    // The name is linked into list before its value exists. If the second creation fails, the name
    // stays there without a value and the result is 0.
    CSExp *param = CSExpCreate(list, name, -1);
    if (!param)
        return 0;
    return CSExpCreate(param, value.data(), static_cast<int64_t>(value.size())) ? 1 : 0;
}

int addMPIParam(CSExp *list, int flags, const char *name, const mbedtls_mpi *number)
{
    if (!number)
        return 0;
    Bytes magnitude;
    try {
        // The size is the shortest that holds the magnitude, so leading zeros are gone before
        // addBinParam sees the bytes, even with a prefix flag. Bytes of fixed width have to go to
        // addBinParam directly. Zero has size 0 and becomes one zero byte there.
        magnitude.resize(mbedtls_mpi_size(number));
    } catch (const std::bad_alloc &) {
        return 0;
    }
    if (mbedtls_mpi_write_binary(number, magnitude.data(), magnitude.size()) != 0)
        return 0;
    return addBinParam(list, flags, name, magnitude.data(), magnitude.size());
}

int addHexParam(CSExp *list, int flags, const char *name, const char *hex)
{
    if (!hex)
        return 0;
    Mpi number;
    if (mbedtls_mpi_read_string(&number.value, 16, hex) != 0)
        return 0;
    return addMPIParam(list, flags, name, &number.value);
}
