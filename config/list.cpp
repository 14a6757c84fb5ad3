// The list command: a fresh object list from the server (waiting once for
// objects still being created), a check for objects that share a server
// handle, and the objects that pass the environment and object-type filters
// shown as blocks of lines, as a table, or grouped by key identifier.
//
// Everything the server sent is shown in the strict visible form: a label
// holding a line feed or an escape sequence cannot forge lines or move the
// cursor, and every block line is cut at the usable width, so that the line
// counts the pager relies on stay exact.
#include "list.h"

#include "dadara/cache.h"
#include "clientconfig.h"
#include "dadara/errors.h"
#include "dadara/filter.h"
#include "dadara/settings.h"
#include "dadara/tls.h"
#include "dadara/urls.h"
#include "dict.h"
#include "encoding.h"
#include "lookup.h"
#include "utf8strings.h"
#include "textutil.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

int32_t environment_types[LIST_FILTER_CAPACITY] = {-1};
int32_t object_types[LIST_FILTER_CAPACITY] = {-1};

namespace {

constexpr int kEnvironmentCount = 7;  // 0 Certificate .. 6 Apple
constexpr int kObjectTypeCount = 9;   // 0 data .. 8 one-time key
constexpr int kPendingWaitSeconds = 10;

struct Column {
    const char *header;
    const char *shortHeader;
};

// listColumnNames: the table's columns in order.
constexpr Column listColumnNames[] = {
    {"Display Name", nullptr}, {"Label", nullptr},         {"Environment Type", "Env"}, {"Object Type", "Object"},
    {"Key Type", "Type"},      {"Sign", "Sign"},           {"Encipherment", "Ciph"},    {"Authentication", "Auth"},
    {"Detail", nullptr},       {"Context", "Ctx"},         {"Key ID", nullptr},         {"Handle", nullptr},
    {"ID", nullptr},
};
constexpr int kColumnCount = sizeof listColumnNames / sizeof listColumnNames[0];


const char *YesNo(uint32_t flag)
{
    return flag ? "yes" : "no";
}

std::string Lower(const char *text)
{
    std::string out(text ? text : "");
    for (char &c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

bool SameKeyId(const HsmObject *a, const HsmObject *b)
{
    return a && b && a->KeyId && b->KeyId && strcasecmp(a->KeyId, b->KeyId) == 0;
}

std::string HexId(const HsmObject *object)
{
    if (!object->Id || object->IdLength == 0)
        return "";
    char *hex = nullptr;
    if (!Bin2Hex(object->Id, object->IdLength, &hex) || !hex)
        return "";
    std::string out = hex;
    free(hex);
    return out;
}

// The subject of a certificate as name text; empty when it cannot be made.
std::string SubjectName(const HsmObject *object)
{
    const HsmCertificatePart &c = object->Certificate;
    if (!c.Subject || c.SubjectLength == 0)
        return "";
    char text[4096] = "";
    DadAraUtilGetX509Name(c.Subject, c.SubjectLength, text, sizeof text);
    return text;
}

const char *ClassName(uint32_t objectClass)
{
    switch (objectClass) {
    case HSM_CLASS_CERTIFICATE: return "Certificate";
    case HSM_CLASS_PUBLIC_KEY: return "Public Key";
    case HSM_CLASS_PRIVATE_KEY: return "Private Key";
    case HSM_CLASS_SECRET_KEY: return "Secret Key";
    default: return nullptr;
    }
}

int64_t ParameterSetOf(const HsmObject *object)
{
    if (object->ObjectType == HSM_CLASS_PUBLIC_KEY)
        return object->PublicKey.ParameterSet;
    if (object->ObjectType == HSM_CLASS_PRIVATE_KEY)
        return object->PrivateKey.ParameterSet;
    return 0;
}

// --- Indexes for the row callbacks ---------------------------------------------
//
// The related objects of a group come from an index of the list by KeyId,
// and each block's number from a count per class over the visible rows, so
// that a listing costs time in proportion to its objects.

struct KeyIdIndex {
    // The list being shown and its objects; indexed when first asked (the
    // table and the blocks never ask).
    HsmObject *list = nullptr;
    const std::vector<HsmObject *> *objects = nullptr;
    bool built = false;
    std::unordered_map<std::string, std::vector<HsmObject *>> byKeyId;

    void Build()
    {
        byKeyId.clear();
        walkObject = nullptr;
        built = true;
        byKeyId.reserve(objects->size());  // no rehashing as it fills
        for (HsmObject *o : *objects)
            if (o->KeyId)
                byKeyId[Lower(o->KeyId)].push_back(o);
    }

    // The objects that share the KeyId of an object (which has one), looked
    // up once while its relatives are walked, class after class.
    const std::vector<HsmObject *> *SameAs(const HsmObject *object)
    {
        if (object != walkObject || object->KeyId != walkKeyId) {
            auto same = byKeyId.find(Lower(object->KeyId));
            walkSame = same == byKeyId.end() ? nullptr : &same->second;
            walkObject = object;
            walkKeyId = object->KeyId;
            walkAt = 0;
        }
        return walkSame;
    }
    const HsmObject *walkObject = nullptr;
    const char *walkKeyId = nullptr;
    const std::vector<HsmObject *> *walkSame = nullptr;
    size_t walkAt = 0;  // where in walkSame the last relative was found
};

struct RowIndex {
    const CliTable *table = nullptr;
    int32_t rows = -1;
    std::vector<int> rowOfVisible;  // visible index -> row
    std::vector<int> number;        // visible index -> block number within its class

    void Build(const CliTable *t)
    {
        table = t;
        rows = t->rows;
        rowOfVisible.clear();
        number.clear();
        int perClass[kObjectTypeCount + 1] = {};
        for (int row = 0; row < t->rows; ++row) {
            CliCell *header = CLITableGetCell(const_cast<CliTable *>(t), -1, row, 0);
            if (!header || header->hidden)
                continue;
            const auto *object = static_cast<const HsmObject *>(header->userData);
            const uint32_t cls = object ? std::min<uint32_t>(object->ObjectType, kObjectTypeCount) : kObjectTypeCount;
            rowOfVisible.push_back(row);
            number.push_back(++perClass[cls]);
        }
    }
};

KeyIdIndex keyIndex;
RowIndex rowIndex;

// The index of the list being shown, or null for any other list (which is
// then searched from its head).
KeyIdIndex *KeysOf(const HsmObject *list)
{
    if (!list || keyIndex.list != list || !keyIndex.objects)
        return nullptr;
    if (!keyIndex.built)
        keyIndex.Build();
    return &keyIndex;
}

RowIndex &RowsOf(CliTable *table)
{
    if (rowIndex.table != table || rowIndex.rows != table->rows)
        rowIndex.Build(table);
    return rowIndex;
}

void ForgetIndexes()
{
    keyIndex = KeyIdIndex();
    rowIndex = RowIndex();
}

// The row behind a visible index, -1 when there is none.
int RowOfVisible(CliTable *table, int visible)
{
    RowIndex &index = RowsOf(table);
    if (visible < 0 || static_cast<size_t>(visible) >= index.rowOfVisible.size())
        return -1;
    return index.rowOfVisible[static_cast<size_t>(visible)];
}

HsmObject *ObjectOfRow(CliTable *table, int row)
{
    CliCell *header = row >= 0 ? CLITableGetCell(table, -1, row, 0) : nullptr;
    return header ? static_cast<HsmObject *>(header->userData) : nullptr;
}

HsmObject *ListOfTable(CliTable *table)
{
    CliCell *corner = CLITableGetCell(table, -1, -1, 0);
    return corner ? static_cast<HsmObject *>(corner->userData) : nullptr;
}

// --- Blocks of lines -----------------------------------------------------------

// The lines of one row callback: each is printed only while the budget has
// room, cut at the usable width (never wrapped), and counted. The block is
// written in one piece when it ends: a listing of thousands of objects
// into a pipe should not cost a system call per line.
class Block {
public:
    Block(CliTable *table, int budget, int measure) : table_(table), budget_(budget), measure_(measure) {}
    ~Block()
    {
        if (text_.empty())
            return;
        CLIPutBytes(text_);
        CLIOut(0, 0, -1, 0, "");  // every line ended: back at the first column
    }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;

    // label followed by value: both safe for the terminal, without a line
    // feed.
    void Line(std::string_view label, std::string_view value = {})
    {
        if (count_ >= budget_)
            return;
        ++count_;
        if (measure_)
            return;
        int room = table_->usableWidth;
        if (Append(label, room))
            Append(value, room);
        text_ += '\n';
    }
    // The same with a text from the server, shown in its visible form.
    void Shown(std::string_view label, const char *text)
    {
        if (count_ >= budget_ || measure_) {
            Line(label);  // counted only
            return;
        }
        if (PlainText(text))
            Line(label, text ? text : "");
        else
            Line(label, CLIVisibleText(text));
    }
    int count() const { return count_; }

private:
    // Printable ASCII shows as it is: no visible form to make.
    static bool PlainText(const char *text)
    {
        for (const char *p = text ? text : ""; *p; ++p)
            if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) >= 0x7f)
                return false;
        return true;
    }
    // Appends text when it fits in room columns; otherwise as much of it as
    // fits before a marker that shows the cut (an ID cut short must not pass
    // for a whole one). False once the line is full.
    bool Append(std::string_view text, int &room)
    {
        static constexpr std::string_view kCut = "\u2026";  // one column
        size_t bytes = 0, fits = 0;  // fits: the bytes that leave a column for the marker
        int width = 0;
        while (bytes < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[bytes]);
            int length = 1, w = 1;
            if (c < 0x20 || c >= 0x7f) {
                w = Utf8CPDisplayLen(text.data() + bytes, &length);
                if (length <= 0 || bytes + static_cast<size_t>(length) > text.size())
                    length = 1;
            }
            if (width + w > room) {
                text_.append(text.substr(0, fits));
                if (room > 0)
                    text_.append(kCut);
                room = 0;
                return false;
            }
            width += w;
            bytes += static_cast<size_t>(length);
            if (width <= room - 1)
                fits = bytes;
        }
        text_.append(text);
        room -= width;
        return true;
    }

