// The export commands: getcertificate writes a certificate and, on request,
// its chain; getpublickey writes a public key. Both choose the object by its
// label and the output file by prompt when either is missing.
#include "dadara/cache.h"
#include "clientconfig.h"
#include "derpem.h"
#include "fileio.h"
#include "lookup.h"
#include "outfile.h"
#include "sysutil.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *kRetry = "Retry?";

// Prompt mode: some of what the command needs was not given, so the user
// is asked for everything (on an interactive console) and may retry.
int PromptMode()
{
    return !CLIGetS("label") || !CLIGetS("filename");
}

bool FormatIsDer()
{
    const char *format = CLIGetS("format");
    return format && strcasecmp(format, "der") == 0;
}


// The object to export and the file to write, asked for again on request:
// 0 with both, -1 when the command ends (after the usage outside prompt
// mode). An existing file is kept unless "force" is given or the user agrees
// to overwrite it (prompt mode, and only a file that may be written).
int ChooseObjectAndFile(int promptMode, int objectClass, const char *kind, const char *labelPrompt,
                        const char *filePrompt, const char *required, HsmObject **object, const char **path)
{
    const int force = CLIGetB("force");
    for (;;) {
        *object = CLIPromptLabel("label", promptMode, labelPrompt, objectClass, nullptr, kind);
        *path = CLIPromptFile("filename", promptMode, filePrompt, 1, 0, 0);
        if (*path && !**path)
            *path = nullptr;
        KeepStandardOutputForData(*path);
        // A file the run reads is never replaced, force or not.
        if (*path && !OutputIsNotAnInput(*path, {}))
            *path = nullptr;
        if (*path && !force && !IsStandardOutput(*path)) {
            int writable = 0;
            if (_uFileExists(*path, -1, nullptr, &writable, nullptr)) {
                CLIWarn(0, "The destination file '%s' already exists.\n", CLIVisibleText(*path).c_str());
                if (!promptMode || !writable || CLIAsk("Overwrite the destination file?", "yN") != 'y')
                    *path = nullptr;
            }
        }
        if (*object && *path)
            return 0;
        // A label given that found nothing has been reported by the lookup.
        const char *label = CLIGetS("label");
        if (*object || !label || !*label || !*path)
            CLIError(0, "%s", required);
        if (!promptMode) {
            CLIUsage();
            return -1;
        }
        if (CLIAsk(kRetry, "yN") != 'y')
            return -1;
    }
}

int WriteCertificate(const HsmObject *certificate, FILE *file, bool der)
{
    return der ? writeHsmObjectCertDER(certificate, file) : writeHsmObjectCertPEM(certificate, file);
}

int CertificateWriteFailed(bool der)
{
    CLIError(0, "Failed to write certificate. [%d]\n", errno);
    return der ? -686 : -1002;
}

int WriteCertificateFile(const HsmObject *certificate, const char *path, bool der)
{
    OutputFile out;
    if (!out.Open(path)) {
        CLIError(0, "Could not open '%s' for writing. [1]\n", CLIVisibleText(path).c_str());
        return -232;
    }
    int rc = WriteCertificate(certificate, out.file(), der);
    if (rc != 0)
        return rc;
    if (!out.Commit())
        return CertificateWriteFailed(der);
    CLISuccess(0, "End-entity certificate saved to '%s'.\n", CLIVisibleText(path).c_str());
    return 0;
}

bool SelfIssued(const HsmObject *certificate)
{
    const HsmCertificatePart &c = certificate->Certificate;
    return c.Subject && c.Issuer && c.SubjectLength > 0 && c.SubjectLength == c.IssuerLength &&
           memcmp(c.Subject, c.Issuer, c.SubjectLength) == 0;
}

// Where a split chain file name takes the file number: at the last "." of
// its last path component, else at its end.
size_t ExtensionPosition(const std::string &name)
{
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return name.size();
    return dot;
}

// True when both paths are the same text or lead to the same existing
// path once symbolic links are resolved: where a replacement lands.
bool SameTarget(const char *a, const char *b)
{
    if (strcmp(a, b) == 0)
        return true;
    char *ra = realpath(a, nullptr), *rb = realpath(b, nullptr);
    const bool same = ra && rb && strcmp(ra, rb) == 0;
    FreeSystemBlock(ra);
    FreeSystemBlock(rb);
    return same;
}

// The name of the split chain file number n.
std::string SplitFileName(const std::string &chainFile, size_t extension, size_t n)
{
    return chainFile.substr(0, extension) + "." + std::to_string(n) + chainFile.substr(extension);
}

bool ReportSplitClash(const char *path)
{
    CLIError(0, "The certificate file '%s' would be replaced by one of the split chain files; choose another "
                "file.\n",
             CLIVisibleText(path).c_str());
    return false;
}

