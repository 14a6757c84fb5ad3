// The update and health commands. The distribution service publishes per
// architecture and package format a JSON document listing client packages;
// "update" reports what it offers and with "latest" downloads the newest
// package, checks its signature, name and version, and hands the process
// over to the package tool through sudo. "health" runs the same check
// quietly and gives advice.
#include "update.h"

#include "clientconfig.h"
#include "dadara/handle.h"
#include "dadara/urls.h"
#include "dadara/web.h"
#include "encoding.h"
#include "jsonutil.h"
#include "process.h"
#include "sysutil.h"
#include "dadara/settings.h"
#include "dadara/tls.h"
#include "outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Packs a version into one number so that versions compare as plain integers: 5.12.3 becomes
// 5012003. The order is that of the versions while minor and patch stay below 1000.
// NormalizeVersionUpdatePkg uses the same formula, and the two must change together.
constexpr int64_t kOwnVersion =
    int64_t{kClientVersionMajor} * 1000000 + int64_t{kClientVersionMinor} * 1000 + kClientVersionPatch;

// --- metadata ---------------------------------------------------------------

char *TokenText(const char *json, const jsmntok_t &token)
{
    size_t n = JsmnTokenLength(token);
    // The raw token length plus a terminator is enough room, since a JSON escape is longer than
    // what it stands for. The buffer comes from malloc because FreePackage releases the texts with
    // free().
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out)
        return nullptr;
    if (JsonUnescapeA(json + token.start, n, out) < 0) {
        free(out);
        return nullptr;
    }
    return out;
}

// A version element as a decimal integer: optional sign, digits up to the
// first other character, held within 32 bits.
int32_t TokenInteger(const char *json, const jsmntok_t &token)
{
    const char *p = json + token.start;
    const char *end = json + token.end;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    // The sum is held in 64 bits and cut back to 2147483648 after each digit, so a long digit
    // string cannot overflow it. That value is one above INT32_MAX so that "-2147483648" still
    // comes out exactly; "9999999999" ends as 2147483647, "12rc1" as 12, and text without a
    // leading digit as 0.
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX)
            value = int64_t{INT32_MAX} + 1;
    }
    if (negative)
        value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// True for a value that takes exactly one token. The readers below step over such a key and value
// with i += 2, which would land inside an array or object.
bool SingleValue(const jsmntok_t &token)
{
    return token.type == JSMN_STRING || token.type == JSMN_PRIMITIVE;
}

// Reads the package object at tokens[i]; the index after it, or -1 when a
// token does not fit (the package is then dropped and reading ends).
int ReadPackage(const char *json, const jsmntok_t *tokens, int count, int i, UpdatePackage &package)
{
    // For an object, jsmn's size is the number of keys, not of tokens, so the loop counts pairs
    // while i moves by as many tokens as each value takes.
    const int pairs = tokens[i].size;
    ++i;
    bool haveVersion = false;
    for (int pair = 0; pair < pairs; ++pair) {
        // Both the key and its value must lie within the count tokens parsed; the references below
        // are only taken after this check.
        if (i + 1 >= count || tokens[i].type != JSMN_STRING)
            return -1;
        const jsmntok_t &key = tokens[i];
        const jsmntok_t &value = tokens[i + 1];
        char **text = nullptr;
        if (JsmnTokenStringEqual(json, &key, "version")) {
            if (value.type != JSMN_ARRAY)
                return -1;
            int at = i + 2;
            // Elements that are absent stay 0, so [5, 2] reads as 5.2.0.
            int32_t parts[3] = {0, 0, 0};
            for (int e = 0; e < value.size; ++e) {
                if (at >= count)
                    return -1;
                // The first three elements must be single values; further ones may be of any type
                // and are stepped over whole, so [5, 2, 1, {"a": 1}] is still 5.2.1.
                if (e < 3) {
                    if (!SingleValue(tokens[at]))
                        return -1;
                    parts[e] = TokenInteger(json, tokens[at]);
                    ++at;
                } else {
                    at = JsmnSkipValue(tokens, count, at);
                }
            }
            // The first "version" of a package counts. A repeated one is still walked through,
            // because i has to arrive at the next key.
            if (!haveVersion) {
                package.major = parts[0];
                package.minor = parts[1];
                package.patch = parts[2];
                haveVersion = true;
            }
            i = at;
            continue;
        }
        if (JsmnTokenStringEqual(json, &key, "path"))
            text = &package.path;
        else if (JsmnTokenStringEqual(json, &key, "filename"))
            text = &package.filename;
        else if (JsmnTokenStringEqual(json, &key, "format"))
            text = &package.format;
        else if (JsmnTokenStringEqual(json, &key, "arch"))
            text = &package.arch;
        // A known text field must be a string. An unknown key is accepted as long as its value is
        // a single token; an array or object there drops the package.
        if (text) {
            if (value.type != JSMN_STRING)
                return -1;
            // As with the version, the first occurrence wins, and not assigning twice also keeps
            // the earlier allocation from being lost. This relies on the package's text pointers
            // starting out null.
            if (!*text) {
                *text = TokenText(json, value);
                if (!*text)
                    return -1;
            }
        } else if (!SingleValue(value)) {
            return -1;
        }
        i += 2;
    }
    return i;
}