    CliTable *table_;
    int budget_;
    int measure_;
    int count_ = 0;
    std::string text_;
};

void ParameterSetLine(Block &block, const HsmObject *object, const char *prefix)
{
    if (const char *name = parameterSetName(ParameterSetOf(object)))
        block.Line(std::string(prefix) + name + " (Experimental)");
}

void printParams(Block &block, const HsmObject *object, int verbosity)
{
    if (verbosity >= 1) {
        block.Shown("    KeyId:       ", object->KeyId);
        block.Shown("    Context:     ", object->KeyContext ? object->KeyContext : "<none>");
    }
    if (!p11)
        return;
    if (verbosity >= 1) {
        block.Line("    Handle:      ", std::to_string(static_cast<long>(object->Handle)));
        block.Line("    Auth:        ", YesNo(object->Authentication));
        block.Line("    Sign:        ", YesNo(object->Signing));
        block.Line("    Encipher:    ", YesNo(object->Encipherment));
    }
    ParameterSetLine(block, object, "    Param Set:   ");
}

// The lines of one related object in a group, then its parameters.
void RelatedLines(Block &block, const HsmObject *r, int verbosity)
{
    const std::string suffix = getKeyUsageSuffix(r);
    switch (r->ObjectType) {
    case HSM_CLASS_CERTIFICATE:
        if (r->Pending) {
            block.Line("  Certificate: Pending certificate issuance");
        } else if (!r->Token) {
            block.Line("  Certificate: No certificate uploaded");
        } else {
            std::string subject = SubjectName(r);
            block.Line("  Certificate: ", subject.empty() ? "n/a" : CLIVisibleText(subject.c_str()));
        }
        if (!r->Certificate.CACert)
            block.Line("  Store:       ",
                       r->Certificate.TargetStore ? CLIVisibleText(r->Certificate.TargetStore) : std::string("My (Default)"));
        break;
    case HSM_CLASS_PRIVATE_KEY:
    case HSM_CLASS_PUBLIC_KEY: {
        const char *lead = r->ObjectType == HSM_CLASS_PRIVATE_KEY ? "  Private Key: " : "  Public Key:  ";
        if (r->Pending)
            block.Line(lead, "Pending key creation" + CLIVisibleText(suffix.c_str()));
        else if (r->Token)
            block.Shown(lead, getKeyType(r, 1).c_str());
        else
            block.Line(lead, "No key uploaded" + CLIVisibleText(suffix.c_str()));
        break;
    }
    case HSM_CLASS_SECRET_KEY:
        if (r->Pending)
            block.Line("  Secret Key:  Pending key creation");
        else if (r->Token)
            block.Shown("  Secret Key:  ", getKeyType(r, 1).c_str());
        else
            block.Line("  Secret Key:  No key uploaded");
        break;
    default:
        return;
    }
    printParams(block, r, verbosity);
}

