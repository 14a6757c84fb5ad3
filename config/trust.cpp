// The trust command: edits the private trust stores of the client library
// (PEM bundles of certificates). It removes certificates whose subject
// matches a text, adds the certificates a server presents (and those of a
// file) after showing them and asking, says whether a server is trusted and
// lists the stores. The URL and update commands run the same flow for their
// servers. Store files are only ever replaced whole (see truststore.h).
#include "clientconfig.h"
#include "truststore.h"

#include "dadara/handle.h"
#include "dadara/rest.h"
#include "dadara/tls.h"
#include "dadara/urls.h"
#include "mbedtls_compat.h"
#include "x509chain.h"

#include <mbedtls/x509_crt.h>

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What the trust command was asked to do besides adding; other commands
// that run the flow ask for nothing of it.
struct TrustRequest {
    const char *filename = nullptr;
    const char *remove = nullptr;  // the delete text
    bool check = false;
    bool show = false;
    bool force = false;  // the trust command's own: add and remove without asking
    bool ownCommand = false;
};

// One certificate of a store, a file or a server, with the marks of this run.
struct TrustCert {
    std::unique_ptr<X509Chain> chain;  // holds just this certificate
    bool marked = false;  // matched for removal
    bool shown = false;   // printed in full; only such certificates are added
    const mbedtls_x509_crt *crt() const { return chain->get(); }
    std::string der() const { return std::string(reinterpret_cast<const char *>(crt()->raw.p), crt()->raw.len); }
};
using CertList = std::vector<TrustCert>;

int AddDer(CertList &list, const unsigned char *der, size_t length)
{
    TrustCert cert;
    cert.chain = std::make_unique<X509Chain>();
    int rc = mbedtls_x509_crt_parse_der(cert.chain->get(), der, length);
    if (rc == 0)
        list.push_back(std::move(cert));
    return rc;
}

void AddChain(CertList &list, mbedtls_x509_crt *chain)
{
    for (const mbedtls_x509_crt *c = chain; c && c->version != 0; c = c->next)
        AddDer(list, c->raw.p, c->raw.len);
}

const char *Plural(size_t count)
{
    return count > 1 ? "s" : "";
}

int Count(size_t count)
{
    return count > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(count);
}