// The texts come from malloc and the struct from new, hence the two ways of freeing. p->next is
// not followed, so a caller that still needs the rest of the list must take it first.
void FreePackage(UpdatePackage *p)
{
    if (!p)
        return;
    free(p->path);
    free(p->filename);
    free(p->format);
    free(p->arch);
    delete p;
}

// A missing text equals nothing, not even another missing one, so a package without an arch or
// format is filtered out in doUpdate. Letter case is ignored.
bool SameText(const char *a, const char *b)
{
    return a && b && strcasecmp(a, b) == 0;
}

// VerifyPackage compares this text character by character with the version inside the package, so
// its form must stay "major.minor.patch" without padding.
std::string VersionText(const UpdatePackage *p)
{
    return std::to_string(p->major) + "." + std::to_string(p->minor) + "." + std::to_string(p->patch);
}

// --- download ---------------------------------------------------------------

struct Download {
    // Borrowed from the AtomicFile in DownloadAndInstall, which opens and commits it; the callback
    // only writes to it.
    FILE *file = nullptr;
    int64_t written = 0;
    // -1 until the first piece arrives, and DownloadAndInstall skips its length check for a
    // negative total.
    int64_t total = -1;
    // Once set, nothing more is written or counted, so written keeps the number of bytes accepted
    // before the failure.
    bool writeFailed = false;
    // The bar is redrawn in place with carriage returns: only a terminal
    // shows that as one line.
    bool progress = false;
};

// Starts at a value that is neither -1 (length unknown) nor within 0 to 100, so the first piece of
// a download draws the line.
long lastPercent = 101;
time_t lastDraw = 0;

// --- checks before the hand-over ----------------------------------------------

// The value of a "Name: value" or "MARK=value" line of tool output.
std::string LineValue(const std::string &output, const std::string &prefix)
{
    // The prefix is compared only at the start of each line, so "Version: " is not found in the
    // middle of another line. The first match wins, and the result is empty when no line matches.
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        // A last line without a line feed counts too; at then moves past the end of the output and
        // the loop stops.
        if (end == std::string::npos)
            end = output.size();
        if (output.compare(at, prefix.size(), prefix) == 0)
            return output.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return std::string();
}

// A Debian version's upstream part: without epoch and revision.
std::string UpstreamVersion(std::string version)
{
    // The epoch ends at the first colon and the revision starts at the last dash, as an upstream
    // version may hold dashes itself: "1:5.2.0-1" gives "5.2.0" and "5.2-rc-1" gives "5.2-rc".
    size_t colon = version.find(':');
    if (colon != std::string::npos)
        version.erase(0, colon + 1);
    size_t dash = version.rfind('-');
    if (dash != std::string::npos)
        version.erase(dash);
    return version;
}