int Verbosity()
{
    return CLIGetI("verbose", 0);
}

// Fills a filter list from comma-separated entries; match gives an entry's
// value (-1: unknown). "all" and "a" stand for every value, as the option's
// allowed value "all a" does when given alone.
int ParseTypes(const char *text, int32_t *list, int capacity, int allCount, int allCapacity, const char *noSpace,
               int (*match)(const std::string &entry), const char *what)
{
    if (!text || !list) {
        CLIError(0, "Invalid usage");
        return 0;
    }
    int count = 0;
    auto add = [&](int32_t value) {
        if (count < capacity - 1 && !std::count(list, list + count, value))
            list[count++] = value;
    };
    list[0] = -1;
    const char *p = text;
    while (*p) {
        while (*p == ',' || *p == ' ' || *p == '\t')
            ++p;
        if (!*p)
            break;
        const char *end = strchr(p, ',');
        std::string entry(p, end ? static_cast<size_t>(end - p) : strlen(p));
        p = end ? end : p + entry.size();
        std::string word = entry;
        while (!word.empty() && (word.back() == ' ' || word.back() == '\t'))
            word.pop_back();
        if (strcasecmp(word.c_str(), "all") == 0 || strcasecmp(word.c_str(), "a") == 0) {
            if (capacity < allCapacity) {
                CLIError(0, "%s", noSpace);
                list[0] = -1;
                return 0;
            }
            for (int v = 0; v < allCount; ++v)
                add(v);
            continue;
        }
        int value = match(word);
        if (value < 0)
            CLIWarn(0, "Ignoring unknown %s '%s'.", what, CLIVisibleText(entry.c_str()).c_str());
        else
            add(value);
    }
    if (capacity > 0)
        list[std::min(count, capacity - 1)] = -1;
    return 1;
}

// 'key' is short for "keypair", as the option's allowed value "key(pair)"
// reads it; secret-key environments are "secret".
int MatchEnvironment(const std::string &w)
{
    if (StartsWithIgnoreCase(w, "ce"))
        return HSM_ENV_CERTIFICATE;
    if (StartsWithIgnoreCase(w, "cs"))
        return HSM_ENV_CSP;
    if (StartsWithIgnoreCase(w, "key"))
        return HSM_ENV_KEY_PAIR;
    if (StartsWithIgnoreCase(w, "se"))
        return HSM_ENV_SECRET_KEY;
    if (StartsWithIgnoreCase(w, "g"))
        return HSM_ENV_GPG;
    if (StartsWithIgnoreCase(w, "n"))
        return HSM_ENV_DOTNET;
    if (StartsWithIgnoreCase(w, "a"))
        return HSM_ENV_APPLE;
    return -1;
}

int MatchObjectType(const std::string &w)
{
    static const struct {
        const char *prefix;
        int value;
    } table[] = {{"d", 0}, {"c", 1}, {"pu", 2}, {"pr", 3}, {"s", 4}, {"h", 5}, {"m", 7}, {"o", 8}};
    for (const auto &t : table)
        if (StartsWithIgnoreCase(w, t.prefix))
            return t.value;
    return -1;
}

// The objects of one load, freed on every path.
struct LoadedList {
    ~LoadedList() { Free(); }
    void Free()
    {
        if (head)
            DadAraFreeObjectList(dadara, head);
        head = nullptr;
    }
    HsmObject *head = nullptr;
};

struct TableOwner {
    ~TableOwner() { CLITableClose(&table); }
    CliTable *table = nullptr;
};

int LoadObjects(DadAraFilterHandle *filter, LoadedList &list, int *pending, int *truncated)
{
    Busy busy;
    busy.Start("Loading object list...");
    *pending = 0;
    *truncated = 0;
    int ok = DadAraApiGetObjects(dadara, filter, 1, 0, pending, truncated, &list.head);
    busy.Stop();
    if (!ok) {
        list.head = nullptr;
        CLIError(0, "Failed to retrieve objects\n\n   %s\n", HandleErrorText("\n   ").c_str());
        return -1;
    }
    return 0;
}

}  // namespace

// --- Filters -----------------------------------------------------------------------

bool isInList(int32_t value, const int32_t *list)
{
    for (int i = 0; list && i < LIST_FILTER_CAPACITY && list[i] != -1; ++i)
        if (list[i] == value)
            return true;
    return false;
}

int ParseEnvironmentTypes(const char *text, int32_t *list, int capacity)
{
    return ParseTypes(text, list, capacity, kEnvironmentCount, 7, "Insufficient space to store the environemnt list",
                      MatchEnvironment, "environment type");
}

