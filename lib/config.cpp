// The configuration store: files of "Name = value" lines per instance and
// scope; a handle that may save holds the file's writers' lock for its life.
#include "config.h"

#include "atomicfile.h"
#include "fileio.h"
#include "linereader.h"
#include "sysutil.h"
#include "textutil.h"
#include "trace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

// While a hook is set, the public function of that name hands over its arguments before checking
// them and returns the hook's answer. Hooks that make handles of their own need the other handle
// hooks set too, because the built-in functions look for this library's magic in a handle.
// Parsing, serializing and listing instances have no hook.
int (*DadAraConfLoadCreateRedirect)(const char *, int, ConfigHandle **, int, DadAraError **) = nullptr;
int (*DadAraConfSaveRedirect)(ConfigHandle *, DadAraError **) = nullptr;
int (*DadAraConfDeleteRedirect)(ConfigHandle *) = nullptr;
int (*DadAraConfFreeRedirect)(ConfigHandle *, DadAraError **) = nullptr;
int (*DadAraConfHasValueRedirect)(ConfigHandle *, const char *) = nullptr;
int (*DadAraConfDeleteValueRedirect)(ConfigHandle *, const char *) = nullptr;
int (*DadAraConfGetValueStringRedirect)(ConfigHandle *, const char *, char **) = nullptr;
int (*DadAraConfSetValueStringRedirect)(ConfigHandle *, const char *, const char *, DadAraError **) = nullptr;
int (*DadAraConfGetValueDataRedirect)(ConfigHandle *, const char *, unsigned char **, uint64_t *, int,
                                      DadAraError **) = nullptr;
int (*DadAraConfSetValueDataRedirect)(ConfigHandle *, const char *, const unsigned char *, uint64_t, int,
                                      DadAraError **) = nullptr;
int (*DadAraConfGetNamesRedirect)(ConfigHandle *, char **, size_t *, int *, int, DadAraError **) = nullptr;
void (*ConfigurationShutdownRedirect)() = nullptr;

