// The label lookup and the file prompt of the commands that work on one
// server object or on files, with their completion candidates.
#include "lookup.h"

#include "dadara/cache.h"
#include "clientconfig.h"
#include "dadara/filter.h"
#include "sysutil.h"
#include "textutil.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

HsmObject *promptObjectList = nullptr;

namespace {

constexpr const char *kCandidateHeader = "Label";
constexpr int kCompletionLines = 15;
constexpr const char *kSigningContext = "signing";

// The class and signing tests of the lookup.
bool ClassAccepted(const HsmObject *object, int objectClass)
{
    // The class is compared only when it is not negative, so the cast never turns -1 into a large
    // unsigned class number.
    if (objectClass >= 0 && object->ObjectType != static_cast<uint32_t>(objectClass))
        return false;
    // Signing counts only when private keys are asked for by class: with -1 a private key passes
    // whatever its Sign flag. PrivateKey is read only after the class test above has matched.
    return objectClass != HSM_CLASS_PRIVATE_KEY || object->PrivateKey.Sign;
}

// Objects offered as candidates: besides the class, a GPG environment's
// objects only under its signing key context.
bool Offered(const HsmObject *object, int objectClass)
{
    if (!ClassAccepted(object, objectClass) || !object->Label)
        return false;
    // This restriction shapes the candidate list alone. CLIPromptLabel matches the answer with
    // ClassAccepted and LabelMatches, so a GPG object left out here is still found when its label
    // is typed.
    return object->EnvironmentType != HSM_ENV_GPG ||
           (object->KeyContext && strcasecmp(object->KeyContext, kSigningContext) == 0);
}

}  // namespace

std::string LabelCandidate(const HsmObject *object)
{
    std::string label = object && object->Label ? object->Label : "";
    if (object && object->EnvironmentType == HSM_ENV_GPG) {
        size_t open = label.rfind('['), close = label.rfind(']');
        // "Build key [1A2B]" has open = 10 and close = 15, so four characters from 11 on give
        // "1A2B". With a bracket missing, or the last "]" before the last "[", the whole label is
        // used; "[]" gives an empty text.
        if (open != std::string::npos && close != std::string::npos && open < close)
            return label.substr(open + 1, close - open - 1);
    }
    return label;
}

bool LabelMatches(const HsmObject *object, const char *answer)
{
    if (!object || !object->Label || !answer)
        return false;
    if (strcasecmp(object->Label, answer) == 0)
        return true;
    // The full label was tried first, so a GPG object answers to both forms, and the candidate
    // text put into the table always leads back to its object.
    return object->EnvironmentType == HSM_ENV_GPG && strcasecmp(LabelCandidate(object).c_str(), answer) == 0;
}

CliTable *newCompletionTable()
{
    CliTable *table = CLITableOpen(1);
    if (!table)
        return nullptr;
    // The rows need this column for their text. If it cannot be added the table is closed here, so
    // callers have only null to test for.
    if (!CLITableAdd(table, kCandidateHeader, nullptr)) {
        CLITableClose(&table);
        return nullptr;
    }
    table->showHeader = 0;
    table->height = kCompletionLines;
    return table;
}

long cliPromptLabelCB(char *text, size_t, CliTable **table, void *data)
{
    // The lookup built the table and closes it after the prompt.
    if (!text || !table)
        return 0;
    CliTable *candidates = static_cast<CliTable *>(data);
    *table = candidates;
    if (!candidates)
        return 0;
    const size_t length = strlen(text);
    // Rows are hidden, not removed, and every call decides anew for each row. Deleting a typed
    // character therefore brings back rows that the longer text had hidden.
    for (int row = 0; row < candidates->rows; ++row) {
        CliCell *header = CLITableGetCell(candidates, -1, row, 0);
        if (!header)
            continue;
        header->hidden = 1;
        for (int column = 0; column < candidates->columns; ++column) {
            const CliCell *cell = CLITableGetCell(candidates, column, row, 0);
            if (cell && StartsWithIgnoreCase(cell->text, {text, length})) {
                header->hidden = 0;
                break;
            }
        }
    }
    return 1;
}