// What a checking tool printed, for a message: its lines kept as lines
// (each indented as the message's first), every other control character
// shown, the trailing line ends dropped.
std::string ToolOutput(const std::string &output)
{
    std::string shown;
    // Without the carriage returns, lines ending in CR LF end in a plain line feed, which the
    // trimming below can recognise.
    for (char c : output)
        if (c != '\r')
            shown += c;
    while (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    shown = CLIVisibleText(shown, CLI_VISIBLE_KEEP_LAYOUT);
    std::string indented;
    // The three spaces match the "\n   %s" of the callers' messages, which indents only the first
    // line. The trailing line feeds are already gone, otherwise the message would end in a line of
    // blanks.
    for (char c : shown) {
        indented += c;
        if (c == '\n')
            indented += "   ";
    }
    return indented;
}

// The signer's key as debsig-verify names it: the longest run of hex
// digits (a key id or fingerprint) in its output.
std::string DebsigKeyId(const std::string &output)
{
    std::string best, run;
    // Runs one position past the end so that a key standing last in the output is closed and
    // judged like the others.
    for (size_t i = 0; i <= output.size(); ++i) {
        if (i < output.size() && isxdigit(static_cast<unsigned char>(output[i]))) {
            run += output[i];
            continue;
        }
        // Sixteen digits at least, since short words such as "bad" or "deb" are hex digits as
        // well. A 40-digit fingerprint is preferred to a 16-digit key id, and of equally long runs
        // the first is kept.
        if (run.size() >= 16 && run.size() > best.size())
            best = run;
        run.clear();
    }
    return best;
}

// Why debsig-verify refused a deb, by its exit status, and what the user
// can do about it.
void ReportDebsigRefusal(int status, const std::string &output)
{
    const std::string said = ToolOutput(output);
    switch (status) {
    case 11:
    case 12: {
        // Searched in the raw output, not in the form prepared for display. An empty result
        // switches the texts below to "its signer" and the placeholder "<key id>".
        const std::string key = DebsigKeyId(output);
        const std::string signer = key.empty() ? std::string("its signer") : "the signer " + key;
        CLIError(0,
                 "The package's signature cannot be checked on this system: there is no debsig policy and keyring "
                 "%s for %s; it is not installed.\n   %s\n",
                 status == 11 ? "at all" : "that selects this package", signer.c_str(), said.c_str());
        CLIInfo(0,
                "To install packages of this signer, add its debsig policy under /etc/debsig/policies/%s/ and its "
                "keyring under /usr/share/debsig/keyrings/%s/ (from your administrator or the package's "
                "publisher), then run the update again; or save the package with '--out', check it yourself and "
                "install it with dpkg.\n",
                key.empty() ? "<key id>" : key.c_str(), key.empty() ? "<key id>" : key.c_str());
        return;
    }
    case 10:
        CLIError(0, "The package carries no signature that debsig-verify could check; it is not installed.\n   %s\n",
                 said.c_str());
        return;
    case 13:
        CLIError(0, "The package's signature does not match its signer's key; it is not installed.\n   %s\n",
                 said.c_str());
        return;
    case 127:
        CLIError(0, "The package's signature could not be verified: debsig-verify is not available; it is not "
                    "installed.\n");
        CLIInfo(0, "Install the debsig-verify package, or save the package with '--out' and install it yourself.\n");
        return;
    default:
        CLIError(0, "The package's signature could not be verified; it is not installed.\n   %s\n", said.c_str());
    }
}

// The package's signature against the keys the package tool trusts, then
// its name and version; an error message and false when it is refused.
bool VerifyPackage(const std::string &file, bool rpm, const UpdatePackage *package)
{
    // The signature is checked first and name and version are read only afterwards, so the
    // decision does not rest on fields of an unverified package. RunCmdOutput reuses output, so
    // each result must be evaluated before the next tool runs.
    std::string output;
    const std::string expected = VersionText(package);
    std::string name, version;
    if (rpm) {
        // Plain "rpm -K" accepts a package without any signature: the level
        // makes a missing or unknown signature a failure.
        int status = RunCmdOutput(3, {"rpmkeys", "--checksig", "--define", "_pkgverify_level signature", file},
                                  output);
        // An exit status of 0 is not enough: the output must be exactly this one line. A further
        // line, or a report that names digests without signatures, refuses the package.
        if (status != 0 || output != file + ": digests signatures OK\n") {
            CLIError(0, "The package's signature could not be verified; it is not installed.\n   %s\n",
                     ToolOutput(status == 127 ? std::string("rpmkeys is not available") : output).c_str());
            return false;
        }
        // The signature was checked just above, so this query skips it. Each field is printed
        // behind its own mark at the start of a line, which lets LineValue pick it out even when
        // rpm prints other lines too.
        status = RunCmdOutput(3,
                              {"rpm", "-qp", "--nosignature", "--qf",
                               "ORVALT-NAME=%{NAME}\\nORVALT-VERSION=%{VERSION}\\n", file},
                              output);
        if (status != 0) {
            CLIError(0, "The package cannot be read; it is not installed.\n");
            return false;
        }
        name = LineValue(output, "ORVALT-NAME=");
        version = LineValue(output, "ORVALT-VERSION=");
    } else {
        int status = RunCmdOutput(3, {"debsig-verify", "--quiet", file}, output);
        if (status != 0) {
            ReportDebsigRefusal(status, output);
            return false;
        }
        // Asking for two fields makes dpkg-deb print "Name: value" lines, which LineValue expects;
        // for a single field it prints the bare value.
        status = RunCmdOutput(3, {"dpkg-deb", "-f", file, "Package", "Version"}, output);
        if (status != 0) {
            CLIError(0, "The package cannot be read; it is not installed.\n");
            return false;
        }
        name = LineValue(output, "Package: ");
        version = UpstreamVersion(LineValue(output, "Version: "));
    }
    // A valid signature only says who made the package. This comparison ties it to the offer, so
    // that another package of the same signer, or another version, is refused. A field that was
    // not found is empty and fails here as well.
    if (name != kClientPackageName || version != expected) {
        CLIError(0, "The package is %s %s, not %s %s; it is not installed.\n", CLIVisibleText(name).c_str(),
                 CLIVisibleText(version).c_str(), kClientPackageName, expected.c_str());
        return false;
    }
    return true;
}

// Replaces the process with sudo running the package tool. Returns only
// when that fails.
int HandOver(const std::vector<std::string> &args)
{
    // The pointers refer to the strings in args, which outlives the call. execvp takes pointers to
    // non-const characters but does not change them, and it needs the closing null pointer.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The package tool meets the terminal as a shell leaves it.
    CLIAction(CLI_ACTION_RESET, 0);
    CLISetConsoleMode('B');
    // A successful exec discards whatever still sits in the stdio buffers, so pending messages
    // must go out now.
    fflush(stdout);
    fflush(stderr);
    CLIFlush();
    // An ignored signal stays ignored across exec, and the package tool would inherit that. It is
    // ignored again below for the case that execvp returns, which it does only on failure.
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    signal(SIGPIPE, SIG_IGN);
    return -1;
}

// Checks the target first, then the URL, downloads, and verifies before installing. Returns 0 when
// the package was saved, 1 when something was refused or failed, and -1 when the package tool
// could not be started; a successful hand-over does not return, because the process is replaced.
int DownloadAndInstall(const UpdatePackage *package, const char *serviceUrl)
{
    if (!package->filename)
        return 1;
    const char *out = CLIGetS("out");
    std::string directory = out ? out : "/tmp/";
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        CLIError(0, "Destination directory does not exist: %s.\n", CLIVisibleText(directory).c_str());
        return 1;
    }
    const std::string name = UpdatePkgFileName(package->filename);
    if (name.empty()) {
        CLIError(0, "The package's file name is not usable: %s.\n", CLIVisibleText(package->filename).c_str());
        return 1;
    }
    // Without "out" the package is installed when the package tool is one
    // this system has (rpm, deb); others are only saved. Only a package
    // that would be installed must not be older than this client.
    const char *format = nullptr;
    // Stays false when "out" is given, so a package that is only saved may be older than this
    // client.
    bool installable = false;
    if (!out) {
        if (!GetPkgFormat(&format)) {
            CLIError(0, "Unable to determine the appropriate package format.\n");
            return 1;
        }
        installable = strcasecmp(format, "rpm") == 0 || strcasecmp(format, "deb") == 0;
    }
    // The comparison is strict: a package of the same version passes and can be installed again.
    if (installable && NormalizeVersionUpdatePkg(package) < kOwnVersion) {
        CLIError(0, "Version %s is older than the installed version %d.%d.%d and is not installed.\n",
                 VersionText(package).c_str(), kClientVersionMajor, kClientVersionMinor, kClientVersionPatch);
        return 1;
    }
    // Trailing slashes go, so "/opt//" becomes "/opt"; a lone "/" is kept here and replaced by an
    // empty prefix below, which gives "/name" and not "//name".
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    const std::string destination = (directory == "/" ? "" : directory) + "/" + name;

    // The package's name comes from the server: it must not name a file
    // this run reads, which the download would replace.
    if (!OutputIsNotAnInput(destination.c_str(), {}))
        return 1;
    // A file the user keeps in the output directory is replaced only when
    // asked to; the temporary download of an installation is ours anyway.
    struct stat existing;
    // lstat does not follow a symbolic link, so a link whose target is gone also counts as an
    // existing file. Any answer but 'y' ends the run before anything is fetched.
    if (out && lstat(destination.c_str(), &existing) == 0 && !CLIGetB("force")) {
        CLIWarn(0, "The destination file '%s' already exists.\n", CLIVisibleText(destination).c_str());
        if (CLIAsk("Overwrite the destination file?", "yN") != 'y') {
            CLIError(0, "The package was not downloaded; use --force to replace the file.\n");
            return 1;
        }
    }

    std::unique_ptr<char, decltype(&free)> url(UpdatePkgUrl(package, serviceUrl), &free);
    if (!url) {
        CLIError(0, "Unable to allocate URL.\n");
        CLIError(0, "Download failed\n");
        return 1;
    }
    // The metadata names the package's URL: it follows the rule of the
    // server URLs, so that no one on the way can swap the package.
    if (!ServerUrlAllowed(url.get())) {
        CLIError(0, "The package URL %s is not an https URL; packages are downloaded over plain http only from "
                    "this machine.\n",
                 CLIVisibleText(url.get()).c_str());
        CLIError(0, "Download failed\n");
        return 1;
    }
    // Downloaded beside the destination and put in its place only whole: a
    // failed download leaves the file that was there.
    AtomicFile saved;
    FILE *file = saved.Open(destination) ? saved.Stream() : nullptr;
    if (!file) {
        CLIError(0, "Unable to open file: %s.\n", CLIVisibleText(destination).c_str());
        CLIError(0, "Download failed\n");
        return 1;
    }
    Download download;
    download.file = file;
    download.progress = isatty(STDOUT_FILENO) != 0;
    // UpdateDownloadCB receives the pieces through the pointer to download. As the messages below
    // show, the result is the HTTP status, 0 when the server closed without replying, or -1 for an
    // error that HandleErrorText describes.
    int status = DadAraWebRequestCallback(dadara, "GET", url.get(), nullptr, nullptr, 0, UpdateDownloadCB, &download);
    if (download.progress) {
        // Blanks out the progress line and returns to its start, so that the next message does not
        // mix with what is left of the bar.
        CLIOut(0, 0, -1, 1, "\r                                                                                \r");
        CLIFlush();
    }
    bool failed = status != 200 || download.writeFailed || ferror(file);
    // A connection that breaks off can still carry status 200: 1000 of 4000 announced bytes must
    // not pass as a whole package. Without an announced length there is nothing to compare.
    if (status == 200 && download.total >= 0 && download.written != download.total)
        failed = true;
    // Commit runs only after all checks have passed, since it puts the file in its place. Its own
    // failure is recorded as a write failure so that the branches below choose the matching
    // message.
    if (!failed && !saved.Commit()) {
        download.writeFailed = true;
        failed = true;
    }
    if (failed) {
        saved.Discard();
        // The server's answer is looked at before the local causes; the byte counts are reported
        // when neither the status nor writing explains the failure.
        if (status > 0 && status != 200)
            CLIError(0, "The server answered %d.\n", status);
        else if (status == 0)
            CLIError(0, "The server closed the connection without replying.\n");
        else if (status == -1)
            CLIError(0, "%s\n", HandleErrorText().c_str());
        else if (download.writeFailed)
            CLIError(0, "Unable to write %s.\n", CLIVisibleText(destination).c_str());
        else
            CLIError(0, "The download ended after %lld of %lld bytes.\n", static_cast<long long>(download.written),
                     static_cast<long long>(download.total));
        CLIError(0, "Download failed\n");
        return 1;
    }
    // The finished step on a line of its own, where no bar was shown.
    if (!download.progress)
        CLIInfo(0, "Downloaded %lld bytes.\n", static_cast<long long>(download.written));
    // With "out" the run ends here and the package stays as downloaded; the signature and version
    // checks belong to the installation below.
    if (out) {
        CLIInfo(0, "Package saved to %s\n", CLIVisibleText(destination).c_str());
        return 0;
    }
    // format is set at this point: without "out", a failed GetPkgFormat has already returned.
    const bool rpm = strcasecmp(format, "rpm") == 0;
    const bool deb = strcasecmp(format, "deb") == 0;
    if (!rpm && !deb)
        return DoInstallUnknown(destination.c_str());
    // The check works on the file at its final path, the same one the package tool is given, and a
    // refused package is deleted.
    if (!VerifyPackage(destination, rpm, package)) {
        unlink(destination.c_str());
        return 1;
    }
    // The version check above lets an equal version through, and rpm would decline to install what
    // is already installed without --force.
    if (rpm)
        return HandOver({"sudo", "rpm", "-Uvh", destination, "--force"});
    return HandOver({"sudo", "dpkg", "-i", destination});
}