namespace {

constexpr const char *kCtxLoad = "DadAraConfLoadCreate";
constexpr const char *kCtxSave = "DadAraConfSave";
constexpr const char *kCtxFree = "DadAraConfFree";
constexpr const char *kCtxPair = "GetNameValuePair";
constexpr const char *kCtxEnumerate = "DadAraConfEnumerateInstances";
constexpr const char *kInvalidHandle = "Invalid ConfigHandle";

constexpr const char *kMachineDir = "/etc/orvalt";
// Matches the check in LoadCreate, which ends the process for a user file with any group or other
// permission bit; a wider mode here would make a newly created file unusable.
constexpr mode_t kUserMode = 0600;
// Readable by everyone, so a newly created machine file takes no credentials until its mode is
// narrowed; see MachineFileShared.
constexpr mode_t kMachineMode = 0644;
// Room for blanks and quotes around a name and a value of the largest sizes.
constexpr size_t kMaxLine = CONFIG_MAX_NAME + CONFIG_MAX_VALUE + 4096;

// SetValue and Save both consult this list through DadAraConfIsCredentialName, so a name added
// here is kept out of shared machine files in both places.
constexpr const char *kCredentialNames[] = {"Access Token", "Refresh Token", "API Key"};

// The messages of the scope and file last opened or saved.
struct Messages {
    std::string missing, read, write;
};
// One set for the whole process, so LoadCreate and Save call PrepareMessages again before they
// take a text from it.
Messages g_messages;

void PrepareMessages(uint32_t scope, const std::string &path)
{
    const char *lower = scope ? "machine" : "user";
    g_messages.missing = std::string(scope ? "Machine" : "User") + " configuration file '" + path + "' does not exist";
    g_messages.read = std::string("No permissions to read from ") + lower + " configuration file '" + path + "'";
    g_messages.write = std::string("No permissions to write/update ") + lower + " configuration file '" + path + "'";
}

// A configuration path that names something other than a file: what it is,
// where permissions are not the matter.
std::string NotAFileMessage(uint32_t scope, const std::string &path, mode_t mode)
{
    return std::string(scope ? "Machine" : "User") + " configuration file '" + path + "' is " +
           (S_ISDIR(mode) ? "a directory" : "not a regular file");
}

// Returns 0 so that a caller can report and leave in one statement. A null error pointer means
// that the caller wants no details; the result is the same.
int Fail(DadAraError **error, const char *context, uint32_t code, const char *message)
{
    if (error)
        *error = CreateError(context, code, message);
    return 0;
}

int Fail(DadAraError **error, const char *context, uint32_t code, const std::string &message)
{
    return Fail(error, context, code, message.c_str());
}

char UpperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Names are keyed upper-cased in ASCII only, whatever the process locale.
std::string Upper(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = UpperAscii(c);
    return out;
}

// How names are written: each word's first letter upper case, the rest lower.
std::string NaturalCaseName(const char *name)
{
    // NaturalCase hands back an allocated block, freed here on return. Its null becomes bad_alloc,
    // which ConfigSerialize turns into a failed save instead of writing an entry without its name.
    MallocPtr<char> natural(NaturalCase(name));
    if (!natural)
        throw std::bad_alloc();
    return natural.get();
}

// The magic is set as the last step of a load and cleared when the handle is freed, so a handle
// still being filled does not pass.
bool HandleValid(const ConfigHandle *h)
{
    return h != nullptr && h->magic == CONFIG_HANDLE_MAGIC;
}

// Makes a pair; with `terminate` the value is the bytes plus a zero byte that
// the length counts, otherwise exactly the bytes (a hidden zero follows).
NameValuePair *AllocPair(std::string_view name, const void *bytes, size_t size, bool terminate, DadAraError **error)
{
    // Zeroed memory makes a pair without a value (null, length 0) that is not marked deleted,
    // which is the state the later steps rely on.
    auto *p = static_cast<NameValuePair *>(calloc(1, sizeof(NameValuePair)));
    if (!p) {
        Fail(error, kCtxPair, DADARA_ERR_NO_MEMORY, "Could not allocate NameValuePair");
        return nullptr;
    }
    p->name = static_cast<char *>(malloc(name.size() + 1));
    if (!p->name) {
        free(p);
        Fail(error, kCtxPair, DADARA_ERR_NO_MEMORY, "Could not allocate NameValuePair->name");
        return nullptr;
    }
    memcpy(p->name, name.data(), name.size());
    p->name[name.size()] = '\0';
    // With terminate even an empty value gets a block of one zero byte and length 1. Without it,
    // null or empty bytes leave the value null with length 0, which ValueText reads as empty too.
    if (terminate || (bytes && size)) {
        // The size is tested before 1 is added: SIZE_MAX + 1 would wrap to 0 and the copy would
        // run past a tiny block.
        if (size > SIZE_MAX - 1 || !(p->value = static_cast<unsigned char *>(malloc(size + 1)))) {
            free(p->name);
            free(p);
            Fail(error, kCtxPair, DADARA_ERR_NO_MEMORY, "Could not allocate NameValuePair->value");
            return nullptr;
        }
        if (size)
            memcpy(p->value, bytes, size);
        p->value[size] = 0;
        // For the three bytes "abc" the block has four bytes in both cases; the length is 4 with
        // terminate and 3 without.
        p->length = terminate ? size + 1 : size;
    }
    return p;
}

bool ReplaceValue(NameValuePair *p, std::string_view value)
{
    // The new block is allocated and filled before the old one is touched. Running out of memory
    // therefore leaves the pair as it was, and the new value may even be a view into the old one.
    auto *bytes = static_cast<unsigned char *>(malloc(value.size() + 1));
    if (!bytes)
        return false;
    memcpy(bytes, value.data(), value.size());
    bytes[value.size()] = 0;
    if (p->value) {
        // The old value may be a credential, so it is overwritten before its memory goes back to
        // the heap.
        SecureWipe(p->value, p->length);
        free(p->value);
    }
    p->value = bytes;
    p->length = value.size() + 1;
    return true;
}

// The bytes of a value as they are written, without the terminating zero.
std::string_view ValueText(const NameValuePair *p)
{
    if (!p->value || p->length == 0)
        return {};
    size_t n = p->length;
    // One trailing zero is dropped at most. A stored "ab" plus zero (length 3) gives "ab", and
    // "abc" stored without a counted zero (also length 3) stays "abc".
    if (p->value[n - 1] == 0)
        --n;
    return {reinterpret_cast<const char *>(p->value), n};
}

// The key must already have gone through Upper. Pairs marked deleted are found as well, so callers
// that read values test the mark themselves, while SetValue uses it to revive the pair.
NameValuePair *Lookup(ConfigHandle *h, const std::string &upper)
{
    return static_cast<NameValuePair *>(DictSearch(h->values, upper.data(), upper.size()));
}

// Effective pairs in DictToArray order (the order of a saved file).
std::vector<NameValuePair *> EffectivePairs(ConfigHandle *h)
{
    // The pointers are borrowed: the pairs still belong to the dictionary. The list itself is a
    // copy, so a caller such as DropDeleted may remove entries from the dictionary while going
    // through it.
    std::vector<NameValuePair *> out;
    void **array = nullptr;
    int32_t n = DictToArray(h->values, &array);
    if (!array)
        throw std::bad_alloc();
    // Growing the vector can throw, and the array is a plain heap block that nothing else would
    // free.
    try {
        for (int32_t i = 0; i < n; ++i)
            if (array[i])
                out.push_back(static_cast<NameValuePair *>(array[i]));
    } catch (...) {
        free(array);
        throw;
    }
    free(array);
    return out;
}

// May run twice on one handle, as it does in FreeHandle, which calls it directly and then again
// through HandleDeleter. The null dictionary and the cleared list make the second run do nothing.
void FreeAllValues(ConfigHandle *h)
{
    if (h->values) {
        // Walked in place: freeing needs no memory, so every value (credentials
        // among them) is wiped and freed even when none is left.
        for (int32_t i = 0; i < h->values->bucket_count; ++i)
            for (DictEntry *e = h->values->buckets[i]; e; e = e->next)
                FreeNameValuePair(static_cast<NameValuePair *>(e->value));
        // The dictionary goes after the walk, because the buckets and entries walked above are its
        // own.
        DictDestroy(h->values);
        h->values = nullptr;
    }
    for (NameValuePair *p : h->shadowed)
        FreeNameValuePair(p);
    h->shadowed.clear();
}

void ReleaseLock(ConfigHandle *h)
{
    // Runs for handles that took no lock too, such as snapshots and detached ones.
    ConfigUnlock(h->lock);
}

struct HandleDeleter {
    void operator()(ConfigHandle *h) const
    {
        // Declared first so that it is destroyed last: the handle's memory is released after the
        // values are wiped, the lock is given up and the magic is cleared.
        std::unique_ptr<ConfigHandle> owner(h);
        FreeAllValues(h);
        ReleaseLock(h);
        h->magic = 0;
    }
};
using HandlePtr = std::unique_ptr<ConfigHandle, HandleDeleter>;

// The handle comes back without its magic, so the caller must set it once the handle is complete.
// If the dictionary cannot be made, the early return frees the handle through its deleter, which
// accepts missing values.
HandlePtr NewHandle(int machine)
{
    HandlePtr h(new (std::nothrow) ConfigHandle());
    if (!h)
        return nullptr;
    h->scope = machine ? 1 : 0;
    h->values = DictCreate();
    if (!h->values)
        return nullptr;
    return h;
}

// Inserts a pair read from a file; an earlier pair of the same name stays
// behind the new one.
bool InsertRead(ConfigHandle *h, const std::string &upper, NameValuePair *pair)
{
    if (NameValuePair *old = Lookup(h, upper)) {
        // The old pair enters the list before it leaves the dictionary, so if growing the list
        // throws, the pair still has exactly one owner. A file with "A = 1" and then "A = 2" ends
        // with 2 in the dictionary and 1 in the list.
        h->shadowed.push_back(old);
        DictDelete(h->values, upper.data(), upper.size());
    }
    // When this gives false the new pair still belongs to the caller, which must free it.
    return DictInsert(h->values, upper.data(), upper.size(), pair) == 1;
}

// The reading rules: "#" in the first column is a comment, the name is what
// stands before the first "=", both trimmed of blanks and double quotes.
int ParseLines(ConfigHandle *h, const std::function<bool(const LineSplitter::Callback &)> &source,
               DadAraError **error)
{
    // Tells a stop asked for by the callback, which has already reported its error, from a failure
    // of the source itself.
    bool failed = false;
    auto on_line = [&](std::string_view line, bool too_long) -> bool {
        std::string_view name, value;
        // Lines without a usable name are passed over and the load goes on. Neither they nor the
        // lines rejected below are kept in the handle, so the next save writes the file without
        // them.
        if (!ParseConfigLine(line, name, value)) {
            // An overlong line without "=" in what was kept: its name alone is too long.
            if (too_long && line.front() != '#')
                QTraceMessageArgs("LoadConfiguration: Ignoring line with name > %d characters [%.*s]",
                                  static_cast<int>(CONFIG_MAX_NAME), static_cast<int>(CONFIG_MAX_NAME), line.data());
            return true;
        }
        // The name's length is settled before the value's, so that the trace of an oversized value
        // prints a name of bounded length. The views have no terminating zero, hence the explicit
        // precision in the trace calls.
        if (name.size() > CONFIG_MAX_NAME) {
            QTraceMessageArgs("LoadConfiguration: Ignoring line with name > %d characters [%.*s]",
                              static_cast<int>(CONFIG_MAX_NAME), static_cast<int>(CONFIG_MAX_NAME), name.data());
            return true;
        }
        // No call can name such a value, and its name would not survive a save.
        if (name.find('\0') != std::string_view::npos) {
            QTraceMessage("LoadConfiguration: Ignoring line with a zero byte in its name");
            return true;
        }
        // The value itself never goes to the trace: it may be a credential.
        if (too_long || value.size() > CONFIG_MAX_VALUE) {
            QTraceMessageArgs("LoadConfiguration: Ignoring line with value > %d characters [%.*s]",
                              static_cast<int>(CONFIG_MAX_VALUE), static_cast<int>(name.size()), name.data());
            return true;
        }
        std::string upper = Upper(name);
        // Pairs read from a file carry the upper-cased name, and DadAraConfGetAllNames returns it
        // so. Pairs added through SetValue keep the caller's spelling.
        NameValuePair *pair = AllocPair(upper, value.data(), value.size(), true, error);
        if (!pair) {
            failed = true;
            return false;
        }
        bool inserted = false;
        // The exception is caught here, where the pair is still in hand and can be freed; past
        // this callback nobody would know of it.
        try {
            inserted = InsertRead(h, upper, pair);
        } catch (const std::bad_alloc &) {
        }
        if (!inserted) {
            FreeNameValuePair(pair);
            Fail(error, kCtxLoad, DADARA_ERR_FAILED, "Failed to insert value into dictionary");
            failed = true;
            return false;
        }
        return true;
    };
    if (!source(on_line)) {
        // An error made by the callback is more exact than this general one and must not be
        // overwritten by it.
        if (!failed)
            Fail(error, kCtxLoad, DADARA_ERR_FILE_READ, "Could not read file data");
        return 0;
    }
    // Needed for sources that return true even when the callback stopped them, as the one in
    // ConfigParseText does.
    return failed ? 0 : 1;
}

// Creates a missing file with the header; the mode is set explicitly so the
// process's umask is never touched. An existing file (a concurrent creator)
// counts as success.
bool CreateConfigFile(const std::string &path, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // A dangling symbolic link also gives EEXIST here, though there is no file behind it.
    // LoadCreate therefore calls stat again after a success.
    if (fd < 0)
        return errno == EEXIST;
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, CONFIG_FILE_HEADER);
    // A write error may show up only on closing, so a failed close counts as a failed creation.
    if (close(fd) != 0)
        ok = false;
    // A file with half a header must not stay behind, since the next load would take it for an
    // existing configuration.
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// Does not return to LoadCreate: the whole process ends with status 1, whatever program the
// library runs in.
[[noreturn]] void ExitNotProtected(const std::string &path)
{
    QTraceMessage("Configuration file is NOT protected from view from other users. Process aborted.");
    fprintf(stderr,
            "ERROR: Configuration file '%s' is not protected. Run 'chmod 0600 %s' and use the configuration "
            "utility to obtain a new token!\n",
            path.c_str(), path.c_str());
    exit(1);
}

std::string CredentialRefusal(const std::string &path)
{
    return "Configuration file '" + path +
           "' can be read by other users, so credentials are not stored in it. Make it private with "
           "'chmod 0600 " +
           path + "' and try again.";
}

// True when the handle's machine file lets group or others in.
bool MachineFileShared(ConfigHandle *h)
{
    struct stat st;
    // User files are not looked at here, because LoadCreate already refuses to go on with a shared
    // one.
    if (h->scope != 1)
        return false;
    // The locked descriptor is preferred, since it stands for the file the handle really holds
    // even if the path has come to name another. Mode 0644 leaves 044 after the mask and counts as
    // shared; 0600 leaves 0.
    int rc = h->lock.file_fd >= 0 ? fstat(h->lock.file_fd, &st) : stat(h->path.c_str(), &st);
    return rc == 0 && (st.st_mode & 077) != 0;
}

// Older entries of a name count as well, because ConfigSerialize writes them too. Entries marked
// deleted do not, as they will not reach the file; deleting a credential is thus enough to make
// the save possible.
bool HoldsCredential(ConfigHandle *h)
{
    for (NameValuePair *p : EffectivePairs(h))
        if (!p->deleted && DadAraConfIsCredentialName(p->name))
            return true;
    for (NameValuePair *p : h->shadowed)
        if (!p->deleted && DadAraConfIsCredentialName(p->name))
            return true;
    return false;
}

// Drops what a successful save no longer wrote.
void DropDeleted(ConfigHandle *h)
{
    std::vector<NameValuePair *> keep;
    for (NameValuePair *p : h->shadowed) {
        if (p->deleted)
            FreeNameValuePair(p);
        else
            keep.push_back(p);
    }
    h->shadowed.swap(keep);
    for (NameValuePair *p : EffectivePairs(h)) {
        if (!p->deleted)
            continue;
        // The key is built while the pair still exists, and the dictionary lets go of the pair
        // before it is freed.
        std::string upper = Upper(p->name);
        DictDelete(h->values, upper.data(), upper.size());
        FreeNameValuePair(p);
    }
}

// Refuses names that would not read back as the same name: ParseLines cuts at the first "=", ends
// at a line break, trims blanks and quotes, and takes a leading "#" for a comment. On false, why
// points to a constant text that needs no freeing.
bool ValidName(std::string_view name, const char **why)
{
    if (name.find_first_of("=\r\n") != std::string_view::npos)
        *why = "Value name must not contain '=', a carriage return or a line feed";
    else if (!name.empty() && name.front() == '#')
        *why = "Value name must not begin with '#'";
    else if (TrimWithQuotesView(name).size() != name.size())
        *why = "Value name must not begin or end with white space or a double quote";
    else if (name.size() > CONFIG_MAX_NAME)
        *why = "Value name is longer than 1024 bytes";
    else
        return true;
    return false;
}

// An "=" is allowed in a value, unlike in a name, because reading splits at the first one: "a=b"
// comes back whole.
bool ValidValue(std::string_view value, const char **why)
{
    if (value.find_first_of("\r\n") != std::string_view::npos)
        *why = "Value must not contain a carriage return or a line feed";
    else if (TrimWithQuotesView(value).size() != value.size())
        *why = "Value must not begin or end with white space or a double quote";
    else if (value.size() > CONFIG_MAX_VALUE)
        *why = "Value is longer than 1048576 bytes";
    else
        return true;
    return false;
}

// Changes the handle in memory and leaves the file alone until Save. A read-only handle accepts
// new values as well; it is Save that refuses it.
int SetValue(ConfigHandle *h, const char *context, const char *name, std::string_view value, DadAraError **error)
{
    const char *why = nullptr;
    if (!ValidName(name, &why) || !ValidValue(value, &why))
        return Fail(error, context, DADARA_ERR_INVALID_ARGUMENT, why);
    // Refused here so that the caller learns of it at once. Save repeats the test, as the file's
    // mode may change in between and a credential may have come from the file itself.
    if (DadAraConfIsCredentialName(name) && MachineFileShared(h))
        return Fail(error, context, DADARA_ERR_FILE_WRITE, CredentialRefusal(h->path));
    std::string upper;
    try {
        upper = Upper(name);
    } catch (const std::bad_alloc &) {
        return Fail(error, context, DADARA_ERR_NO_MEMORY, "Could not normalize name");
    }
    // An existing pair keeps its place, its spelling and the older entries of its name; only the
    // value in effect changes.
    if (NameValuePair *p = Lookup(h, upper)) {
        if (!ReplaceValue(p, value))
            return Fail(error, kCtxPair, DADARA_ERR_NO_MEMORY, "Could not allocate NameValuePair->value");
        // Setting a value marked deleted revives it.
        p->deleted = 0;
        return 1;
    }
    // The pair stores the name as the caller spelled it, while the dictionary key is upper-cased,
    // so later lookups match whatever the case.
    NameValuePair *p = AllocPair(name, value.data(), value.size(), true, error);
    if (!p)
        return 0;
    if (DictInsert(h->values, upper.data(), upper.size(), p) != 1) {
        // The dictionary did not take the pair, so it is still ours to free.
        FreeNameValuePair(p);
        return Fail(error, context, DADARA_ERR_FAILED, "Failed to insert value into dictionary");
    }
    return 1;
}

// The two-call protocol: pointers first, then each text in a slot of
// ((length + 1) rounded down to 8) + 8 bytes.
int FillNameBuffer(const std::vector<std::string> &names, char **buffer, size_t *size, int *count,
                   const char *context, DadAraError **error)
{
    // The size is required in both calls: it brings the answer of the first and states the room in
    // the second.
    if (!size)
        return Fail(error, context, DADARA_ERR_MISSING_ARGUMENT, "name_buffer_length == NULL");
    // The count is returned as an int, so more names than INT_MAX could not be reported.
    if (names.size() > static_cast<size_t>(INT_MAX))
        return Fail(error, context, DADARA_ERR_FAILED, "Too many names");
    // A name of 6 bytes takes 8 and one of 7 takes 16. There is thus room for at least one zero
    // after the text, and each slot is a multiple of 8 long.
    auto slot = [](const std::string &s) { return ((s.size() + 1) / 8) * 8 + 8; };
    size_t needed = names.size() * sizeof(char *);
    for (const std::string &s : names) {
        // Subtracting from the limit avoids the overflow that testing the sum would run into. For
        // names of 6 and 12 bytes and 8-byte pointers the sum is 16 + 8 + 16 = 40.
        if (needed > SIZE_MAX - slot(s))
            return Fail(error, context, DADARA_ERR_FAILED, "Too many names");
        needed += slot(s);
    }
    // The size query: the count is optional here, whereas filling the buffer requires it.
    if (!buffer) {
        *size = needed;
        if (count)
            *count = static_cast<int>(names.size());
        return 1;
    }
    if (!count)
        return Fail(error, context, DADARA_ERR_MISSING_ARGUMENT, "number_of_names == NULL");
    // Nothing is put in the buffer when it is too small, but the size is updated so the caller can
    // enlarge it and try again. This also covers names added between the two calls.
    if (*size < needed) {
        *size = needed;
        if (error)
            *error = CreateErrorArgs(context, DADARA_ERR_BUFFER_TOO_SMALL,
                                     "name_buffer not big enough to hold all data (need %zu minimum size)", needed);
        return 0;
    }
    // The texts begin right behind the pointer table in the same block. The returned pointers lead
    // into the caller's buffer and are valid as long as it is.
    char *text = reinterpret_cast<char *>(buffer + names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        size_t n = slot(names[i]);
        // Clearing the slot supplies the terminating zero and leaves no old bytes of the buffer in
        // the padding.
        memset(text, 0, n);
        memcpy(text, names[i].data(), names[i].size());
        buffer[i] = text;
        text += n;
    }
    *count = static_cast<int>(names.size());
    return 1;
}

int LoadCreate(const char *name, int machine, ConfigHandle **out, int create, bool snapshot_only,
               DadAraError **error)
{
    if (!name)
        return Fail(error, kCtxLoad, DADARA_ERR_MISSING_ARGUMENT, "name == NULL");
    if (!*name)
        return Fail(error, kCtxLoad, DADARA_ERR_ZERO_LENGTH, "name length == 0");
    if (!out)
        return Fail(error, kCtxLoad, DADARA_ERR_MISSING_ARGUMENT, "handle == NULL");

    // From here on each early return, and an exception too, destroys the handle and with it the
    // values and any lock taken. The caller's pointer is written only on success.
    HandlePtr h = NewHandle(machine);
    if (!h)
        return Fail(error, kCtxLoad, DADARA_ERR_NO_MEMORY, "Could not allocate configuration handle");

    // Needed to look for the older file below, so a load fails without a home directory even when
    // the path lies elsewhere.
    MallocPtr<char> home(GetHomeDir(nullptr));
    if (!home)
        return Fail(error, kCtxLoad, DADARA_ERR_FAILED, "Could not determine home directory");
    if (!ConfigFilePath(name, machine, h->path))
        return Fail(error, kCtxLoad, DADARA_ERR_FAILED, "Could not determine location of configuration file");
    const char *path = h->path.c_str();
    PrepareMessages(h->scope, h->path);

    // Lets the rename be tried once. If it fails, the next round finds the path still missing and
    // goes on to create the file or report it missing, instead of looping.
    bool legacy_moved = false;
    struct stat st;
    // Leaves when the path can be examined. After a rename or a creation the loop comes back here,
    // so the details in st are those of the file now in place.
    while (stat(path, &st) != 0) {
        std::string legacy = std::string(home.get()) + "/.libhsmconfig";
        // Applies to the default user file alone: a path from the environment, or one with an
        // instance suffix such as ".orvaltpkcs11-testconfig", does not contain the text searched
        // for.
        if (!legacy_moved && strcmp(name, "pkcs11") == 0 && h->path.find("/.orvaltpkcs11config") != std::string::npos &&
            access(legacy.c_str(), F_OK) == 0) {
            legacy_moved = true;
            rename(legacy.c_str(), path);
            continue;
        }
        if (!create)
            return Fail(error, kCtxLoad, DADARA_ERR_FILE_MISSING, g_messages.missing);
        if (!CreateConfigFile(h->path, machine ? kMachineMode : kUserMode))
            return Fail(error, kCtxLoad, DADARA_ERR_FILE_CREATE, g_messages.write);
        if (stat(path, &st) != 0)
            return Fail(error, kCtxLoad, DADARA_ERR_FILE_CREATE, g_messages.missing);
    }
    // Tested before anything is opened, because opening a named pipe, for example, could block.
    if (!S_ISREG(st.st_mode))
        return Fail(error, kCtxLoad, DADARA_ERR_FILE_READ, NotAFileMessage(h->scope, h->path, st.st_mode));
    if (access(path, R_OK) != 0)
        return Fail(error, kCtxLoad, DADARA_ERR_FILE_READ, g_messages.read);
    // A file that can be read but not written still loads. The missing permission is only traced
    // here and becomes an error when Save is called.
    h->read_only = access(path, W_OK) != 0;
    if (h->read_only)
        QTraceMessage(g_messages.write.c_str());

    // A handle that may save holds the writers' lock; any other reads a
    // snapshot, which no writer has to wait for.
    struct SnapshotFd {
        // Closes the descriptor of a snapshot on every way out of the function. A locked
        // descriptor is not put in here, as it belongs to the handle's lock and must stay open.
        int fd = -1;
        ~SnapshotFd()
        {
            if (fd >= 0)
                close(fd);
        }
    } snapshot;
    int fd = -1;
    int e = 0;
    if (h->read_only || snapshot_only) {
        // A snapshot of a writable file is marked read-only as well, so that Save cannot write
        // without the lock.
        h->read_only = 1;
        if ((e = ConfigOpenForReading(h->path, &fd)) == 0)
            snapshot.fd = fd;
    } else if ((e = ConfigLockForWriting(h->path, h->lock)) == 0) {
        // Reading goes through the locked descriptor itself, so the values come from the very file
        // that is locked.
        fd = h->lock.file_fd;
    }
    // Someone else holds the writers' lock. This gets an error code of its own because a later try
    // may succeed, unlike the other failures.
    if (e == EAGAIN) {
        if (error)
            *error = CreateErrorArgs(kCtxLoad, DADARA_ERR_LOCK,
                                     "Obtaining configuration lock failed with error %d: another clientconfig, or "
                                     "another program of this client, is saving '%s'; try again when it is done",
                                     e, path);
        return 0;
    }
    if (e != 0)
        return Fail(error, kCtxLoad, DADARA_ERR_FILE_MISSING, g_messages.read);
    // The path may have come to name another file between the checks above and the opening, so
    // type and mode are examined again on the open descriptor.
    if (fstat(fd, &st) != 0)
        return Fail(error, kCtxLoad, DADARA_ERR_FILE_READ, g_messages.read);
    if (!S_ISREG(st.st_mode))
        return Fail(error, kCtxLoad, DADARA_ERR_FILE_READ, NotAFileMessage(h->scope, h->path, st.st_mode));
    // Mode 0640 leaves 040 after the mask, which is enough to end the process. Machine files are
    // let through, since SetValue and Save keep credentials out of shared ones.
    if (h->scope == 0 && (st.st_mode & 077) != 0)
        ExitNotProtected(h->path);

    QTraceMessageArgs("LoadConfiguration: Reading %s for configuration", path);
    auto source = [fd](const LineSplitter::Callback &cb) { return ReadLinesFromFd(fd, kMaxLine, cb); };
    if (!ParseLines(h.get(), source, error))
        return 0;

    // Set after parsing has succeeded, so a partly filled handle never counts as valid. Ownership
    // then passes to the caller, who gives the handle back with DadAraConfFree.
    h->magic = CONFIG_HANDLE_MAGIC;
    *out = h.release();
    return 1;
}

// Builds the whole text in memory, writes it to a new file that is already locked, and puts that
// in place of the old one. Where the directory forbids a new file, the old one is rewritten
// instead. Values marked deleted leave the handle after the file is written.
int Save(ConfigHandle *h, DadAraError **error)
{
    if (!HandleValid(h))
        return Fail(error, kCtxSave, DADARA_ERR_INVALID_HANDLE, kInvalidHandle);
    if (h->read_only)
        return Fail(error, kCtxSave, DADARA_ERR_FILE_WRITE, "Configuration file is read-only.");
    // Saving rests on the descriptor of the locked file. A detached handle has none and can be
    // serialized but not saved.
    if (h->lock.file_fd < 0)
        return Fail(error, kCtxSave, DADARA_ERR_FAILED, "Failed to save the configuration");
    PrepareMessages(h->scope, h->path);

    struct stat st;
    // Mode and owner of the present file are noted before it is replaced, to be given to the new
    // one below.
    if (fstat(h->lock.file_fd, &st) != 0)
        return Fail(error, kCtxSave, DADARA_ERR_FILE_WRITE, g_messages.write);
    if (MachineFileShared(h) && HoldsCredential(h))
        return Fail(error, kCtxSave, DADARA_ERR_FILE_WRITE, CredentialRefusal(h->path));

    SecretString content;
    // Done before anything on disk is touched, so running out of memory leaves the file as it was.
    if (!ConfigSerialize(h, content))
        return Fail(error, kCtxSave, DADARA_ERR_NO_MEMORY, "Could not allocate configuration buffers");

    // The error number comes in as an argument, read at the point of failure, since later calls
    // may change errno.
    auto step_failed = [&](const char *step, int e) {
        if (error)
            *error = CreateErrorArgs(kCtxSave, DADARA_ERR_FILE_WRITE,
                                     "Failed to save configuration file '%s': %s failed: %s", h->path.c_str(), step,
                                     strerror(e));
        return 0;
    };
    auto saved = [h]() {
        // The result stays 1 even if the clean-up runs out of memory, because the file already
        // holds the new content.
        try {
            DropDeleted(h);
        } catch (const std::bad_alloc &) {
            // The file is saved; deleted values stay marked and are dropped next time.
        }
        return 1;
    };

    // Write beside the real file (through a symbolic link, if any), then
    // replace it in one step, so that a failure leaves the old file whole.
    std::string target = h->path;
    // Without this, the replacement would take the link's own name and the file behind the link
    // would keep the old values. If the path cannot be resolved, it is used as it stands.
    if (char *real = realpath(h->path.c_str(), nullptr)) {
        target = real;
        FreeSystemBlock(real);
    }

    // Saves that were killed left their copies, which may hold credentials.
    ConfigRemoveStaleTemporaries(target);
    AtomicFile file;
    if (!file.Open(target)) {
        // Only missing permission leads to rewriting in place. Other failures, such as a full
        // disk, would put the old content at risk if the file were overwritten.
        if (errno != EACCES && errno != EPERM)
            return Fail(error, kCtxSave, DADARA_ERR_FILE_WRITE, g_messages.write);
        // A directory we may not write, holding a file we may: the file is
        // rewritten where it stands, under the writers' lock.
        const char *step = nullptr;
        if (int e = ConfigWriteInPlace(h->lock, target, content.view(), &step))
            return step_failed(step, e);
        return saved();
    }

    // Locked before it takes the file's name, so the lock never lapses; and
    // before it becomes readable to others, so that nobody else locks it first.
    if (!ConfigLockReplacement(h->lock, file.fd()))
        return step_failed("lock", errno);
    if (!WriteAll(file.fd(), content.view()))
        return step_failed("write", errno);
    // Same mode as the file it replaces; owner and group too where we may
    // (not permitted for others' files: the new file stays ours).
    file.SetMode(st.st_mode & 07777);
    file.SetOwner(st.st_uid, st.st_gid);
    // The descriptor carries the new lock, so it has to outlive the commit until the handle takes
    // it over.
    file.SetKeepOpen(true);
    const char *step = nullptr;
    if (!file.Commit(&step))
        return step_failed(step, errno);
    // The exchange waits for a successful commit; until then the handle keeps the descriptor of
    // the old file, which is still the one in place.
    ConfigAdoptReplacement(h->lock, file.Release());
    return saved();
}

int FreeHandle(ConfigHandle *h, DadAraError **error)
{
    if (!HandleValid(h))
        return Fail(error, kCtxFree, DADARA_ERR_INVALID_HANDLE, kInvalidHandle);
    int result = 1;
    // Values are wiped and freed first, whatever becomes of the file afterwards.
    FreeAllValues(h);
    // The file is removed while the lock is still held, so no other writer can take it between the
    // unlocking and the removal.
    if (h->delete_on_free && unlink(h->path.c_str()) != 0) {
        // Kept before the error object is made, since making it may change errno.
        int e = errno;
        if (error)
            *error = CreateErrorArgs(kCtxFree, DADARA_ERR_FAILED, "cannot unlink file error %d", e);
        // Reports the failed removal only. The handle is freed below all the same, so the caller
        // must not free it again.
        result = 0;
    }
    HandleDeleter()(h);
    return result;
}

int GetAllNames(ConfigHandle *h, char **buffer, size_t *size, int *count, DadAraError **error)
{
    constexpr const char *ctx = "DadAraConfGetAllNames";
    if (!HandleValid(h))
        return Fail(error, ctx, DADARA_ERR_INVALID_HANDLE, kInvalidHandle);
    try {
        // Every held value counts as present, also one marked deleted.
        std::vector<std::string> names;
        // Goes through the dictionary alone, so a name that occurs several times in the file is
        // listed once.
        for (NameValuePair *p : EffectivePairs(h))
            names.emplace_back(p->name);
        return FillNameBuffer(names, buffer, size, count, ctx, error);
    } catch (const std::bad_alloc &) {
        return Fail(error, ctx, DADARA_ERR_NO_MEMORY, "cannot allocate memory");
    }
}

}  // namespace