bool OnlyBlanks(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

enum class Loaded { Ok, Missing, Empty, Failed };

// Reads the certificates of a store or a file: PEM blocks (white space
// around them does not matter) or DER certificates one after another (a
// DER file is taken as it is: its last byte may look like white space).
// A store keeps blocks that do not parse (the library skips them too) with
// a warning; a file to import must parse whole. Failed after a message.
Loaded LoadCertificates(const std::string &path, CertList &certs, bool isStore)
{
    std::string bytes;
    int error = 0;
    switch (ReadStoreFile(path, &bytes, &error)) {
    case StoreRead::Missing:
        if (isStore)
            return Loaded::Missing;
        [[fallthrough]];
    case StoreRead::Failed:
        if (error == EFBIG)
            ReportFileTooLarge(path.c_str(), kTrustStoreMaxBytes);
        else
            CLIError(0, "Could not read file: %s. [%d]\n", path.c_str(), error);
        return Loaded::Failed;
    case StoreRead::Ok:
        break;
    }
    if (OnlyBlanks(bytes))
        return Loaded::Empty;
    std::vector<PemCertificate> blocks = FindPemCertificates(bytes);
    if (!blocks.empty()) {
        size_t unreadable = 0;
        int rc = 0;
        for (const PemCertificate &b : blocks) {
            int r = b.der.empty() ? MBEDTLS_ERR_X509_INVALID_FORMAT
                                  : AddDer(certs, reinterpret_cast<const unsigned char *>(b.der.data()), b.der.size());
            if (r != 0) {
                ++unreadable;
                rc = r;
            }
        }
        if (unreadable && !isStore) {
            CLIError(0, "Failed to parse certificates: \"%s\". [%d]\n", path.c_str(), rc);
            return Loaded::Failed;
        }
        if (unreadable)
            CLIWarn(0, "%d certificate block%s of '%s' cannot be read and %s left as %s.\n", Count(unreadable),
                    Plural(unreadable), path.c_str(), unreadable > 1 ? "are" : "is", unreadable > 1 ? "they are" : "it is");
        return Loaded::Ok;
    }
    // Text without certificate blocks holds none; a DER certificate begins
    // with a SEQUENCE.
    if (isStore && static_cast<unsigned char>(bytes[0]) != 0x30)
        return Loaded::Empty;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t left = bytes.size();
    while (left > 0 && !OnlyBlanks(std::string_view(reinterpret_cast<const char *>(p), left))) {
        X509Chain one;
        int rc = mbedtls_x509_crt_parse_der(one.get(), p, left);
        if (rc != 0) {
            CLIError(0, "Failed to parse certificates: \"%s\". [%d]\n", path.c_str(), rc);
            return Loaded::Failed;
        }
        AddChain(certs, one.get());
        size_t used = one.get()->raw.len;
        p += used;
        left -= used;
    }
    return Loaded::Ok;
}

// Anyone who can change a store decides which servers this client trusts.
void WarnIfWritableByOthers(const std::string &path)
{
    static std::set<std::string> warned;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !(st.st_mode & (S_IWGRP | S_IWOTH)) || !warned.insert(path).second)
        return;
    CLIWarn(0, "The trust store '%s' can be changed by other users (mode %04o); whoever can change it decides "
               "which servers this client trusts.\n",
            path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

// Certificate text at margin 8, control characters made visible, wrapped
// at the console's width (at blanks where it has them).
void DetailLine(const char *label, std::string_view text)
{
    CLISetMargin(8);
    CLIOutF(0, 0, 0, -1, "%s%s\n", label, CLIVisibleText(text).c_str());
}

// Bytes written as hexadecimal pairs between colons (a fingerprint, a
// serial number) at margin 8 after their label, the lines broken after a
// colon: a cut inside a byte's digits would hide where the bytes part. On
// a terminal too narrow for a byte beside the label, the bytes start below.
void HexBytesLine(const char *label, const std::string &bytes)
{
    constexpr int kMargin = 8;
    const int width = ConsoleWidth();
    int room = width - kMargin - static_cast<int>(strlen(label));
    const bool below = room < 3;
    if (below) {
        DetailLine(label, "");
        room = width - kMargin;
    }
    std::string lines = below ? "" : label;
    size_t at = 0;
    do {
        // "AB:" takes three columns, and the colon stays with its byte.
        const size_t take = static_cast<size_t>(std::max(1, room / 3)) * 3;
        lines += CLIVisibleText(std::string_view(bytes).substr(at, take)) + "\n";
        at += take;
        room = width - kMargin;
    } while (at < bytes.size());
    CLISetMargin(kMargin);
    CLIOut(0, 0, -1, -1, lines.c_str());
}

std::string Fingerprint(const mbedtls_x509_crt *crt)
{
    unsigned char digest[32];
    if (compat::Sha256(crt->raw.p, crt->raw.len, digest) != 0)
        return "?";
    std::string out;
    char hex[4];
    for (unsigned char b : digest) {
        snprintf(hex, sizeof hex, out.empty() ? "%02X" : ":%02X", b);
        out += hex;
    }
    return out;
}

std::string TimeText(const mbedtls_x509_time &t)
{
    char text[32];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.mon, t.day, t.hour, t.min, t.sec);
    return text;
}

std::string Validity(const mbedtls_x509_crt *crt)
{
    std::string text = TimeText(crt->valid_from) + " to " + TimeText(crt->valid_to) + " UTC";
    if (mbedtls_x509_time_is_past(&crt->valid_to))
        text += " (expired)";
    else if (mbedtls_x509_time_is_future(&crt->valid_from))
        text += " (not yet valid)";
    return text;
}

// Prints the certificates whose mark equals marked, numbered among those
// printed: subject, issuer, serial, validity and SHA-256 fingerprint, or at
// -v Mbed TLS's whole description and the fingerprint. A certificate whose
// names cannot be rendered is skipped and stays unshown. False after a
// failure to describe one.
bool PrintCertificateChain(CertList &certs, bool marked)
{
    int number = 0;
    for (TrustCert &cert : certs) {
        if (cert.marked != marked)
            continue;
        const mbedtls_x509_crt *crt = cert.crt();
        CLISetMargin(4);
        CLIAction(CLI_ACTION_BOLD, 0);
        CLIOutF(0, 0, 0, -1, "Certificate %d:\n", ++number);
        CLIAction(CLI_ACTION_RESET, 0);
        if (verbose < 1) {
            char subject[1024], issuer[1024], serial[1024];
            int rc = DadAraUtilFormatX509Name(&crt->subject, subject, sizeof subject);
            if (rc >= 0)
                rc = DadAraUtilFormatX509Name(&crt->issuer, issuer, sizeof issuer);
            if (rc >= 0)
                rc = mbedtls_x509_serial_gets(serial, sizeof serial, &crt->serial);
            if (rc < 0) {
                CLISetMargin(8);
                CLIOutF(0, 0, 0, -1, "Skipping certificate; cannot translate name. [%d]\n", rc);
                continue;
            }
            DetailLine("Subject: ", subject);
            DetailLine("Issuer:  ", issuer);
            HexBytesLine("Serial:  ", serial);
            DetailLine("Valid:   ", Validity(crt));
            HexBytesLine("SHA-256: ", Fingerprint(crt));
            if (compat::CrtIsCa(crt)) {
                CLISetMargin(8);
                CLIOut(0, 0, 0, -1, "Certificate has CA constraint\n");
            }
        } else {
            std::string info;
            for (size_t size = 1024;; size += 1024) {
                if (size > 1024 * 1024) {
                    CLIError(0, "Failed to obtain certificate info. [%d]\n", MBEDTLS_ERR_X509_BUFFER_TOO_SMALL);
                    return false;
                }
                info.assign(size, '\0');
                int rc = mbedtls_x509_crt_info(info.data(), info.size(), "", crt);
                if (rc >= 0) {
                    info.resize(static_cast<size_t>(rc));
                    break;
                }
                if (rc != MBEDTLS_ERR_X509_BUFFER_TOO_SMALL) {
                    CLIError(0, "Failed to obtain certificate info. [%d]\n", rc);
                    return false;
                }
            }
            // Every line of it, each made safe on its own: a carriage
            // return in a name cannot move the cursor.
            size_t start = 0;
            while (start < info.size()) {
                size_t end = info.find('\n', start);
                if (end == std::string::npos)
                    end = info.size();
                DetailLine("", std::string_view(info).substr(start, end - start));
                start = end + 1;
            }
            HexBytesLine("SHA-256 fingerprint: ", Fingerprint(crt));
        }
        CLIOut(0, 0, 0, 0, "\n");
        cert.shown = true;
    }
    return true;
}

// The certificates a server presents: its CA and self-signed certificates
// (complete), or when it presents none of those the first certificate the
// verification reports (incomplete). A server that cannot be reached is
// contacted once. The first fetch's result: the HTTP status, or -1.
int getCertChain(const std::string &url, CertList &certs, int *trusted, bool *complete)
{
    X509Chain chain;
    char *body = nullptr;
    size_t length = 0;
    *trusted = 0;
    *complete = false;
    int rc = DadAraWebGetCertificateChain(dadara, url.c_str(), &body, &length, chain.get(), trusted);
    DadAraFreeResult(body);
    if (rc < 0)
        return rc;
    if (chain.count() > 0) {
        *complete = true;
        AddChain(certs, chain.get());
        return rc;
    }
    chain.reset();
    body = nullptr;
    rc = DadAraWebGetCertificate(dadara, url.c_str(), &body, &length, chain.get(), trusted);
    DadAraFreeResult(body);
    AddChain(certs, chain.get());
    return rc;
}

// A message made elsewhere; its own line break ends it.
void Message(int letter, std::string text)
{
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    CLIMsg(0, letter, "%s\n", text.c_str());
}

// A failure to obtain certificates: an error for a strict caller (-1), a
// warning for a lenient one (0).
int Unobtainable(int strict, const std::string &message)
{
    Message(strict ? 'E' : 'W', message);
    return strict ? -1 : 0;
}

std::vector<std::string> Ders(const CertList &certs, bool (*wanted)(const TrustCert &))
{
    std::vector<std::string> out;
    for (const TrustCert &c : certs)
        if (wanted(c))
            out.push_back(c.der());
    return out;
}

bool Confirmed(const std::string &question, const TrustRequest &request)
{
    if (CLIAsk(question.c_str(), "yN") == 'y')
        return true;
    if (!CLIIsInteractive())
        CLINotice(0, request.ownCommand ? "Nothing was changed: the question needs an interactive console (or "
                                          "--force).\n"
                                        : "Nothing was changed: the question needs an interactive console.\n");
    return false;
}

const char *StoreWord()
{
    return machine ? "machine" : "user";
}

int doTrustDelete(const std::string &store, const TrustRequest &request)
{
    if (!request.remove)
        return 0;
    const std::string text = request.remove;
    if (text.empty()) {
        CLIError(0, "The text of --delete must not be empty: it would match every certificate.\n");
        return -1;
    }
    CertList certs;
    Loaded loaded = LoadCertificates(store, certs, true);
    if (loaded == Loaded::Failed)
        return -1;
    size_t matches = 0;
    for (TrustCert &cert : certs) {
        char subject[1024];
        if (DadAraUtilFormatX509Name(&cert.crt()->subject, subject, sizeof subject) >= 0 &&
            strcasestr(subject, text.c_str())) {
            cert.marked = true;
            ++matches;
        }
    }
    if (matches == 0) {
        CLINotice(0, "No certificates containing '%s' found to delete.\n", text.c_str());
        return 0;
    }
    CLIOutF(0, 0, 0, -1, "Found %d matching certificate%s:\n", Count(matches), Plural(matches));
    if (!PrintCertificateChain(certs, true))
        return -1;
    if (!request.force) {
        std::string question = std::string("Remove ") + (matches > 1 ? "these certificates" : "this certificate") +
                               " from the " + StoreWord() + " store?";
        if (!Confirmed(question, request))
            return 0;
    }
    const std::vector<std::string> unwanted = Ders(certs, [](const TrustCert &c) { return c.marked; });
    size_t removed = 0;
    std::string message;
    if (!EditStoreFile(
            store,
            [&](const std::string &current, std::string *updated) {
                *updated = RemoveCertificatesFromText(current, unwanted, &removed);
                return true;
            },
            &message)) {
        Message('E', message);
        return -1;
    }
    if (removed == 0)
        CLIWarn(0, "The matching certificates are not PEM blocks of '%s'; nothing was removed.\n", store.c_str());
    return Count(removed);
}

int doTrustAdd(const char *url, int quiet, int strict, const std::string &store, const TrustRequest &request)
{
    if (store.empty()) {
        CLIError(0, "No store configured. Cannot add certificates.\n");
        return -1;
    }
    const std::string file = request.filename ? request.filename : "";
    CertList fromFile;
    if (request.filename && LoadCertificates(file, fromFile, false) == Loaded::Failed)
        return -1;
    CertList fromServer;
    const std::string server = url ? url : "";
    if (url) {
        const std::string busyText = "Requesting certificates from " + server + ".";
        Busy busy;
        busy.Start(busyText.c_str());
        int trusted = 0;
        bool complete = false;
        int rc = getCertChain(server, fromServer, &trusted, &complete);
        busy.Stop();
        if (rc < 0)
            return Unobtainable(strict,
                                "Failed to contact " + server + " and obtain certificates.\n   " + HandleErrorText());
        if (trusted) {
            if (!quiet || verbose >= 1)
                CLIInfo(0, "Server certificate is already trusted.\n");
            // A file given with it is still offered.
            if (fromFile.empty())
                return 0;
            fromServer.clear();
        } else if (fromServer.empty() && fromFile.empty()) {
            return Unobtainable(strict, request.filename
                                            ? "Server presented no certificates and \"" + file +
                                                  "\" did not contain certificates either.\n"
                                            : std::string("Server presented no certificates\n"));
        } else if (!complete && !fromServer.empty()) {
            if (DadAraWebGetChainValidation(dadara) && fromFile.empty()) {
                CLIError(0,
                         "The server did not present a complete certificate chain, and the issuer is unknown.\n\n"
                         "If the full certificate chain is available, then marking the chain as trusted will allow "
                         "successful verification. The chain can be marked as trusted by running the following "
                         "command:\n   %s trust -file:fullchain.pem\n\n"
                         "Alternatively, certificate chain verification can be disabled which is less secure but "
                         "will allow trusting the leaf certificate instead:\n"
                         "   %s option -name \"Chain Validation\" -value \"disabled\"\n\n",
                         programName.c_str(), programName.c_str());
                return -1;
            }
            if (DadAraWebGetChainValidation(dadara)) {
                // With chain validation the server's own certificate is of no
                // use in the store: the file's chain is what is offered.
                CLIWarn(0, "The server did not present a complete certificate chain; only the certificates of %s "
                           "are offered\n",
                        file.c_str());
                fromServer.clear();
            } else {
                CLIWarn(0, "The server did not present a complete certificate chain\n");
            }
        }
    }
    if (!fromServer.empty()) {
        if (request.filename)
            CLIOutF(0, 0, 0, -1, " Server presented %d certificate%s, %s contained %d certificate%s:\n",
                    Count(fromServer.size()), Plural(fromServer.size()), file.c_str(), Count(fromFile.size()),
                    Plural(fromFile.size()));
        else
            CLIOutF(0, 0, 0, -1, " Server presented %d certificate%s:\n", Count(fromServer.size()),
                    Plural(fromServer.size()));
    } else {
        if (fromFile.empty())
            return request.filename ? Unobtainable(strict, "No certificates to import in file: " + file + ".\n")
                                    : 0;
        CLIOutF(0, 0, 0, -1, " File %s contained %d certificate%s:\n", file.c_str(), Count(fromFile.size()),
                Plural(fromFile.size()));
    }
    const bool offeredByServer = !fromServer.empty();
    CertList offered = std::move(fromServer);
    for (TrustCert &c : fromFile)
        offered.push_back(std::move(c));
    if (!PrintCertificateChain(offered, false))
        return -1;
    const std::vector<std::string> wanted = Ders(offered, [](const TrustCert &c) { return c.shown; });
    if (wanted.empty()) {
        CLIWarn(0, "None of these certificates could be shown, so none is added.\n");
        return 0;
    }
    if (!request.force) {
        std::string question = std::string(" Add ") + (wanted.size() > 1 ? "these certificates" : "this certificate") +
                               " to the " + StoreWord() + " store";
        if (offeredByServer)
            question += " to trust " + server;
        question += "?";
        if (!Confirmed(question, request))
            return 0;
    }
    size_t added = 0;
    std::string message;
    if (!EditStoreFile(
            store,
            [&](const std::string &current, std::string *updated) {
                int rc = AddCertificatesToText(current, wanted, updated, &added);
                if (rc == kTrustStoreIncompleteBlock)
                    CLIError(0, "'%s' ends in an incomplete certificate block, which would hide what is added "
                                "behind it; remove or complete that block first.\n",
                             store.c_str());
                else if (rc != 0)
                    CLIError(0, "Writing certificate store failed. [1/%d]\n", rc);
                return rc == 0;
            },
            &message)) {
        if (!message.empty())
            Message('E', message);
        return -1;
    }
    if (added < wanted.size())
        CLIInfo(0, "%d of these certificates %s already in the %s store.\n", Count(wanted.size() - added),
                wanted.size() - added > 1 ? "were" : "was", StoreWord());
    return Count(added);
}

int doTrustCheck(const std::string &url, const TrustRequest &request)
{
    if (!request.check)
        return 0;
    if (url.empty()) {
        CLIError(0, "Unable to check trust; Please use the 'seturls' command to set the URLs of the Orvalt "
                    "Sigmount Protect server.\n");
        return -1;
    }
    // Only the verdict counts here: one fetch.
    X509Chain chain;
    char *body = nullptr;
    size_t length = 0;
    int trusted = 0;
    int rc = DadAraWebGetCertificateChain(dadara, url.c_str(), &body, &length, chain.get(), &trusted);
    DadAraFreeResult(body);
    if (rc < 0) {
        CLIError(0, "Failed to contact %s and obtain certificates.\n   %s\n", url.c_str(), HandleErrorText().c_str());
        return -1;
    }
    CLIInfo(0, trusted ? "Server %s is trusted.\n" : "Server %s is NOT trusted.\n", url.c_str());
    return rc;
}

int doTrustShow(const std::string &userStore, const std::string &machineStore, const TrustRequest &request)
{
    if (!request.show)
        return 0;
    int result = -1;
    const struct {
        const std::string &path;
        const char *none;
        const char *heading;
    } stores[] = {
        {machineStore, "No machine store configured.", "Machine"},
        {userStore, "No user store configured.", "User"},
    };
    for (const auto &s : stores) {
        if (s.path.empty()) {
            CLIInfo(0, "%s\n", s.none);
            continue;
        }
        WarnIfWritableByOthers(s.path);
        CLIOutF(0, 0, 0, -1, "%s store certificates (%s):\n", s.heading, s.path.c_str());
        CertList certs;
        LoadCertificates(s.path, certs, true);
        if (certs.empty()) {
            CLIOut(0, 0, 0, -1, "   Store is empty\n");
            result = 0;
        } else {
            result = PrintCertificateChain(certs, false) ? 0 : -1;
        }
        CLIOut(0, 0, 0, 0, "\n");
    }
    return result;
}

int TrustFlow(const char *url, int quiet, int strict, const TrustRequest &request)
{
    const char *userPath = nullptr;
    const char *machinePath = nullptr;
    if (!DadAraGetTrustStore(dadara, &userPath, &machinePath)) {
        CLIError(0, "Could not obtain trust store locations.\n   %s\n", HandleErrorText().c_str());
        return -1;
    }
    // Copies: the handle's texts are replaced when the transport is rebuilt.
    const std::string userStore = userPath ? userPath : "";
    const std::string machineStore = machinePath ? machinePath : "";
    std::string target = url ? url : "";
    for (const char *option : {"host", "hsmurl", "authurl", "updateurl"}) {
        if (!target.empty())
            break;
        if (const char *given = CLIGetS(option))
            target = given;
    }
    if (target.empty()) {
        if (const char *held = DadAraGetHsmUrl(dadara))
            target = held;
    }
    if (target.empty() && !request.filename && !request.remove && !request.check && !request.show) {
        CLIError(0, "One of the following options is required\n\n");
        CLIUsage();
        return -1;
    }
    const std::string &store = machine ? machineStore : userStore;
    if (store.empty()) {
        CLIError(0, machine ? "No machine store configured.\n" : "No user store configured.\n");
        return -1;
    }
    WarnIfWritableByOthers(store);
    const int removed = doTrustDelete(store, request);
    if (removed < 0)
        return removed;
    int added = 0;
    if (!request.remove && !request.check && !request.show) {
        added = doTrustAdd(target.empty() ? nullptr : target.c_str(), quiet, strict, store, request);
        if (added < 0)
            return added;
    }
    int rc = doTrustCheck(target, request);
    if (rc < 0)
        return rc;
    rc = doTrustShow(userStore, machineStore, request);
    if (rc < 0)
        return rc;
    if (added > 0 && removed > 0)
        CLISuccess(0, "Added %d and removed %d certificate.\n", added, removed);
    else if (removed > 0)
        CLISuccess(0, "Removed %d certificate%s.\n", removed, Plural(static_cast<size_t>(removed)));
    else if (added > 0)
        CLISuccess(0, "Added %d certificate%s.\n", added, Plural(static_cast<size_t>(added)));
    if (added > 0 || removed > 0)
        DadAraReinitialize(dadara);
    return 0;
}

}  // namespace

int DoTrust()
{
    TrustRequest request;
    request.filename = CLIGetS("filename");
    request.remove = CLIGetS("delete");
    request.check = CLIGetB("check") != 0;
    request.show = CLIGetB("show") != 0;
    request.force = CLIGetB("force") != 0;
    request.ownCommand = true;
    return TrustFlow(nullptr, 0, 1, request);
}

int doTrust(const char *url, int quiet, int strict)
{
    // A plain-http server on this machine presents no certificate: there is
    // nothing to trust. Any other plain-http URL goes on to the usual failure.
    if (url && strncasecmp(url, "http://", 7) == 0 && UrlIsLoopback(url, dadara)) {
        if (!quiet || verbose >= 1)
            CLIInfo(0, "%s uses plain http on this machine: no certificate to trust.\n", url);
        return 0;
    }
    // Run for another command: its options (getgrant's --force included)
    // mean nothing here, so every certificate is confirmed by the user.
    return TrustFlow(url, quiet, strict, TrustRequest{});
}