int ParseObjectTypes(const char *text, int32_t *list, int capacity)
{
    return ParseTypes(text, list, capacity, kObjectTypeCount, 10, "Insufficient space to store the object type list",
                      MatchObjectType, "object type");
}

// --- Texts of objects --------------------------------------------------------------

const char *getEnvType(uint32_t environment)
{
    static const char *const names[] = {"Certificate", "GPG", ".NET", "CSP", "Key Pair", "Secret Key", "Apple"};
    return environment < kEnvironmentCount ? names[environment] : "Unknown";
}

const char *getEnvTypeLong(uint32_t environment)
{
    if (environment == HSM_ENV_KEY_PAIR)
        return "Asymmetric Key Pair";
    if (environment == HSM_ENV_SECRET_KEY)
        return "Symmetric Key";
    return getEnvType(environment);
}

std::string getKeyUsageSuffix(const HsmObject *object)
{
    if (!object || object->EnvironmentType != HSM_ENV_GPG)
        return "";
    // A GnuPG label carries its usage in the bracketed part, when it has one.
    const std::string bracketed = LabelCandidate(object);
    auto labelEnds = [&](const char *suffix) {
        return (object->Label && EndsWithIgnoreCase(object->Label, suffix)) || EndsWithIgnoreCase(bracketed, suffix);
    };
    if (object->Signing || labelEnds("-signing"))
        return "  (Signing)";
    if (object->Encipherment || labelEnds("-encryption"))
        return "  (Encryption)";
    if (object->Authentication || labelEnds("-authentication"))
        return "  (Authentication)";
    return "";
}

int keyBits(const HsmObject *object)
{
    const unsigned char *modulus = nullptr;
    uint32_t length = 0;
    int32_t bits = 0;
    if (object->ObjectType == HSM_CLASS_PUBLIC_KEY) {
        modulus = object->PublicKey.Modulus;
        length = object->PublicKey.ModulusLength;
        bits = object->PublicKey.Bits;
    } else if (object->ObjectType == HSM_CLASS_PRIVATE_KEY) {
        modulus = object->PrivateKey.Modulus;
        length = object->PrivateKey.ModulusLength;
        bits = object->PrivateKey.Bits;
    }
    if (modulus && length > 0) {
        // Leading zero bytes (a sign byte as DER writes it) are no part of the size.
        uint32_t skip = 0;
        while (skip < length && modulus[skip] == 0)
            ++skip;
        return static_cast<int>(std::min<uint64_t>(8ull * (length - skip), INT32_MAX));
    }
    return bits;
}

const char *parameterSetName(int64_t parameterSet)
{
    static const char *const names[] = {
        "ML-DSA-44",          "ML-DSA-65",          "ML-DSA-87",          "SLH-DSA-SHA2-128S", "SLH-DSA-SHAKE-128S",
        "SLH-DSA-SHA2-128F",  "SLH-DSA-SHAKE-128F", "SLH-DSA-SHA2-192S",  "SLH-DSA-SHAKE-192S", "SLH-DSA-SHA2-192F",
        "SLH-DSA-SHAKE-192F", "SLH-DSA-SHA2-256S",  "SLH-DSA-SHAKE-256S", "SLH-DSA-SHA2-256F", "SLH-DSA-SHAKE-256F",
        "Falcon512",          "Falcon1024",
    };
    if (parameterSet < 1 || parameterSet > static_cast<int64_t>(sizeof names / sizeof names[0]))
        return nullptr;
    return names[parameterSet - 1];
}

std::string getKeyType(const HsmObject *object, int usage)
{
    uint32_t type = 0;
    const char *curve = nullptr;
    if (object->ObjectType == HSM_CLASS_PUBLIC_KEY) {
        type = object->PublicKey.KeyType;
        curve = object->PublicKey.Curve;
    } else if (object->ObjectType == HSM_CLASS_PRIVATE_KEY) {
        type = object->PrivateKey.KeyType;
        curve = object->PrivateKey.Curve;
    } else if (object->ObjectType == HSM_CLASS_SECRET_KEY) {
        // Secret keys carry no size: the algorithm alone.
        switch (object->SecretKey.KeyType) {
        case HSM_KEY_DES: return "DES";
        case HSM_KEY_DES3: return "Triple-DES";
        case HSM_KEY_AES: return "AES";
        case HSM_KEY_CHACHA20: return "ChaCha20";
        case HSM_KEY_SALSA20: return "Salsa20";
        default: return "Unknown";
        }
    } else {
        return "Unknown";
    }
    const std::string suffix = usage ? getKeyUsageSuffix(object) : "";
    const std::string bits = std::to_string(keyBits(object));
    const std::string size = usage ? "(" + bits + " bits)" : bits;
    switch (type) {
    case HSM_KEY_RSA: return "RSA " + size + suffix;
    case HSM_KEY_DSA: return "DSA " + size + suffix;
    case HSM_KEY_EC: return std::string("ECC-") + (curve ? curve : "") + suffix;
    case HSM_KEY_DES: return "DES";
    case HSM_KEY_DES3: return "Triple-DES";
    case HSM_KEY_AES: return "AES-" + bits + suffix;
    case HSM_KEY_CHACHA20: return "ChaCha20";
    case HSM_KEY_SALSA20: return "Salsa20";
    case HSM_KEY_EDDSA: return std::string("Ed") + (curve ? curve : "") + suffix;
    case HSM_KEY_MLDSA: return "ML-DSA (Experimental)";
    case HSM_KEY_SPHINCS: return "SLH-DSA (Experimental)";
    case HSM_KEY_FALCON: return "FALCON (Experimental)";
    default: return "Unknown";
    }
}

// --- Integrity check ------------------------------------------------------------