// Case is ignored but the whole name must match: "access token" is a credential name, "Access
// Token 2" is not.
bool DadAraConfIsCredentialName(std::string_view name)
{
    for (const char *c : kCredentialNames)
        if (EqualsIgnoreCase(name, c))
            return true;
    return false;
}

// A variable made of the upper-cased instance and the scope comes first, for example
// PKCS11USERCONFIG. Otherwise "pkcs11" with DADARAINSTANCE set to "test" gives
// ".orvaltpkcs11-testconfig" in the home directory, or "dadara-test.conf" in the machine
// directory. The machine name leaves out the instance, so instances share that file unless a
// variable says otherwise.
bool ConfigFilePath(const char *instance, int machine, std::string &path)
{
    if (!instance)
        return false;
    try {
        std::string var = Upper(instance) + (machine ? "MACHINECONFIG" : "USERCONFIG");
        // The variable's text is taken as it stands, with no suffix added and without asking for
        // the home directory.
        if (const char *override_path = getenv(var.c_str())) {
            path = override_path;
            return true;
        }
        std::string suffix;
        if (const char *inst = getenv("DADARAINSTANCE"))
            suffix = std::string("-") + inst;
        if (machine) {
            path = std::string(kMachineDir) + "/dadara" + suffix + ".conf";
            return true;
        }
        MallocPtr<char> home(GetHomeDir(nullptr));
        if (!home)
            return false;
        path = std::string(home.get()) + "/.orvalt" + instance + suffix + "config";
        return true;
    } catch (const std::bad_alloc &) {
        // Lack of memory becomes a plain false, so LoadCreate reports it as a path that could not
        // be determined.
        return false;
    }
}