// Step 1 of the update: the URLs from the command line, the library rebuilt,
// the servers trusted. 0 or -1.
int SetUrlsAndTrust()
{
    if (DoSetUrl() != 0)
        return -1;
    // The library is rebuilt between the two steps and once more after trusting, so that what
    // follows each change runs on a library set up after it.
    DadAraReinitialize(dadara);
    if (doTrust(nullptr, 0, 1) != 0)
        return -1;
    DadAraReinitialize(dadara);
    return 0;
}

}  // namespace

// --- public helpers -----------------------------------------------------------

void FreeUpdatePkgStruct(UpdatePackage **list)
{
    // Removes the first package only. The caller's pointer moves to the next package before the
    // first is freed, so it does not dangle.
    if (!list || !*list)
        return;
    UpdatePackage *first = *list;
    *list = first->next;
    FreePackage(first);
}

void FreeUpdatePkgList(UpdatePackage **list)
{
    // Each call moves *list on by one, so the list ends as null and freeing it again does nothing.
    // Given the address of a next field, this cuts off the rest of a list, as doUpdate does for
    // "latest".
    while (list && *list)
        FreeUpdatePkgStruct(list);
}

int64_t NormalizeVersionUpdatePkg(const UpdatePackage *package)
{
    if (!package)
        return 0;
    // The casts make the multiplication 64 bits wide: the largest element, 2147483647, times
    // 1000000 is about 2.1e15 and would not fit in 32 bits. A missing package counts as 0 above.
    return int64_t{package->major} * 1000000 + int64_t{package->minor} * 1000 + package->patch;
}