long cliPromptFileCB(char *text, size_t size, CliTable **table, void *data)
{
    if (!table)
        return 0;
    // Unlike the label prompt, each call builds its own table, because the directory may change
    // with the text. The one from the previous call is closed first, ahead of the early returns
    // below.
    if (*table)
        CLITableClose(table);
    if (!text || size == 0)
        return 0;
    const unsigned mode =
        data ? *static_cast<const unsigned char *>(data) : static_cast<unsigned>(PROMPT_FILE_FILES);
    CliTable *candidates = newCompletionTable();
    *table = candidates;
    if (!candidates)
        return 0;
    try {
        if (text[0] == '~' && text[1] == '/') {
            const char *rest = text + 1;
            while (*rest == '/')
                ++rest;
            if (char *home = GetHomeDir(nullptr)) {
                // The expansion is complete in a string of its own before the copy, since rest
                // points into the very buffer that is overwritten. Extra slashes were skipped:
                // "~//x" becomes the home directory plus "/x".
                std::string expanded = std::string(home) + "/" + rest;
                free(home);
                // The prompt's own text is replaced, cut to size - 1 characters to leave room for
                // the terminator.
                size_t keep = std::min(expanded.size(), size - 1);
                memcpy(text, expanded.data(), keep);
                text[keep] = '\0';
            }
        }
        const std::string typed = text;
        const size_t slash = typed.rfind('/');
        std::string directory = ".", prefix = typed;
        if (slash != std::string::npos) {
            // "src/ma" splits into directory "src" and prefix "ma"; "/et" has its slash at 0 and
            // needs "/" itself, as the part before it is empty. Without a slash the current
            // directory is listed.
            directory = slash == 0 ? "/" : typed.substr(0, slash);
            prefix = typed.substr(slash + 1);
        }
        // What was typed up to and including the last slash, put before each name so that a
        // candidate replaces the whole text: "src/" and "main.c" give "src/main.c". It is empty
        // without a slash, so no "./" appears.
        const std::string base = typed.substr(0, typed.size() - prefix.size());
        DIR *dir = opendir(directory.c_str());
        if (!dir)
            return 0;
        while (const struct dirent *entry = readdir(dir)) {
            const char *name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;
            // Directories are listed in every mode, since the path may lead through them. A
            // symbolic link counts as a file whatever it points to; CLIPromptFile judges the
            // target later with stat.
            const bool isDirectory = entry->d_type == DT_DIR;
            const bool isFile = entry->d_type == DT_REG || entry->d_type == DT_LNK;
            if (!isDirectory && !(isFile && (mode & PROMPT_FILE_FILES)))
                continue;
            if (!prefix.empty() && strncasecmp(name, prefix.c_str(), prefix.size()) != 0)
                continue;
            std::string candidate = base + name + (isDirectory ? "/" : "");
            if (CLITableAddRow(candidates) != 0 || !CLITableAdd(candidates, candidate.c_str(), nullptr))
                break;
        }
        closedir(dir);
    } catch (const std::bad_alloc &) {
        // Fewer candidates; the prompt goes on.
    }
    return 0;
}

HsmObject *CLIPromptLabel(const char *name, int force, const char *prompt, int objectClass,
                          DadAraFilterHandle *filter, const char *kind)
{
    HsmObject *list = nullptr;
    bool loaded = false;
    {
        // The inner block ends Busy's life before the error or the prompt is written.
        Busy busy;
        busy.Start("Loading object list...");
        if (filter) {
            int pending = 0;
            loaded = DadAraApiGetObjects(dadara, filter, 0, 0, &pending, nullptr, &list) != 0;
        } else {
            loaded = DadAraGetObjectList(dadara, &list) != 0;
        }
    }
    if (!loaded) {
        CLIError(0, "Failed to retrieve object list.\n   %s\n", HandleErrorText().c_str());
        return nullptr;
    }
    const char *answer = CLIGetS(name);
    if ((force && CLIIsInteractive()) || !answer) {
        CliTable *candidates = newCompletionTable();
        if (candidates) {
            for (HsmObject *object = list; object; object = object->Next) {
                if (!Offered(object, objectClass))
                    continue;
                // The cell stays null when the row, the cell or the candidate string cannot be
                // made. The loop then stops and the prompt offers the candidates gathered so far.
                CliCell *cell = nullptr;
                try {
                    if (CLITableAddRow(candidates) == 0)
                        cell = CLITableAdd(candidates, LabelCandidate(object).c_str(), nullptr);
                } catch (const std::bad_alloc &) {
                }
                if (!cell)
                    break;
                cell->userData = object;
            }
            CLITableSort(candidates, kCandidateHeader, CLIGetB("reverse"));
        }
        // Without a table the prompt still runs, only without completion.
        answer = CLIPromptS(name, force, prompt, 0, candidates ? cliPromptLabelCB : nullptr, candidates);
        CLITableClose(&candidates);
    }
    HsmObject *found = nullptr;
    if (answer && *answer) {
        size_t matches = 0;
        for (HsmObject *object = list; object; object = object->Next) {
            // An option's value and a typed answer take the same path. The search follows the
            // list, not the sorted table, so "first" means first in list order.
            if (ClassAccepted(object, objectClass) && LabelMatches(object, answer)) {
                if (!found)
                    found = object;
                ++matches;
            }
        }
        if (matches > 1)
            CLIWarn(0, "%zu objects match the label '%s'; the first of them is used.\n", matches,
                    CLIVisibleText(answer).c_str());
        else if (!found && kind)
            CLIError(0, "No %s labelled '%s' was found.\n", kind, CLIVisibleText(answer).c_str());
    }
    // The list is kept even when nothing matched, and replacing the previous one ends the life of
    // objects returned by earlier lookups with a filter. A null list leaves the previous one in
    // place. The cache's list is never stored here, as it would then be freed.
    if (filter && list) {
        if (promptObjectList)
            DadAraFreeObjectList(dadara, promptObjectList);
        promptObjectList = list;
    }
    return found;
}