// Works out the path without looking whether a file is there. The result is a copy from strdup
// that the caller frees; on failure it is null, provided the path argument itself was given.
int DadAraConfGetFilePath(const char *name, int machine, char **path)
{
    if (!path)
        return 0;
    *path = nullptr;
    std::string file;
    if (!ConfigFilePath(name, machine, file))
        return 0;
    *path = strdup(file.c_str());
    return *path != nullptr;
}

int GetNameValuePair(const char *name, const void *bytes, uint64_t size, NameValuePair **pair, DadAraError **error)
{
    if (!name || !pair)
        return Fail(error, kCtxPair, DADARA_ERR_MISSING_ARGUMENT, name ? "pair == NULL" : "name == NULL");
    // Without bytes the size means nothing and is ignored, which gives a pair with a null value.
    if (!bytes)
        size = 0;
    // The size is 64 bits wide while size_t may be narrower; testing first keeps the cast below
    // from cutting it.
    if (size > SIZE_MAX - 1)
        return Fail(error, kCtxPair, DADARA_ERR_NO_MEMORY, "Could not allocate NameValuePair->value");
    // The bytes are kept exactly, with no counted zero, unlike values from a file or from
    // SetValue: three bytes give length 3 here and 4 there.
    NameValuePair *p = AllocPair(name, bytes, static_cast<size_t>(size), false, error);
    if (!p)
        return 0;
    *pair = p;
    return 1;
}