// Walks the flat token array with an index that moves past each value. Packages read before a part
// that does not fit are kept, and the rest is ignored. Null stands both for an unusable document
// and for one without packages; the caller owns the list.
UpdatePackage *ParseUpdateMetadata(const char *json, size_t length)
{
    if (!json)
        return nullptr;
    std::vector<jsmntok_t> tokens;
    int count = 0;
    // The room doubles from 100 to 200, 400 and so on. Each attempt starts with a fresh parser and
    // reads the document from its beginning.
    for (size_t room = 100;; room *= 2) {
        tokens.resize(room);
        jsmn_parser parser;
        jsmn_init(&parser);
        count = jsmn_parse(&parser, json, length, tokens.data(), static_cast<unsigned>(room));
        // A document never needs more tokens than it has bytes.
        if (count == JSMN_ERROR_NOMEM && room <= length)
            continue;
        break;
    }
    // jsmn reports errors as negative counts, so this covers malformed and empty input as well as
    // a document whose top level is not an object.
    if (count < 1 || tokens[0].type != JSMN_OBJECT)
        return nullptr;
    UpdatePackage *head = nullptr;
    // Points at the link to fill next, so packages are appended in document order.
    // SortUpdatePackages depends on that order for equal versions.
    UpdatePackage **tail = &head;
    int i = 1;
    for (int pair = 0; pair < tokens[0].size; ++pair) {
        if (i + 1 >= count || tokens[i].type != JSMN_STRING)
            break;
        const jsmntok_t &value = tokens[i + 1];
        // Other top-level keys are passed over while their value is a single token; an array or
        // object there ends the reading, since i += 2 would not get past it.
        if (!JsmnTokenStringEqual(json, &tokens[i], "packages")) {
            if (!SingleValue(value))
                break;
            i += 2;
            continue;
        }
        if (value.type != JSMN_ARRAY)
            break;
        // i is the key and i + 1 the array itself, so its first element is at i + 2.
        int at = i + 2;
        bool stop = false;
        for (int e = 0; e < value.size && !stop; ++e) {
            if (at >= count || tokens[at].type != JSMN_OBJECT) {
                stop = true;
                break;
            }
            auto *package = new (std::nothrow) UpdatePackage();
            if (!package) {
                stop = true;
                break;
            }
            // On -1 the package may already hold some texts, so it is freed as a whole and not
            // linked into the list.
            int next = ReadPackage(json, tokens.data(), count, at, *package);
            if (next < 0) {
                FreePackage(package);
                stop = true;
                break;
            }
            *tail = package;
            tail = &package->next;
            at = next;
        }
        // After an early stop at is not known to stand on the next key, so the outer loop must not
        // go on from it.
        if (stop)
            break;
        i = at;
    }
    return head;
}