const char *CLIPromptFile(const char *name, int force, const char *prompt, int files, int directories,
                          int mustExist)
{
    // A value given on the command line is only asked about again where
    // someone can answer; a script's value is never traded for its input.
    const char *value = CLIGetS(name);
    if (value && !(force && CLIIsInteractive()))
        return value;
    // Lives outside the loop because the completion reads it through a pointer during each prompt.
    unsigned char mode = static_cast<unsigned char>((files ? PROMPT_FILE_FILES : 0) |
                                                    (directories ? PROMPT_FILE_DIRS : 0) |
                                                    (mustExist ? PROMPT_FILE_EXIST : 0));
    for (;;) {
        const char *answer = CLIPromptS(name, force, prompt, 0, cliPromptFileCB, &mode);
        // An empty answer counts as none, so it reaches the missing-path branch below as null.
        if (answer && !*answer)
            answer = nullptr;
        struct stat st;
        if (answer && stat(answer, &st) == 0) {
            const bool regular = S_ISREG(st.st_mode), directory = S_ISDIR(st.st_mode);
            // stat follows links, so the target's kind decides. Something that is neither a file
            // nor a directory, such as a device or a pipe, is accepted only where the path need
            // not exist, as for an output.
            if ((regular && files) || (directory && directories) || (!regular && !directory && !mustExist))
                return answer;
        } else if (!mustExist || !CLIIsInteractive()) {
            // Reached with no answer or a path that stat cannot find. A new file's name is
            // returned this way; with mustExist off a console it is returned too, leaving the
            // failure to the caller instead of looping.
            return answer;
        }
        // Asked again on the same line, starting from the answer; unless no
        // answer can come any more.
        if (CLIInputEnded())
            return nullptr;
        CLIAction(CLI_ACTION_CURSOR_UP, 1);
        // The option now holds the refused answer, so the next round must ask in spite of a value
        // being there.
        force = 1;
    }
}

int _ufopen_s(FILE **file, const char *path, const char *mode)
{
    if (!file)
        return 1;
    *file = nullptr;
    if (!path || !mode) {
        errno = EINVAL;
        return 1;
    }
    // Files are read only when they are regular files, opened so that a
    // FIFO cannot hold the command.
    if (mode[0] == 'r' && !strchr(mode, '+')) {
        int fd = OpenRegularFileForReading(path);
        if (fd < 0)
            return 1;
        *file = fdopen(fd, "rb");
        if (!*file) {
            // close may change errno, and the caller is to see why fdopen failed. The descriptor
            // is closed here because only a successful fdopen hands it over to the stream.
            const int error = errno;
            close(fd);
            errno = error;
            return 1;
        }
        return 0;
    }
    // The utility starts child processes: none of them inherits the file.
    std::string closeOnExec = mode;
    // "w" becomes "we"; a mode that already has the letter stays as it is. "r+" also comes this
    // way, as it may write.
    if (closeOnExec.find('e') == std::string::npos)
        closeOnExec += 'e';
    *file = fopen(path, closeOnExec.c_str());
    return *file ? 0 : 1;
}

int _uFileExists(const char *path, int, int *readable, int *writable, int *isPrivate)
{
    return FileExists(path, readable, writable, isPrivate);
}