// Split chain files are numbered from 1 on, as many as the server sends;
// one of them must not be the certificate file, which it would replace.
// Checked before the chain is known: by the name in the chain file's
// directory (however either is spelt), and against the split files that
// exist now. False after the message.
bool CertificateFileIsNoSplitFile(const char *path, const char *chainFile)
try {
    const std::string chain = chainFile;
    const size_t extension = ExtensionPosition(chain);
    const std::string stem = BaseOf(chain.substr(0, extension)) + ".", tail = chain.substr(extension);
    const std::string name = BaseOf(path);
    bool clash = false;
    if (name.size() > stem.size() + tail.size() && name.compare(0, stem.size(), stem) == 0 &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
        SameDestination(DirectoryOf(path).c_str(), DirectoryOf(chain.substr(0, extension)).c_str())) {
        const std::string number = name.substr(stem.size(), name.size() - stem.size() - tail.size());
        clash = number[0] != '0' && number.find_first_not_of("0123456789") == std::string::npos;
    }
    // The same file under another name: only split files that exist now
    // can be it.
    constexpr size_t kMostSplitFilesLookedAt = 1000;
    for (size_t n = 1; !clash && n <= kMostSplitFilesLookedAt; ++n) {
        const std::string split = SplitFileName(chain, extension, n);
        if (access(split.c_str(), F_OK) != 0)
            break;
        clash = SameDestination(split.c_str(), path);
    }
    return clash ? ReportSplitClash(path) : true;
} catch (const std::bad_alloc &) {
    CLIError(0, "Could not allocate memory. [1]\n");
    return false;
}

// The chain of a certificate as the server sends it, in walk order.
struct Chain {
    ~Chain()
    {
        if (head)
            DadAraFreeObjectList(dadara, head);
    }
    HsmObject *head = nullptr;
    std::vector<const HsmObject *> walk;
};

// Fetches the chain; 0, or the code of the failure after its message.
int FetchChain(const HsmObject *certificate, bool rootFirst, Chain &chain)
{
    if (!DadAraApiGetCertificateChain(dadara, certificate, &chain.head)) {
        CLIError(0, "Could not retrieve chain.\n   %s\n", HandleErrorText().c_str());
        return -1;
    }
    try {
        // The list holds the reply in reverse: root first, the certificate
        // itself last. The default order is the reply's.
        for (const HsmObject *o = chain.head; o; o = o->Next)
            chain.walk.push_back(o);
        if (!rootFirst)
            std::reverse(chain.walk.begin(), chain.walk.end());
    } catch (const std::bad_alloc &) {
        CLIError(0, "Could not allocate memory. [1]\n");
        return -2;
    }
    return 0;
}

// The files the chain goes to, one per certificate with split, else the
// chain file alone; -2 when memory runs out.
int ChainFileNames(const char *chainFile, bool split, size_t count, std::vector<std::string> &names)
try {
    const std::string chain = chainFile;
    if (!split) {
        names.assign(1, chain);
        return 0;
    }
    const size_t extension = ExtensionPosition(chain);
    for (size_t n = 1; n <= count; ++n)
        names.push_back(SplitFileName(chain, extension, n));
    return 0;
} catch (const std::bad_alloc &) {
    CLIError(0, "Could not allocate memory. [1]\n");
    return -2;
}

// Before anything is written: no split file is the certificate file, a
// file the run reads, or another split file (through a link). False after
// the message.
bool SplitFilesAreApart(const std::vector<std::string> &names, const char *certificateFile)
{
    for (size_t i = 0; i < names.size(); ++i) {
        const char *name = names[i].c_str();
        if (!OutputIsNotAnInput(name, {}))
            return false;
        if (certificateFile && SameDestination(name, certificateFile))
            return ReportSplitClash(certificateFile);
        for (size_t j = 0; j < i; ++j) {
            if (SameDestination(name, names[j].c_str())) {
                CLIError(0, "The split chain files '%s' and '%s' are the same file; choose another chain file.\n",
                         CLIVisibleText(names[j]).c_str(), CLIVisibleText(names[i]).c_str());
                return false;
            }
        }
    }
    return true;
}