void SortUpdatePackages(UpdatePackage **list)
{
    if (!list)
        return;
    // Only the links are rearranged; no package is copied or freed, so pointers to packages stay
    // valid.
    std::vector<UpdatePackage *> all;
    for (UpdatePackage *p = *list; p; p = p->next)
        all.push_back(p);
    // Of equal versions, the one later in the document comes first.
    std::reverse(all.begin(), all.end());
    // The stable sort keeps the reversed order among equals: 5.1.0, 5.2.0 (a), 5.2.0 (b) in the
    // document becomes 5.2.0 (b), 5.2.0 (a), 5.1.0.
    std::stable_sort(all.begin(), all.end(), [](const UpdatePackage *a, const UpdatePackage *b) {
        return NormalizeVersionUpdatePkg(a) > NormalizeVersionUpdatePkg(b);
    });
    UpdatePackage **tail = list;
    // Every old next link is overwritten, by the following round or, for the last package, by the
    // closing null; without that null the list could run in a circle.
    for (UpdatePackage *p : all) {
        *tail = p;
        tail = &p->next;
    }
    *tail = nullptr;
}

// The result is allocated with malloc in both branches and belongs to the caller, who releases it
// with free(). Null means that no URL could be made.
char *UpdatePkgUrl(const UpdatePackage *package, const char *serviceUrl)
{
    if (!package || !package->path)
        return nullptr;
    // A path that is a full URL is used as it stands, so it may lead to another host;
    // DownloadAndInstall checks it with ServerUrlAllowed before fetching.
    if (strstr(package->path, "://"))
        return strdup(package->path);
    if (!serviceUrl)
        return nullptr;
    char *encoded = nullptr;
    if (UrlEncode(package->path, &encoded) == 0 || !encoded)
        return nullptr;
    char *url = nullptr;
    // Nothing is put between the two parts, so serviceUrl must end in a slash. When asprintf
    // fails, the pointer's content is undefined, hence the reset to null.
    if (asprintf(&url, "%sclients/%s", serviceUrl, encoded) < 0)
        url = nullptr;
    free(encoded);
    return url;
}

std::string UpdatePkgFileName(const char *filename)
{
    if (!filename)
        return std::string();
    const char *slash = strrchr(filename, '/');
    // Only what follows the last slash is used, so the name cannot lead out of the chosen
    // directory: "a/../b.rpm" gives "b.rpm". A name ending in a slash, or made of dots alone, ends
    // up empty, which the caller refuses.
    std::string name = slash ? slash + 1 : filename;
    // No hidden file (such as the user's configuration in the home
    // directory), and so neither "." nor "..".
    name.erase(0, name.find_first_not_of('.'));
    // Leaves only printable ASCII. Bytes from 0x80 up are caught whether char is signed (negative,
    // so below 0x20) or unsigned (above 0x7e).
    for (char c : name)
        if (c < 0x20 || c > 0x7e)
            return std::string();
    return name;
}

void UpdateDownloadCB(void *data, int32_t status, const char * /*statusText*/, const char *piece, size_t length,
                      int64_t total)
{
    // An empty piece changes nothing, the total included, so a reply without a body leaves
    // Download in its initial state.
    if (length == 0 || !piece)
        return;
    auto *download = static_cast<Download *>(data);
    download->total = total;
    // The body of an error answer is not the package, so with any status but 200 nothing is
    // written or counted.
    if (status == 200 && !download->writeFailed) {
        if (fwrite(piece, 1, length, download->file) != length)
            download->writeFailed = true;
        else
            download->written += static_cast<int64_t>(length);
    }
    if (!download->progress)
        return;
    const time_t now = time(nullptr);
    // -1 stands for an unknown length, in which case only the spinner is drawn. With 1500000 of
    // 6000000 bytes written the value is 25.
    long percent = -1;
    if (total > 0)
        percent = static_cast<long>(download->written * 100 / total);
    // Pieces can arrive far faster than a terminal needs updates: the line is redrawn only when
    // the percentage or the second has changed. The second also moves the spinner, so a slow
    // download still shows life.
    if (percent == lastPercent && now == lastDraw)
        return;
    lastPercent = percent;
    lastDraw = now;
    const char spinner = "|/-\\"[now % 4];
    CLIAction(CLI_ACTION_ERASE_LINE, 0);
    CLIAction(CLI_ACTION_BOLD, 0);
    CLIOut(0, 0, -1, 1, "\rDOWNLOADING: ");
    CLIAction(CLI_ACTION_RESET, 0);
    if (total > 0) {
        std::string bar = "[";
        // Fifty cells of two percent each, compared with the odd numbers 1 to 99: at 25 percent
        // the cells 1, 3 and so on to 25 are filled, 13 in all, and at 100 all fifty.
        for (int k = 1; k < 100; k += 2)
            bar += percent >= k ? '#' : '.';
        CLIOutF(0, 0, -1, 1, "%s] %ld%% %c", bar.c_str(), percent, spinner);
    } else {
        CLIOutF(0, 0, -1, 1, "%c", spinner);
    }
    // The line ends without a line feed, so it has to be pushed out explicitly.
    CLIFlush();
}