// Accepts null. The value is overwritten before it is freed, because it may be a credential; its
// counted length covers all bytes that came from the caller.
void FreeNameValuePair(NameValuePair *pair)
{
    if (!pair)
        return;
    if (pair->value) {
        SecureWipe(pair->value, pair->length);
        free(pair->value);
    }
    free(pair->name);
    free(pair);
}

// Uses the same ASCII mapping as Upper, so the result equals the dictionary key of that name. The
// copy belongs to the caller, who frees it; null comes back for a null name or when memory runs
// out.
char *NormalizeNVPName(const char *name)
{
    if (!name)
        return nullptr;
    char *out = strdup(name);
    if (out)
        for (char *c = out; *c; ++c)
            *c = UpperAscii(*c);
    return out;
}

// Judges by size and does not read the content. A newly created file is exactly as long as the
// header, and a saved value adds at least five bytes for " = " and two line feeds. Missing paths
// and directories count as empty.
int ConfigurationIsEmpty(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return 1;
    return st.st_size <= static_cast<off_t>(CONFIG_FILE_HEADER.size());
}

// Makes a handle with no path and no lock, to be filled by ConfigParseText and written out by
// ConfigSerialize. It is freed with DadAraConfFree like a loaded one.
ConfigHandle *ConfigHandleCreateDetached(int machine)
{
    HandlePtr h = NewHandle(machine);
    if (!h)
        return nullptr;
    h->magic = CONFIG_HANDLE_MAGIC;
    return h.release();
}