// The chain in one file or (split) one file per certificate, to the names
// of ChainFileNames: 0, or the code of the first failure.
int WriteChain(const Chain &chain, const std::vector<std::string> &names, const char *chainFile, bool der,
               bool split, bool rootFirst)
{
    const std::vector<const HsmObject *> &walk = chain.walk;
    if (walk.empty()) {
        CLIWarn(0, "The server sent no certificates for the chain; no chain file was written.\n");
        return 0;
    }
    const HsmObject *endEntity = rootFirst ? walk.back() : walk.front();
    OutputFile out;
    for (size_t i = 0; i < walk.size(); ++i) {
        const HsmObject *member = walk[i];
        const std::string &fileName = names[split ? i : 0];
        if ((split || i == 0) && !out.Open(fileName.c_str())) {
            CLIError(0, "Could not write to '%s'. [2]\n", CLIVisibleText(fileName).c_str());
            return -3;
        }
        int rc = WriteCertificate(member, out.file(), der);
        if (rc != 0)
            return rc;
        // PEM blocks are set apart by an empty line; DER files get nothing
        // that is not certificate.
        if (!der && i + 1 < walk.size() && fputc('\n', out.file()) == EOF)
            return CertificateWriteFailed(der);
        if (split) {
            if (!out.Commit())
                return CertificateWriteFailed(der);
            const char *kind = SelfIssued(member) ? "Root"
                               : member == endEntity ? "End-entity"
                                                     : "Intermediate";
            CLISuccess(0, "%s certificate saved to '%s'.", kind, CLIVisibleText(fileName).c_str());
        }
    }
    if (!split) {
        if (!out.Commit())
            return CertificateWriteFailed(der);
        CLISuccess(0, "Certificate chain saved to '%s'.", CLIVisibleText(chainFile).c_str());
    }
    return 0;
}

}  // namespace

int DoGetCertificate()
{
    const int promptMode = PromptMode();
    bool der = FormatIsDer();
    const char *chainFile = CLIGetS("chainfile");
    if (chainFile && !*chainFile)
        chainFile = nullptr;
    bool split = CLIGetB("split") != 0;
    if (split && !chainFile) {
        CLIInfo(0, "No chain file specified. Ignoring -split option.\n");
        split = false;
    }
    KeepStandardOutputForData(CLIGetS("filename"));
    KeepStandardOutputForData(chainFile);
    // Given files are checked before the server is asked anything.
    if (chainFile && !split && !OutputIsNotAnInput(chainFile, {}))
        return -1;
    const char *given = CLIGetS("filename");
    if (!promptMode && given && *given && split && !CertificateFileIsNoSplitFile(given, chainFile))
        return -1;
    HsmObject *certificate = nullptr;
    const char *path = nullptr;
    if (ChooseObjectAndFile(promptMode, HSM_CLASS_CERTIFICATE, "certificate", "Certificate label:       ",
                            "Certificate output file: ", "A certificate and a destination file path are required",
                            &certificate, &path) != 0)
        return -1;
    if (split && !CertificateFileIsNoSplitFile(path, chainFile))
        return -1;
    // The chain file may lead to the certificate file through a symbolic
    // link: it is then the same file, and the chain holds the certificate.
    // (Hard links part when either is replaced; each gets its own content.)
    const bool chainHoldsCertificate = chainFile && !split && SameTarget(chainFile, path);
    if (chainHoldsCertificate && der) {
        CLIInfo(0, "Certificate stored in same file as chain. Forcing PEM export.\n");
        der = false;
    }
    // The chain comes first, so that the names of all files are known, and
    // checked, before anything is written.
    Chain chain;
    std::vector<std::string> names;
    if (chainFile) {
        if (int rc = FetchChain(certificate, CLIGetB("rootfirst") != 0, chain))
            return rc;
        if (int rc = ChainFileNames(chainFile, split, chain.walk.size(), names))
            return rc;
        if (split && !SplitFilesAreApart(names, path))
            return -1;
    }
    if (!chainHoldsCertificate) {
        int rc = WriteCertificateFile(certificate, path, der);
        if (rc != 0)
            return rc;
    }
    if (!chainFile)
        return 0;
    return WriteChain(chain, names, chainFile, der, split, CLIGetB("rootfirst") != 0);
}

int DoGetPublicKey()
{
    const int promptMode = PromptMode();
    KeepStandardOutputForData(CLIGetS("filename"));
    const bool der = FormatIsDer();
    HsmObject *key = nullptr;
    const char *path = nullptr;
    if (ChooseObjectAndFile(promptMode, HSM_CLASS_PUBLIC_KEY, "public key", "Public key label:       ",
                            "Public key output file: ", "A public key and a destination file path are required", &key,
                            &path) != 0)
        return -1;
    OutputFile out;
    if (!out.Open(path)) {
        CLIError(0, "Could not write to '%s'. [1]\n", CLIVisibleText(path).c_str());
        return -1;
    }
    int rc = der ? writeHsmObjectPubKeyDER(key, out.file()) : writeHsmObjectPubKeyPEM(key, out.file());
    if (rc != 0)
        return -1;
    if (!out.Commit()) {
        CLIError(0, "Failed to write public key. [%d]\n", errno);
        return -1;
    }
    CLISuccess(0, "Public key saved to '%s'.\n", CLIVisibleText(path).c_str());
    return 0;
}