int GetPkgFormat(const char **format)
{
    // The user's type is taken as given and may name a format other than rpm and deb; such a
    // package is saved but not installed. *format points to the option's text or to a literal, so
    // callers must not free it, and it is left untouched when the result is 0.
    if (const char *type = CLIGetS("type")) {
        *format = type;
        return 1;
    }
    // Keeps the two probes quiet whatever the verbosity; the old value must be restored before
    // returning, as verbose is shared by the whole program.
    const int saved = verbose;
    verbose = 0;
    int found = 0;
    // apt is looked for first, so a system that has both tools counts as deb.
    if (RunCmdArgs(RUNCMD_DISCARD, 1, {"which", "apt"}) == 0) {
        *format = "deb";
        found = 1;
    } else if (RunCmdArgs(RUNCMD_DISCARD, 1, {"which", "rpm"}) == 0) {
        *format = "rpm";
        found = 1;
    }
    verbose = saved;
    return found;
}

// The result is 0 although an error text is printed: the download itself succeeded and the package
// stays at path.
int DoInstallUnknown(const char *path)
{
    CLIInfo(0, "Package saved to %s\n", CLIVisibleText(path).c_str());
    CLIError(0, "Installation of this package is not supported on this platform. Installation can not be "
                "performed automatically.\n");
    return 0;
}

// With handOver the filtered list goes to the caller, who frees it, and nothing is reported or
// installed; without it the offers are printed and, with "latest", the newest is installed. 0
// means the check went through, 1 or -1 that it or the installation failed.
int doUpdate(UpdatePackage **handOver)
{
    // Cleared before anything can fail, so the caller may free the list after any early return.
    if (handOver)
        *handOver = nullptr;
    if (CLIGetS("updateurl") && SetUrlsAndTrust() != 0)
        return -1;
    bool urlsSet = false;
    const char *arch = nullptr;
    const char *format = nullptr;
    // Runs at most twice: the second round comes after the URLs have been asked for, and urlsSet
    // then turns another failure into an error.
    for (;;) {
        arch = CLIGetS("architecture");
        if (!arch && !GetArch(&arch))
            arch = nullptr;
        if (!arch || !*arch) {
            CLIError(0, "Unable to determine current architecture.\n");
            return 1;
        }
        if (!GetPkgFormat(&format)) {
            CLIError(0, "Unable to determine the appropriate package format.\n");
            return 1;
        }
        if (DadAraLoadConfiguration(dadara))
            break;
        // Taken before the URL is asked for, which loads (and reports) again.
        const std::string errors = HandleErrorText();
        // Asking for the URLs once is enough: a second round would ask again
        // for ever.
        if (DadAraGetUrl(dadara, DadAraUrlTypeDistribution) || urlsSet) {
            CLIError(0, "Configuration cannot be read.\n   %s\n", errors.c_str());
            return 1;
        }
        if (SetUrlsAndTrust() != 0)
            return -1;
        urlsSet = true;
    }

    const char *service = DadAraGetUrl(dadara, DadAraUrlTypeDistribution);
    if (!service) {
        CLIError(0, "No update URL configured.\n");
        return 1;
    }
    char *metadataUrl = nullptr;
    if (asprintf(&metadataUrl, "%sclients/updates-%s-%s.json", service, arch, format) < 0) {
        CLIError(0, "Unable to allocate URL.\n");
        return 1;
    }
    // Frees the URL on every return below.
    std::unique_ptr<char, decltype(&free)> metadataHolder(metadataUrl, &free);
    CLIInfo(1, "Metadata URL: %s\n", CLIVisibleText(metadataUrl).c_str());

    char *statusText = nullptr;
    char *body = nullptr;
    size_t bodyLength = 0;
    int status;
    {
        // The inner block ends Busy as soon as the request is done, before any message below is
        // printed.
        Busy busy;
        busy.Start("Checking for updates");
        status = DadAraWebRequest(dadara, "GET", metadataUrl, nullptr, nullptr, 0, &statusText, &body, &bodyLength);
    }
    DadAraFreeResult(statusText);
    if (status != 200) {
        DadAraFreeResult(body);
        // An answer from 400 to 499 is taken as the service having nothing for this platform and
        // gets no error text; other failures do. Both end with -1.
        if (status < 400 || status > 499)
            CLIError(0, "%s\n", HandleErrorText().c_str());
        CLIInfo(0, "No updates are available for this platform.\n");
        return -1;
    }
    UpdatePackage *all = ParseUpdateMetadata(body, bodyLength);
    DadAraFreeResult(body);
    SortUpdatePackages(&all);

    UpdatePackage *kept = nullptr;
    UpdatePackage **tail = &kept;
    // Each package is unlinked before it is either appended to kept or freed, so no link into the
    // old list remains. Appending at the end keeps the newest first, which the code below relies
    // on when it looks only at the head.
    while (all) {
        UpdatePackage *p = all;
        all = p->next;
        p->next = nullptr;
        if (SameText(p->arch, arch) && SameText(p->format, format)) {
            // The installed version itself counts as not newer.
            p->notNewer = NormalizeVersionUpdatePkg(p) <= kOwnVersion ? 1 : 0;
            *tail = p;
            tail = &p->next;
        } else {
            FreePackage(p);
        }
    }
    if (CLIGetB("latest") && kept) {
        // The first kept package is the newest, and of equal versions the
        // one the document lists last.
        FreeUpdatePkgList(&kept->next);
    }
    if (handOver) {
        *handOver = kept;
        return 0;
    }
    if (!kept) {
        CLIInfo(0, "No updates are available.\n");
        return 0;
    }
    // More than one kept package gives the plural even when some are not newer; with "latest" the
    // list has been cut to one.
    if (kept->next)
        CLIInfo(0, "Updates for the Orvalt Larkspire Client are available.\n");
    else if (kept->notNewer)
        CLIInfo(0, "The Orvalt Larkspire Client is up to date.\n");
    else
        CLIInfo(0, "An update for the Orvalt Larkspire Client is available.\n");
    CLIInfo(0, "    Installed version:  %d.%d.%d\n", kClientVersionMajor, kClientVersionMinor, kClientVersionPatch);
    for (UpdatePackage *p = kept; p; p = p->next) {
        // Versions that are not newer are listed only with more verbosity.
        if (p->notNewer && verbose < 1)
            continue;
        CLIInfo(0, "    Available version:  %d.%d.%d", p->major, p->minor, p->patch);
        if (verbose >= 1) {
            std::unique_ptr<char, decltype(&free)> url(UpdatePkgUrl(p, service), &free);
            CLIOutF(1, 0, -1, 1, "   %s", url ? CLIVisibleText(url.get()).c_str() : "");
        }
        CLIOut(0, 0, -1, 1, "\n");
    }
    int result = 0;
    if (!CLIGetB("latest")) {
        if (!kept->notNewer)
            // update takes no version to install: the latest is the one it can.
            CLIInfo(0, "Specify '--latest' to install the latest update (%d.%d.%d)\n", kept->major, kept->minor,
                    kept->patch);
    } else {
        // When the hand-over succeeds the process is replaced here, and the lines below do not
        // run.
        result = DownloadAndInstall(kept, service);
    }
    FreeUpdatePkgList(&kept);
    return result;
}