namespace {

// The objects of a list, in its order: walked once, however often a listing
// goes over them. False when memory runs out.
bool ObjectsOf(HsmObject *list, std::vector<HsmObject *> &objects)
{
    try {
        for (HsmObject *o = list; o; o = o->Next)
            objects.push_back(o);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

int IntegrityChecks(const std::vector<HsmObject *> &objects)
{
    // The first object of each server handle, for every later object of the
    // same handle (in list order): found by sorting the handles once.
    std::vector<const HsmObject *> firstOf;
    try {
        std::vector<std::pair<uint64_t, size_t>> handles;
        for (size_t i = 0; i < objects.size(); ++i)
            if (objects[i]->ServerHandle != 0)
                handles.emplace_back(objects[i]->ServerHandle, i);
        std::stable_sort(handles.begin(), handles.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        firstOf.assign(objects.size(), nullptr);
        for (size_t i = 1; i < handles.size(); ++i) {
            if (handles[i].first != handles[i - 1].first)
                continue;
            const HsmObject *first = firstOf[handles[i - 1].second];
            firstOf[handles[i].second] = first ? first : objects[handles[i - 1].second];
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    int reports = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        const HsmObject *first = firstOf[i];
        if (!first)
            continue;
        const HsmObject *o = objects[i];
        if (reports++ == 0)
            CLIWarn(0, "Object integrity check found issues:\n");
        const char *mine = ClassName(o->ObjectType), *theirs = ClassName(first->ObjectType);
        CLISetMargin(4);
        CLIOutF(0, 0, 0, -1,
                "%s '%s' has the same handle as %s '%s'.\nThis typically indicates two more more environments using "
                "the same key or certificate which is not supported. Sign/decrypt operations may fail.\n\n",
                mine ? mine : "Object", CLIVisibleText(o->Label).c_str(), theirs ? theirs : "Object", CLIVisibleText(first->Label).c_str());
    }
    return reports;
}

}  // namespace

int PerformIntegrityChecks(HsmObject *list)
{
    std::vector<HsmObject *> objects;
    return ObjectsOf(list, objects) ? IntegrityChecks(objects) : 0;
}

// --- The table ----------------------------------------------------------------------

int getColumnX(const char *name)
{
    if (!name)
        return -2;
    for (int i = 0; i < kColumnCount; ++i)
        if (strcasecmp(listColumnNames[i].header, name) == 0)
            return i;
    return -2;
}

namespace {

// getTableValue for a column already found.
const char *ColumnValue(CliTable *table, int row, int column)
{
    if (column < 0)
        return nullptr;
    CliCell *cell = CLITableGetCell(table, column, row, 0);
    if (!cell || cell->text.empty())
        return nullptr;
    return cell->text.c_str();
}

// The columns the row callbacks read, found once rather than per row.
const int kDisplayNameColumn = getColumnX("Display Name");
const int kLabelColumn = getColumnX("Label");
const int kDetailColumn = getColumnX("Detail");
const int kIdColumn = getColumnX("ID");

}  // namespace

const char *getTableValue(CliTable *table, int row, const char *name)
{
    return ColumnValue(table, row, getColumnX(name));
}

void addListHeader(CliTable *table)
{
    for (const Column &c : listColumnNames)
        CLITableAdd(table, c.header, c.shortHeader);
}

bool sortObjectTable(CliTable *table, const char *sort, int reverse, int grouped)
{
    // One sort by every key, the most significant first, in place of a sort
    // per key: the same order, at the cost of one.
    const bool known = !sort || getColumnX(sort) >= 0;
    std::vector<CliSortKey> keys;
    if (grouped)
        keys.push_back({"Key ID", 0});
    if (known)
        keys.push_back({sort, reverse, sort && strcasecmp(sort, "Handle") == 0});
    keys.push_back({"Label", reverse});
    keys.push_back({"Object Type", reverse});
    CLITableSortKeys(table, keys.data(), static_cast<int>(keys.size()));
    return known;
}

namespace {

std::string KeyTypeCell(const HsmObject *o)
{
    if (o->Pending)
        return "Pending";
    if (!o->Token)
        return "No key";
    switch (o->ObjectType) {
    case HSM_CLASS_DATA: return "Data";
    case HSM_CLASS_CERTIFICATE: return "X.509";
    case HSM_CLASS_PUBLIC_KEY:
    case HSM_CLASS_PRIVATE_KEY: return getKeyType(o, 0);
    case HSM_CLASS_SECRET_KEY:
        switch (o->SecretKey.KeyType) {
        case HSM_KEY_DES: return "DES";
        case HSM_KEY_DES3: return "3-DES";
        case HSM_KEY_AES: return "AES";
        case HSM_KEY_CHACHA20: return "ChaCha20";
        case HSM_KEY_SALSA20: return "Salsa20";
        default: return "Unknown";
        }
    case HSM_CLASS_HW_FEATURE: return "H/W Feature";
    case HSM_CLASS_DOMAIN_PARAMETERS: return "Domain Parameters";
    case HSM_CLASS_MECHANISM: return "Mechanism";
    case HSM_CLASS_OTP_KEY: return "One-Time Key";
    default: return "Unknown";
    }
}

const char *ObjectTypeCell(uint32_t cls)
{
    switch (cls) {
    case HSM_CLASS_CERTIFICATE: return "Cert";
    case HSM_CLASS_PUBLIC_KEY: return "Pub Key";
    case HSM_CLASS_PRIVATE_KEY: return "Priv Key";
    case HSM_CLASS_SECRET_KEY: return "Secret Key";
    default: return "Unsupported";
    }
}

// The user id of a GnuPG label: the label up to its last "[".
std::string GpgUid(const HsmObject *o)
{
    if (!o->Label)
        return "";
    const char *bracket = strrchr(o->Label, '[');
    return bracket ? std::string(o->Label, static_cast<size_t>(bracket - o->Label)) : std::string(o->Label);
}

std::string DetailCell(const HsmObject *o)
{
    if (o->ObjectType == HSM_CLASS_CERTIFICATE) {
        std::string subject = SubjectName(o);
        return subject.empty() ? "n/a" : subject;
    }
    if (o->ObjectType == HSM_CLASS_PUBLIC_KEY && o->EnvironmentType == HSM_ENV_GPG)
        return GpgUid(o);
    return "";
}

}  // namespace

void addObjectToTable(CliTable *table, HsmObject *object, HsmObject *list)
{
    (void)list;
    const char *env = getEnvType(object->EnvironmentType);
    const std::string display = std::string(object->DisplayName ? object->DisplayName : "") + " [" + env + "]";
    CLITableAddRow(table);
    CLITableAdd(table, display.c_str(), nullptr);
    CLITableAdd(table, LabelCandidate(object).c_str(), nullptr);
    CLITableAdd(table, env, nullptr);
    CLITableAdd(table, ObjectTypeCell(object->ObjectType), nullptr);
    CLITableAdd(table, KeyTypeCell(object).c_str(), nullptr);
    CLITableAdd(table, YesNo(object->Signing), nullptr);
    CLITableAdd(table, YesNo(object->Encipherment), nullptr);
    CLITableAdd(table, YesNo(object->Authentication), nullptr);
    CLITableAdd(table, DetailCell(object).c_str(), nullptr);
    CLITableAdd(table, object->KeyContext ? object->KeyContext : "<none>", nullptr);
    CLITableAdd(table, object->KeyId ? object->KeyId : "", nullptr);
    CLITableAdd(table, std::to_string(static_cast<long>(object->Handle)).c_str(), nullptr);
    std::string id = HexId(object);
    if (!id.empty())
        CLITableAdd(table, id.c_str(), nullptr);
    if (CliCell *header = CLITableGetCell(table, -1, table->rows - 1, 0))
        header->userData = object;
}

namespace {

// The rows sorted by KeyId show the first of each KeyId only. The KeyId
// cells hold each object's KeyId, the same text compared in the same way
// (an empty one: none, or an empty KeyId, told apart by the objects).
void HideGroupedRows(CliTable *table)
{
    const int column = getColumnX("Key ID");
    const CliCell *previous = nullptr;
    for (int row = 0; row < table->rows; ++row) {
        // Rows lie wherever they were added, not in sorted order: their
        // cells and texts are asked for some rows ahead.
        __builtin_prefetch(CLITableGetCell(table, column, row + 16, 0));
        if (const CliCell *ahead = CLITableGetCell(table, column, row + 8, 0))
            __builtin_prefetch(ahead->text.c_str());
        const CliCell *cell = CLITableGetCell(table, column, row, 0);
        bool same = false;
        if (previous && cell && !cell->text.empty() && !previous->text.empty())
            same = strcasecmp(cell->text.c_str(), previous->text.c_str()) == 0;
        else if (row > 0)
            same = SameKeyId(ObjectOfRow(table, row), ObjectOfRow(table, row - 1));
        if (same)
            CLITableGetCell(table, -1, row, 0)->hidden = 1;
        previous = cell;
    }
}

}  // namespace

// --- Row callbacks ----------------------------------------------------------------

namespace {

// The rows are drawn in sorted order and their objects lie in list order:
// the objects of later rows are asked for ahead of their use, and a little
// later the texts they point to.
void PrefetchObjectsAhead(CliTable *table, int visible)
{
    if (const HsmObject *o = ObjectOfRow(table, RowOfVisible(table, visible + 8)))
        for (size_t offset = 0; offset < sizeof(HsmObject); offset += 64)
            __builtin_prefetch(reinterpret_cast<const char *>(o) + offset);
    if (const HsmObject *o = ObjectOfRow(table, RowOfVisible(table, visible + 4))) {
        __builtin_prefetch(o->Label);
        __builtin_prefetch(o->KeyId);
    }
}

}  // namespace

int displaySingleObject(CliTable *table, int row, int lines, int measure)
{
    if (!ListOfTable(table)) {
        CLIError(0, "Could not access object list");
        return -1;
    }
    PrefetchObjectsAhead(table, row);
    const int index = RowOfVisible(table, row);
    const HsmObject *o = ObjectOfRow(table, index);
    if (!o)
        return -1;
    const char *cls = ClassName(o->ObjectType);
    if (!cls)
        return 0;  // a class the blocks do not show: this row only is skipped
    const int verbosity = Verbosity();
    Block block(table, lines, measure);
    char heading[48];
    snprintf(heading, sizeof heading, "%s %d:", cls, rowIndex.number[static_cast<size_t>(row)]);
    block.Line(heading);
    block.Shown("  Label:       ", o->Label);
    if (o->ObjectType == HSM_CLASS_CERTIFICATE) {
        std::string subject = SubjectName(o);
        if (!subject.empty())
            block.Shown("  Subject:     ", subject.c_str());
    } else {
        block.Shown("  Key-Type:    ", getKeyType(o, 1).c_str());
    }
    // The row's ID cell holds the hexadecimal ID (none when it is empty).
    if (const char *id = ColumnValue(table, index, kIdColumn))
        block.Line("  ID:          ", id);
    block.Line("  Environment: ", getEnvTypeLong(o->EnvironmentType));
    if (verbosity >= 1) {
        block.Shown("  KeyId:       ", o->KeyId);
        block.Shown("  Context:     ", o->KeyContext ? o->KeyContext : "<none>");
        block.Line("  Handle:      ", std::to_string(static_cast<long>(o->Handle)));
        block.Line("  Auth:        ", YesNo(o->Authentication));
        block.Line("  Sign:        ", YesNo(o->Signing));
        block.Line("  Encipher:    ", YesNo(o->Encipherment));
        ParameterSetLine(block, o, "  Param Set:   ");
    }
    block.Line("");
    return block.count();
}

int displayGroupedObject(CliTable *table, int row, int lines, int measure)
{
    HsmObject *list = ListOfTable(table);
    if (!list) {
        CLIError(0, "Could not access object list");
        return -1;
    }
    PrefetchObjectsAhead(table, row);
    const int index = RowOfVisible(table, row);
    HsmObject *o = ObjectOfRow(table, index);
    if (!o)
        return -1;
    const char *display = ColumnValue(table, index, kDisplayNameColumn);
    if (!display)
        return -1;
    const int verbosity = Verbosity();
    Block block(table, lines, measure);
    block.Shown("", display);
    if (const char *label = ColumnValue(table, index, kLabelColumn))
        block.Shown("  Label:       ", label);
    if (const char *id = ColumnValue(table, index, kIdColumn))
        block.Shown("  ID:          ", id);
    if (o->EnvironmentType == HSM_ENV_GPG) {
        // A group may open with its private key, whose Detail cell is empty.
        const char *detail = ColumnValue(table, index, kDetailColumn);
        block.Line("  GPG uid:     ", detail ? CLIVisibleText(detail) : CLIVisibleText(GpgUid(o).c_str()));
    }
    for (uint32_t cls : {HSM_CLASS_CERTIFICATE, HSM_CLASS_PRIVATE_KEY, HSM_CLASS_PUBLIC_KEY, HSM_CLASS_SECRET_KEY}) {
        if (!o->KeyId) {
            // Without a KeyId an object is related to itself alone.
            if (o->ObjectType == cls && isInList(static_cast<int32_t>(cls), object_types))
                RelatedLines(block, o, verbosity);
            continue;
        }
        for (HsmObject *r = findRelated(o, nullptr, list, cls); r; r = findRelated(o, r, list, cls))
            RelatedLines(block, r, verbosity);
    }
    block.Line("");
    return block.count();
}

HsmObject *findRelated(const HsmObject *object, const HsmObject *previous, HsmObject *list, uint32_t objectClass)
{
    if (!object || !object->KeyId || !isInList(static_cast<int32_t>(objectClass), object_types))
        return nullptr;
    KeyIdIndex *index = KeysOf(list);
    if (!index) {
        for (HsmObject *o = previous ? previous->Next : list; o; o = o->Next)
            if (o->ObjectType == objectClass && SameKeyId(o, object))
                return o;
        return nullptr;
    }
    const std::vector<HsmObject *> *same = index->SameAs(object);
    if (!same)
        return nullptr;
    size_t from = 0;
    if (previous && index->walkAt < same->size() && (*same)[index->walkAt] == previous) {
        from = index->walkAt + 1;  // the walk goes on
    } else if (previous) {
        // Asked out of turn: found among the few objects of its KeyId.
        const auto at = std::find(same->begin(), same->end(), previous);
        if (at == same->end())
            return nullptr;
        from = static_cast<size_t>(at - same->begin()) + 1;
    }
    for (size_t i = from; i < same->size(); ++i) {
        if ((*same)[i]->ObjectType == objectClass) {
            index->walkAt = i;
            return (*same)[i];
        }
    }
    return nullptr;
}

int GetObjectUsage(const HsmObject *object, HsmObject *list, int *sign, int *derive)
{
    if (derive)
        *derive = 0;
    if (!object || !object->KeyId)
        return 0;
    const HsmObject *key = nullptr;
    if (const KeyIdIndex *index = KeysOf(list)) {
        auto same = index->byKeyId.find(Lower(object->KeyId));
        if (same != index->byKeyId.end())
            for (const HsmObject *o : same->second)
                if (o->ObjectType == HSM_CLASS_PRIVATE_KEY && !key)
                    key = o;
    } else {
        for (const HsmObject *o = list; o && !key; o = o->Next)
            if (o->ObjectType == HSM_CLASS_PRIVATE_KEY && SameKeyId(o, object))
                key = o;
    }
    if (!key)
        return 0;
    if (sign)
        *sign = key->PrivateKey.Sign ? 1 : 0;
    return 1;
}

// --- Counts, waiting, the whole command --------------------------------------------

void outputCounts(int certificates, int publicKeys, int privateKeys, int secretKeys)
{
    const struct {
        int count;
        const char *name;
    } parts[] = {{certificates, "certificate"}, {publicKeys, "public key"}, {privateKeys, "private key"},
                 {secretKeys, "secret key"}};
    std::string text;
    for (const auto &p : parts) {
        if (p.count == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::to_string(p.count) + " " + p.name + (p.count > 1 ? "s" : "");
    }
    CLISuccess(0, "%s", text.empty() ? "No objects to display" : text.c_str());
}

void doSleep(int seconds, const char *format)
{
    // Every text is made before the spinner starts and stays unchanged while
    // it runs: the spinner thread is only ever handed a finished text.
    std::vector<std::string> texts;
    for (int left = seconds; left >= 1; --left) {
        std::string text = format ? format : "";
        size_t at = text.find("%d");
        if (at != std::string::npos)
            text.replace(at, 2, std::to_string(left));
        texts.push_back(std::move(text));
    }
    Busy busy;
    busy.Start(texts.empty() ? "" : texts[0].c_str());
    for (size_t i = 0; i < texts.size(); ++i) {
        busy.SetText(texts[i].c_str());
        CliEvent event = CLIGetEvent(1);
        if (event.kind == CLI_EVENT_TIMEOUT || event.kind == CLI_EVENT_INCOMPLETE ||
            event.kind == CLI_EVENT_DEVICE_ATTRIBUTES)
            continue;
        if (event.kind == CLI_EVENT_CHAR && strcmp(event.text, "\f") == 0)
            continue;  // a window-size change is no key
        if (event.kind == CLI_EVENT_NOT_INTERACTIVE) {
            sleep(1);
            continue;
        }
        break;
    }
    busy.Stop();
}

int ShowObjectList(HsmObject *list, int pending, int truncated)
{
    std::vector<HsmObject *> objects;
    if (!ObjectsOf(list, objects)) {
        CLIError(0, "Could not allocate table");
        return -1;
    }
    // The indexes serve this listing only.
    struct IndexScope {
        IndexScope(HsmObject *head, const std::vector<HsmObject *> &objects)
        {
            ForgetIndexes();
            keyIndex.list = head;
            keyIndex.objects = &objects;
        }
        ~IndexScope() { ForgetIndexes(); }
    } scope(list, objects);
    const int issues = IntegrityChecks(objects);
    int certificates = 0, publicKeys = 0, privateKeys = 0, secretKeys = 0;

    if (!list) {
        if (pending) {
            CLINotice(0, "Nothing to display, objects still pending creation. Please try again later.");
            return 0;
        }
        CLIInfo(0, "No objects available.");
    } else {
        TableOwner owner;
        owner.table = CLITableOpen(1);
        CliTable *table = owner.table;
        if (!table) {
            CLIError(0, "Could not allocate table");
            return -1;
        }
        addListHeader(table);
        auto shown = [](const HsmObject *o) {
            return isInList(static_cast<int32_t>(o->EnvironmentType), environment_types) &&
                   isInList(static_cast<int32_t>(o->ObjectType), object_types);
        };
        int rows = 0;
        for (const HsmObject *o : objects)
            rows += shown(o) ? 1 : 0;
        CLITableReserve(table, rows);  // when it fails, the table grows as the rows come
        for (HsmObject *o : objects) {
            if (!shown(o))
                continue;
            addObjectToTable(table, o, list);
            certificates += o->ObjectType == HSM_CLASS_CERTIFICATE;
            publicKeys += o->ObjectType == HSM_CLASS_PUBLIC_KEY;
            privateKeys += o->ObjectType == HSM_CLASS_PRIVATE_KEY;
            secretKeys += o->ObjectType == HSM_CLASS_SECRET_KEY;
        }
        if (CliCell *corner = CLITableGetCell(table, -1, -1, 0))
            corner->userData = list;

        const char *sort = CLIGetS("sort");
        const bool grouped = !CLIGetB("table") && CLIGetB("grouped");
        if (!sortObjectTable(table, sort, CLIGetB("reverse"), grouped))
            CLIWarn(0, "Unsupported sort field: %s", CLIVisibleText(sort).c_str());

        table->showHeader = 1;
        table->numbered = CLIGetB("number") ? 1 : 0;
        table->redrawInPlace = 1;
        table->eraseAtEnd = 1;
        table->reprintAtEnd = 1;

        if (table->rows > 0) {
            if (CLIGetB("table")) {
                for (const char *hidden : {"Display Name", "ID"})
                    if (CliCell *header = CLITableGetCell(table, getColumnX(hidden), -1, 0))
                        header->hidden = 1;
                CLITableRenderTable(table);
            } else if (grouped) {
                HideGroupedRows(table);
                CLITableRenderCB(table, displayGroupedObject, nullptr, nullptr);
            } else {
                CLITableRenderCB(table, displaySingleObject, nullptr, nullptr);
            }
        }
    }

    CLIOut(0, 0, 0, -1, "\n");
    if (pending)
        CLINotice(0, "Some objects are still pending creation or have not been uploaded yet.");
    const char *labelFilter = dadara ? DadAraGetLabelFilter(dadara) : nullptr;
    if (labelFilter) {
        CLINotice(0, "Results are filtered by label.\n");
        CLINotice(0, "Your current label filter is set to: %s", CLIVisibleText(labelFilter).c_str());
        CLIOut(0, 0, 0, -1, "If this is not desired, you may clear the filter with:\n");
        CLIOutF(0, 0, 0, -1, "        config -%s option -clear -name:\"Label Filter\"\n", configDriver);
    }
    if (truncated)
        CLIWarn(0, "Some objects are not available because the maximum object count was exceeded.");
    outputCounts(certificates, publicKeys, privateKeys, secretKeys);
    if (issues > 0)
        CLIWarn(0,
                "Object integrity check found %d issues. Please see the list of issues\nabove and correct them to "
                "ensure proper operation.\n",
                issues);
    return 0;
}

int DoListObjects()
{
    const char *env = CLIGetS("env");
    const char *type = CLIGetS("type");
    if (!env)
        env = "all";
    if (!type)
        type = (p11 && Verbosity() < 1) ? "cert,pub" : "all";
    if (!ParseEnvironmentTypes(env, environment_types, LIST_FILTER_CAPACITY) ||
        !ParseObjectTypes(type, object_types, LIST_FILTER_CAPACITY))
        return -1;

    DadAraFilterHandle *created = nullptr;
    DadAraError *error = nullptr;
    const bool made = DadAraFilterCreate(&created, &error);
    DadAraFilterPtr filter(created);
    if (!made) {
        CLIError(0, "Failed to create filter; %s", error && error->message ? error->message : "");
        DadAraFreeError(error);
        return -1;
    }
    if (!DadAraFilterSetFlags(filter.get(), DADARA_FILTER_INCLUDE_PENDING, 0, &error)) {
        CLIError(0, "Failed to set filter flags; %s", error && error->message ? error->message : "");
        DadAraFreeError(error);
        return -1;
    }

    LoadedList list;
    int pending = 0, truncated = 0;
    if (LoadObjects(filter.get(), list, &pending, &truncated) != 0)
        return -1;
    if (pending) {
        list.Free();
        if (!CLIGetB("force")) {
            CLIInfo(0, "Some objects are still being created. Waiting %d seconds before trying again.",
                    kPendingWaitSeconds);
            if (CLIIsInteractive())
                doSleep(kPendingWaitSeconds, "%d seconds remaining. (Press any key to retry immediately)");
            else
                sleep(kPendingWaitSeconds);
        }
        if (LoadObjects(filter.get(), list, &pending, &truncated) != 0)
            return -1;
    }
    return ShowObjectList(list.head, pending, truncated);
}