// Adds to what the handle already holds: a name present before moves behind the new entry, as with
// a repeated name in a file. If it fails halfway, the entries read so far stay in the handle.
int ConfigParseText(ConfigHandle *h, std::string_view text, DadAraError **error)
{
    if (!HandleValid(h))
        return Fail(error, kCtxLoad, DADARA_ERR_INVALID_HANDLE, kInvalidHandle);
    auto source = [text](const LineSplitter::Callback &cb) {
        LineSplitter splitter(kMaxLine, cb);
        // False means that the callback asked to stop, so the rest must not be delivered.
        // Otherwise Finish hands over a last line that has no line feed.
        if (splitter.Feed(text))
            splitter.Finish();
        return true;
    };
    return ParseLines(h, source, error);
}

bool ConfigSerialize(ConfigHandle *h, SecretString &content)
{
    if (!HandleValid(h))
        return false;
    try {
        // Older entries of a name go first, so the one in effect is read
        // last again and stays in effect.
        std::unordered_map<std::string, std::vector<NameValuePair *>> older;
        // The list is in reading order, so each group keeps the order in which its entries stood
        // in the file.
        for (NameValuePair *p : h->shadowed)
            older[Upper(p->name)].push_back(p);
        auto &out = content.str();
        // Starts afresh and discards what the caller's string held. After a failure it may contain
        // part of the text, so it is to be used only when the result is true.
        out.assign(CONFIG_FILE_HEADER.data(), CONFIG_FILE_HEADER.size());
        auto append = [&out](const NameValuePair *p) {
            // This is where a deletion takes effect in the file: the marked entry is left out of
            // the text.
            if (p->deleted)
                return;
            std::string name = NaturalCaseName(p->name);
            // A leading blank keeps a name that begins with "#" from reading as a comment.
            if (!name.empty() && name.front() == '#')
                out += ' ';
            out += name;
            // ACCESS TOKEN with the value x becomes "Access Token = x" followed by an empty line.
            // The blanks around "=" are trimmed off again on reading.
            out += " = ";
            std::string_view value = ValueText(p);
            out.append(value.data(), value.size());
            out += "\n\n";
        };
        for (NameValuePair *p : EffectivePairs(h)) {
            // Spares building a key for each pair in the usual case of a file without repeated
            // names.
            if (!older.empty()) {
                auto it = older.find(Upper(p->name));
                if (it != older.end())
                    for (NameValuePair *o : it->second)
                        append(o);
            }
            append(p);
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

int ConfigEnumerateInstancesIn(const char *directory, int machine, char **buffer, size_t *size, int *count,
                               DadAraError **error)
{
    if (!size)
        return Fail(error, kCtxEnumerate, DADARA_ERR_MISSING_ARGUMENT, "name_buffer_length == NULL");
    try {
        std::vector<std::string> names;
        struct DirCloser {
            void operator()(DIR *d) const { closedir(d); }
        };
        // A null directory takes the same way as one that cannot be opened and ends in the error
        // below.
        std::unique_ptr<DIR, DirCloser> dir(directory ? opendir(directory) : nullptr);
        if (!dir)
            return Fail(error, kCtxEnumerate, DADARA_ERR_FAILED, "Unable to open directory");
        while (struct dirent *e = readdir(dir.get())) {
            // The views point into the directory entry, which the next readdir may overwrite; the
            // name is copied when it enters the list.
            std::string_view entry = e->d_name;
            std::string_view instance;
            if (machine) {
                // The prefix is matched in either case, but ".conf" must be lower case and may
                // stand anywhere in the name. It is cut off only where it ends the name.
                if (!StartsWithIgnoreCase(entry, "dadara") || entry.find(".conf") == std::string_view::npos)
                    continue;
                // The machine file without a suffix has no instance in its name and is listed as
                // "pkcs11".
                if (StartsWithIgnoreCase(entry, "dadara.conf")) {
                    instance = "pkcs11";
                } else {
                    // Six is the length of "dadara": "dadara-test.conf" leaves "-test.conf" and
                    // then "-test", with the hyphen kept.
                    instance = entry.substr(6);
                    if (EndsWithIgnoreCase(instance, ".conf"))
                        instance.remove_suffix(5);
                }
            } else {
                if (!StartsWithIgnoreCase(entry, ".orvalt") || entry.find("config") == std::string_view::npos)
                    continue;
                // Seven is the length of ".orvalt": ".orvaltpkcs11config" leaves "pkcs11config"
                // and then "pkcs11".
                instance = entry.substr(7);
                if (EndsWithIgnoreCase(instance, "config"))
                    instance.remove_suffix(6);
            }
            std::string full = std::string(directory) + "/" + std::string(entry);
            // Files holding no more than the header are not listed, nor are directories with a
            // matching name, because ConfigurationIsEmpty counts both as empty.
            if (ConfigurationIsEmpty(full.c_str()))
                continue;
            names.emplace_back(instance);
        }
        // With no instance, asking for the size succeeds and gives 0, while asking for the names
        // is an error.
        if (buffer && names.empty())
            return Fail(error, kCtxEnumerate, DADARA_ERR_FAILED, "No instances exist");
        return FillNameBuffer(names, buffer, size, count, kCtxEnumerate, error);
    } catch (const std::bad_alloc &) {
        return Fail(error, kCtxEnumerate, DADARA_ERR_FAILED, "Could not add to instances");
    }
}

namespace {

int Load(const char *name, int machine, ConfigHandle **handle, int create, bool snapshot_only, DadAraError **error)
{
    // An embedding program that takes over loading takes the snapshots too.
    if (DadAraConfLoadCreateRedirect)
        return DadAraConfLoadCreateRedirect(name, machine, handle, create, error);
    // Exceptions stop at this level, as callers get result codes. By the time one is caught,
    // unwinding has already freed the unfinished handle and its lock.
    try {
        return LoadCreate(name, machine, handle, create, snapshot_only, error);
    } catch (const std::bad_alloc &) {
        return Fail(error, kCtxLoad, DADARA_ERR_NO_MEMORY, "Could not allocate configuration buffers");
    }
}

}  // namespace

int DadAraConfLoadCreate(const char *name, int machine, ConfigHandle **handle, int create, DadAraError **error)
{
    return Load(name, machine, handle, create, false, error);
}

// The handle can be read and changed in memory, but Save refuses it. With create set, a missing
// file is still created before the snapshot is taken.
int ConfigLoadSnapshot(const char *name, int machine, ConfigHandle **handle, int create, DadAraError **error)
{
    return Load(name, machine, handle, create, true, error);
}

// Goes through the public function, so the load hook applies here as well; a missing file is an
// error.
int DadAraConfLoad(const char *name, int machine, ConfigHandle **handle, DadAraError **error)
{
    return DadAraConfLoadCreate(name, machine, handle, 0, error);
}

int DadAraConfSave(ConfigHandle *handle, DadAraError **error)
{
    if (DadAraConfSaveRedirect)
        return DadAraConfSaveRedirect(handle, error);
    try {
        return Save(handle, error);
    } catch (const std::bad_alloc &) {
        return Fail(error, kCtxSave, DADARA_ERR_NO_MEMORY, "Could not allocate configuration buffers");
    }
}

// A deleter has no result to return, so an error from freeing is passed to the library handle if
// one is set, and is released here otherwise.
void ConfigHandleCloser::operator()(ConfigHandle *config) const
{
    DadAraError *error = nullptr;
    DadAraConfFree(config, &error);
    if (handle)
        AddError(handle, error);
    else
        DadAraFreeError(error);
}

int DadAraConfFree(ConfigHandle *handle, DadAraError **error)
{
    if (DadAraConfFreeRedirect)
        return DadAraConfFreeRedirect(handle, error);
    return FreeHandle(handle, error);
}

// Only marks the handle; the file goes when DadAraConfFree is called. Until then the values can
// still be read, and a save in between does not cancel the removal.
int DadAraConfDelete(ConfigHandle *handle)
{
    if (DadAraConfDeleteRedirect)
        return DadAraConfDeleteRedirect(handle);
    if (!HandleValid(handle))
        return 0;
    handle->delete_on_free = 1;
    return 1;
}

int DadAraConfHasValue(ConfigHandle *handle, const char *name)
{
    if (DadAraConfHasValueRedirect)
        return DadAraConfHasValueRedirect(handle, name);
    if (!HandleValid(handle) || !name)
        return 0;
    try {
        NameValuePair *p = Lookup(handle, Upper(name));
        // Missing, deleted and unusable handle all give 0, so the answer alone does not tell them
        // apart.
        return p && !p->deleted;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// The pair is marked and stays in the handle: its name is still listed, SetValue can revive it,
// and the file changes at the next save. Deleting it a second time gives 0.
int DadAraConfDeleteValue(ConfigHandle *handle, const char *name)
{
    if (DadAraConfDeleteValueRedirect)
        return DadAraConfDeleteValueRedirect(handle, name);
    if (!HandleValid(handle) || !name)
        return 0;
    try {
        std::string upper = Upper(name);
        NameValuePair *p = Lookup(handle, upper);
        if (!p || p->deleted)
            return 0;
        // Older entries of the name go too, so none of them comes back.
        p->deleted = 1;
        // With "A = 1" and "A = 2" in the file, marking only the second would save "A = 1", and
        // the next load would find the deleted name again with its old value.
        for (NameValuePair *o : handle->shadowed)
            if (Upper(o->name) == upper)
                o->deleted = 1;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

// Hands out a terminated copy that the caller frees. The caller's pointer is left untouched when 0
// is returned.
int DadAraConfGetValueString(ConfigHandle *handle, const char *name, char **value)
{
    if (DadAraConfGetValueStringRedirect)
        return DadAraConfGetValueStringRedirect(handle, name, value);
    if (!HandleValid(handle) || !name || !value)
        return 0;
    try {
        NameValuePair *p = Lookup(handle, Upper(name));
        if (!p || p->deleted)
            return 0;
        std::string_view text = ValueText(p);
        auto *copy = static_cast<char *>(malloc(text.size() + 1));
        if (!copy)
            return 0;
        memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        *value = copy;
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

int DadAraConfSetValueString(ConfigHandle *handle, const char *name, const char *value, DadAraError **error)
{
    constexpr const char *ctx = "DadAraConfSetValueString";
    if (DadAraConfSetValueStringRedirect)
        return DadAraConfSetValueStringRedirect(handle, name, value, error);
    if (!HandleValid(handle))
        return Fail(error, ctx, DADARA_ERR_INVALID_HANDLE, kInvalidHandle);
    if (!name)
        return Fail(error, ctx, DADARA_ERR_MISSING_ARGUMENT, "name == NULL");
    // A null value is not a way to delete; that is DadAraConfDeleteValue. An empty text is
    // accepted and stored as an empty value.
    if (!value)
        return Fail(error, ctx, DADARA_ERR_MISSING_ARGUMENT, "value == NULL");
    return SetValue(handle, ctx, name, value, error);
}

// The length includes the counted zero of values that were read or set, so "abc" gives 4 here
// while DadAraConfGetValueString returns three characters. The decrypt argument matters to the
// hook alone; the built-in code returns the stored bytes.
int DadAraConfGetValueData(ConfigHandle *handle, const char *name, unsigned char **value, uint64_t *length,
                           int decrypt, DadAraError **error)
{
    constexpr const char *ctx = "DadAraConfGetValueData";
    if (DadAraConfGetValueDataRedirect)
        return DadAraConfGetValueDataRedirect(handle, name, value, length, decrypt, error);
    if (!HandleValid(handle))
        return Fail(error, ctx, DADARA_ERR_INVALID_HANDLE, kInvalidHandle);
    if (!name)
        return Fail(error, ctx, DADARA_ERR_MISSING_ARGUMENT, "name == NULL");
    if (!value || !length)
        return Fail(error, ctx, DADARA_ERR_MISSING_ARGUMENT, !value ? "value == NULL" : "length == NULL");
    std::string upper;
    try {
        upper = Upper(name);
    } catch (const std::bad_alloc &) {
        return Fail(error, ctx, DADARA_ERR_NO_MEMORY, "Could not normalize name");
    }
    NameValuePair *p = Lookup(handle, upper);
    // A missing value sets no error, which is how a caller can tell it from a failure.
    if (!p || p->deleted)
        return 0;
    // One byte more than the length is allocated, so even an empty value gives a real block and
    // the copy ends in a zero that is not counted.
    auto *copy = static_cast<unsigned char *>(malloc(p->length + 1));
    if (!copy)
        return Fail(error, ctx, DADARA_ERR_NO_MEMORY, "Could not allocate value");
    if (p->length)
        memcpy(copy, p->value, p->length);
    copy[p->length] = 0;
    *value = copy;
    *length = p->length;
    return 1;
}

// The bytes are stored as a text line would be, so ValidValue applies: a line feed or a blank at
// either end is refused. The protect argument matters to the hook alone.
int DadAraConfSetValueData(ConfigHandle *handle, const char *name, const unsigned char *value, uint64_t size,
                           int protect, DadAraError **error)
{
    constexpr const char *ctx = "DadAraConfSetValueData";
    if (DadAraConfSetValueDataRedirect)
        return DadAraConfSetValueDataRedirect(handle, name, value, size, protect, error);
    if (!HandleValid(handle))
        return Fail(error, ctx, DADARA_ERR_INVALID_HANDLE, kInvalidHandle);
    if (!name)
        return Fail(error, ctx, DADARA_ERR_MISSING_ARGUMENT, "name == NULL");
    if (!value && size)
        return Fail(error, ctx, DADARA_ERR_MISSING_ARGUMENT, "value == NULL");
    // Checked on the 64-bit size, so the cast below cannot lose any of it.
    if (size > CONFIG_MAX_VALUE)
        return Fail(error, ctx, DADARA_ERR_INVALID_ARGUMENT, "Value is longer than 1048576 bytes");
    // The zero byte after the value is ours to add; the caller's is never read.
    std::string_view bytes(reinterpret_cast<const char *>(value), static_cast<size_t>(size));
    return SetValue(handle, ctx, name, bytes, error);
}

int DadAraConfGetAllNames(ConfigHandle *handle, char **name_buffer, size_t *name_buffer_length, int *number_of_names,
                          int present_only, DadAraError **error)
{
    if (DadAraConfGetNamesRedirect)
        return DadAraConfGetNamesRedirect(handle, name_buffer, name_buffer_length, number_of_names, present_only,
                                          error);
    // The built-in listing has no use for present_only and gives the same names for either
    // setting; the hook does receive it.
    return GetAllNames(handle, name_buffer, name_buffer_length, number_of_names, error);
}

int DadAraConfGetNames(ConfigHandle *handle, char **name_buffer, size_t *name_buffer_length, int *number_of_names,
                       DadAraError **error)
{
    return DadAraConfGetAllNames(handle, name_buffer, name_buffer_length, number_of_names, 1, error);
}

int DadAraConfEnumerateInstances(int machine, char **name_buffer, size_t *name_buffer_length, int *number_of_names,
                                 DadAraError **error)
{
    // Checked before the home directory is looked up, so that a missing argument is reported as
    // such.
    if (!name_buffer_length)
        return Fail(error, kCtxEnumerate, DADARA_ERR_MISSING_ARGUMENT, "name_buffer_length == NULL");
    if (machine)
        return ConfigEnumerateInstancesIn(kMachineDir, 1, name_buffer, name_buffer_length, number_of_names, error);
    MallocPtr<char> home(GetHomeDir(nullptr));
    if (!home)
        return Fail(error, kCtxEnumerate, DADARA_ERR_FAILED, "Could not determine home directory");
    return ConfigEnumerateInstancesIn(home.get(), 0, name_buffer, name_buffer_length, number_of_names, error);
}

void ConfigurationShutdown()
{
    // The hook replaces the built-in clean-up and does not run in addition to it.
    if (ConfigurationShutdownRedirect) {
        ConfigurationShutdownRedirect();
        return;
    }
    // Assigning an empty set releases the texts. The library stays usable, because the next load
    // or save prepares them again.
    g_messages = Messages();
}