int DoUpdate()
{
    return doUpdate(nullptr);
}

int HealthCheckUpdate()
{
    CLIOut(0, 0, 0, -1, "Checking for client updates\n");
    UpdatePackage *list = nullptr;
    int status = doUpdate(&list);
    if (status != 0) {
        // After a failure doUpdate has left the list null, so this frees nothing then.
        FreeUpdatePkgList(&list);
        CLIError(0, "Unable to check for updates\n");
        CLIOut(0, 0, 0, -1, "  - ADVICE:\n");
        CLIOut(0, 0, 0, -1, "    - Verify that a valid grant exists by running:\n");
        CLIOutF(0, 0, 0, -1, "          %s grant --check\n", CLIVisibleText(programName).c_str());
        return status;
    }
    if (!list) {
        CLISuccess(0, "Client is up-to-date.\n");
        return 0;
    }
    // The list is sorted newest first, so when its head is not newer, no other package in it is.
    if (list->notNewer) {
        CLISuccess(0, "- Client is up-to-date.\n");
    } else {
        if (list->next) {
            CLIInfo(0, "Updates for the Orvalt Larkspire Client are available.\n");
            CLIInfo(0, "Client updates available\n");
        } else {
            CLIInfo(0, "An update for the Orvalt Larkspire Client is available.\n");
            CLIInfo(0, "Client update available\n");
        }
        CLIOutF(0, 0, 0, -1, "      Available update according to your Sigmount Protect server is %d.%d.%d\n",
                list->major, list->minor, list->patch);
        for (UpdatePackage *p = list; p; p = p->next) {
            if (p->notNewer && verbose < 1)
                continue;
            CLIOutF(0, 0, 0, -1, "      Available update %d.%d.%d\n", p->major, p->minor, p->patch);
        }
        CLIOut(0, 0, 0, -1, "  - ADVICE:\n");
        CLIOutF(0, 0, 0, -1, "    - You are currently running client version %d.%d.%d. Get the latest\n",
                kClientVersionMajor, kClientVersionMinor, kClientVersionPatch);
        CLIOut(0, 0, 0, -1, "      version by running:\n");
        CLIOutF(0, 0, 0, -1, "          %s update --latest\n", CLIVisibleText(programName).c_str());
    }
    FreeUpdatePkgList(&list);
    return 0;
}

// The outcome of the check is only printed; the command itself returns 0 in either case.
int DoHealth()
{
    HealthCheckUpdate();
    return 0;
}
