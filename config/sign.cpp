// sign and verify: a file's SHA-256 signed by the server with a private key
// chosen by label, and such a signature checked locally with the matching
// public key. ECDSA signatures are stored as DER; verify also takes r and s
// back to back.
#include "clientconfig.h"
#include "dadara/errors.h"
#include "dadara/hsmcrypto.h"
#include "dadara/pkcs11.h"
#include "dadara/result.h"
#include "dadara/verify.h"
#include "derpem.h"
#include "encoding.h"
#include "lookup.h"
#include "outfile.h"
#include "signing.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *kRetry = "Retry?";
constexpr size_t kHashLength = 32;
constexpr unsigned char kSequence = 0x30;


// After a choice that left something missing: true when the user asks to
// choose again (prompt mode only); outside prompt mode the usage follows.
bool ChooseAgain(const char *required, int promptMode)
{
    CLIError(0, "%s", required);
    if (!promptMode) {
        CLIUsage();
        return false;
    }
    return CLIAsk(kRetry, "yN") == 'y';
}

// The SHA-256 of the file, shown with -v; false after the message.
bool HashFile(const char *path, unsigned char hash[kHashLength])
{
    FILE *file = nullptr;
    if (_ufopen_s(&file, path, "rb") != 0) {
        CLIError(0, "Cannot find or open file '%s'.\n", CLIVisibleText(path).c_str());
        return false;
    }
    DadAraError *error = nullptr;
    unsigned char *digest = DadAraGetFPHash(file, &error);
    fclose(file);
    if (!digest) {
        CLIError(0, "Unable to create file hash. [%s]\n", CLIVisibleText(error ? error->message : nullptr).c_str());
        DadAraFreeError(error);
        return false;
    }
    memcpy(hash, digest, kHashLength);
    DadAraFreeResult(digest);
    char *hex = nullptr;
    if (Bin2Hex(hash, kHashLength, &hex)) {
        CLIInfo(1, "File hash is %s\n", hex);
        free(hex);
    }
    return true;
}

// The signature file, at most the size of the largest signature there is:
// anything longer cannot be one. Read to its end, as a file that grows
// while it is read is read no further than the limit.
bool ReadSignatureFile(const char *path, std::vector<unsigned char> &signature)
{
    FILE *file = nullptr;
    if (_ufopen_s(&file, path, "rb") != 0) {
        CLIError(0, "Cannot find or open file '%s'.\n", CLIVisibleText(path).c_str());
        return false;
    }
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || st.st_size < 0) {
        CLIError(0, "Unable to determine signature file size.\n");
        fclose(file);
        return false;
    }
    bool tooLarge = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > DADARA_MAX_SIGNATURE_FILE;
    if (!tooLarge) {
        try {
            signature.resize(DADARA_MAX_SIGNATURE_FILE + 1);
        } catch (const std::bad_alloc &) {
            CLIError(0, "Could not allocate signature buffer.\n");
            fclose(file);
            return false;
        }
        size_t got = 0;
        while (got < signature.size()) {
            size_t n = fread(signature.data() + got, 1, signature.size() - got, file);
            if (n == 0)
                break;
            got += n;
        }
        if (ferror(file)) {
            CLIError(0, "Failed to read signature. [%d]\n", errno);
            fclose(file);
            return false;
        }
        signature.resize(got);
        tooLarge = got > DADARA_MAX_SIGNATURE_FILE;
    }
    fclose(file);
    if (!tooLarge && signature.empty()) {
        CLIError(0, "The signature file '%s' is empty.\n", CLIVisibleText(path).c_str());
        return false;
    }
    if (tooLarge) {
        CLIError(0, "Signature file '%s' exceeds maximum allowed size %lu.\n", CLIVisibleText(path).c_str(),
                 static_cast<unsigned long>(DADARA_MAX_SIGNATURE_FILE));
        return false;
    }
    return true;
}

// An existing signature file: used (with a warning) unless, in prompt mode
// on an interactive console without force, the user declines to overwrite it
// or may not write it; then null. Standard output is no file to keep.
const char *CheckExistingOutput(const char *path, int promptMode, int force)
{
    int writable = 0;
    if (IsStandardOutput(path) || !_uFileExists(path, -1, nullptr, &writable, nullptr))
        return path;
    if (promptMode && CLIIsInteractive() && !force) {
        CLIWarn(0, "The output file '%s' already exists.\n", CLIVisibleText(path).c_str());
        if (!writable || CLIAsk("Overwrite the signature file?", "yN") != 'y')
            return nullptr;
        return path;
    }
    CLIWarn(0, "The output file '%s' already exists, and will be overwritten.\n", CLIVisibleText(path).c_str());
    return path;
}

// The server's signature, asked for again while the server asks to try
// later and the user agrees (Enter agrees). False after the message.
bool ServerSign(const SignMechanisms &m, const HsmObject *key, const unsigned char *data, uint64_t length,
                DadAraResultPtr<unsigned char> &signature, uint64_t *signatureLength)
{
    for (;;) {
        int ok;
        {
            Busy busy;
            busy.Start("Signing...");
            unsigned char *bytes = nullptr;
            ok = DadAraApiSign(dadara, m.mechanism, m.clientMechanism, key, data, length, nullptr, &bytes,
                               signatureLength);
            signature.reset(bytes);
        }
        if (ok)
            return true;
        DadAraError *later = nullptr;
        if (DadAraHasError(dadara, DADARA_ERR_TRY_LATER, &later)) {
            CLIWarn(0, "%s\n", CLIVisibleText(later->message).c_str());
            if (CLIAsk("Do you want to try again", "Yn") == 'y')
                continue;
            return false;
        }
        CLIError(0, "Failed to sign. [%s].", HandleErrorText("; ").c_str());
        return false;
    }
}

// A digest of the library, freed on every path.
struct MessageDigest {
    ~MessageDigest() { DadAraFreeMessageDigest(dadara, bytes); }
    unsigned char *bytes = nullptr;
    uint64_t length = 0;
};

}  // namespace

bool SignMechanismsFor(uint32_t keyType, SignMechanisms &out)
{
    switch (keyType) {
    case HSM_KEY_RSA:
        out = {DADARA_CKM_RSA_PKCS, DADARA_CKM_SHA256_RSA_PKCS, DADARA_CKM_SHA256_RSA_PKCS, true};
        return true;
    case HSM_KEY_EC:
        out = {DADARA_CKM_ECDSA, DADARA_CKM_ECDSA_SHA256, DADARA_CKM_ECDSA_SHA256, false};
        return true;
    case HSM_KEY_EDDSA:
        out = {DADARA_CKM_EDDSA, DADARA_CKM_EDDSA, DADARA_CKM_EDDSA, false};
        return true;
    case HSM_KEY_MLDSA:
        out = {DADARA_CKM_MLDSA, DADARA_CKM_SHA256_RSA_PKCS, DADARA_CKM_MLDSA, false};
        return true;
    case HSM_KEY_SPHINCS:
        out = {DADARA_CKM_SPHINCS, DADARA_CKM_SHA256_RSA_PKCS, DADARA_CKM_SPHINCS, false};
        return true;
    case HSM_KEY_FALCON:
        out = {DADARA_CKM_FALCON, DADARA_CKM_SHA256_RSA_PKCS, DADARA_CKM_FALCON, false};
        return true;
    default:
        return false;
    }
}

bool EcSignatureToDer(const unsigned char *signature, size_t length, std::vector<unsigned char> &der)
{
    if (!signature || length == 0 || length % 2 != 0)
        return false;
    const size_t half = length / 2;
    std::vector<unsigned char> content = DerUnsignedInteger(signature, half);
    const std::vector<unsigned char> s = DerUnsignedInteger(signature + half, half);
    content.insert(content.end(), s.begin(), s.end());
    der = DerTlv(kSequence, content);
    return true;
}

int DoSign()
{
    const int promptMode = !CLIGetS("label") || !CLIGetS("filename") || !CLIGetS("output");
    const int force = CLIGetB("force");
    const HsmObject *key = nullptr;
    const char *file = nullptr;
    const char *output = nullptr;
    // A signature to standard output keeps it for the signature alone.
    KeepStandardOutputForData(CLIGetS("output"));
    for (;;) {
        file = CLIPromptFile("filename", promptMode, "File to sign:            ", 1, 0, 1);
        output = CLIPromptFile("output", promptMode, "File to store signature: ", 1, 0, 0);
        if (output && !*output)
            output = nullptr;
        KeepStandardOutputForData(output);
        // Signing a file into itself would replace it by its signature, and
        // one into a file of the run would destroy that: refused before the
        // server is asked anything.
        if (output && !OutputIsNotAnInput(output, {file})) {
            if (promptMode && CLIAsk(kRetry, "yN") == 'y')
                continue;
            return -1;
        }
        key = CLIPromptLabel("label", promptMode, "Signing key label:       ", HSM_CLASS_PRIVATE_KEY, nullptr,
                             "signing key");
        if (file && !*file)
            file = nullptr;
        if (file && !ReadableRegularFile(file)) {
            ReportInaccessibleFile(file);
            file = nullptr;
        }
        if (output)
            output = CheckExistingOutput(output, promptMode, force);
        if (key && file && output)
            break;
        if (!ChooseAgain("A label, a file to sign and an output file are all required", promptMode))
            return -1;
    }

    unsigned char hash[kHashLength];
    if (!HashFile(file, hash))
        return -1;
    const uint32_t keyType = key->PrivateKey.KeyType;
    SignMechanisms m;
    if (!SignMechanismsFor(keyType, m)) {
        CLIError(0, "Unsupported key type. [%u]\n", keyType);
        return -1;
    }
    MessageDigest digest;
    const unsigned char *data = hash;
    uint64_t dataLength = kHashLength;
    if (m.digestInfo) {
        if (!DadAraCreateMessageDigest(dadara, DADARA_CKM_SHA256, hash, kHashLength, &digest.bytes,
                                       &digest.length)) {
            CLIError(0, "Failed to create message digest. [%s]\n", HandleErrorText("; ").c_str());
            return -1;
        }
        data = digest.bytes;
        dataLength = digest.length;
    }
    DadAraResultPtr<unsigned char> signature;
    uint64_t signatureLength = 0;
    if (!ServerSign(m, key, data, dataLength, signature, &signatureLength))
        return -1;

    const unsigned char *bytes = signature.get();
    size_t length = static_cast<size_t>(signatureLength);
    std::vector<unsigned char> der;
    if (keyType == HSM_KEY_EC) {
        try {
            if (!EcSignatureToDer(signature.get(), length, der)) {
                CLIError(0, "Failed to create signature. [The server's ECDSA signature has %zu bytes].", length);
                return -1;
            }
        } catch (const std::bad_alloc &) {
            CLIError(0, "Failed to create signature. [Could not allocate ASN.1 buffer].");
            return -1;
        }
        bytes = der.data();
        length = der.size();
    }
    // Written beside the target and put in place whole, only now that the
    // server has signed.
    OutputFile out;
    if (!out.Open(output)) {
        CLIError(0, "Could not open or create file '%s'. [%d]\n", CLIVisibleText(output).c_str(), errno);
        return -1;
    }
    if (fwrite(bytes, 1, length, out.file()) != length || !out.Commit()) {
        CLIError(0, "Failed to write signature to output. [%d]\n", errno);
        return -1;
    }
    CLISuccess(0, "Signed file '%s', signature written to '%s'.\n", CLIVisibleText(file).c_str(), CLIVisibleText(output).c_str());
    return 0;
}

int DoVerify()
{
    const int promptMode = !CLIGetS("label") || !CLIGetS("filename") || !CLIGetS("input");
    const HsmObject *key = nullptr;
    const char *file = nullptr;
    const char *input = nullptr;
    for (;;) {
        file = CLIPromptFile("filename", promptMode, "File to verify:          ", 1, 0, 1);
        input = CLIPromptFile("input", promptMode, "File with the signature: ", 1, 0, 1);
        key = CLIPromptLabel("label", promptMode, "Signing key label:       ", HSM_CLASS_PUBLIC_KEY, nullptr,
                             "public key");
        for (const char **path : {&file, &input}) {
            if (*path && !**path)
                *path = nullptr;
            if (*path && !ReadableRegularFile(*path)) {
                ReportInaccessibleFile(*path);
                *path = nullptr;
            }
        }
        if (key && file && input)
            break;
        if (!ChooseAgain("A label, a signed file and a signature file are all required", promptMode))
            return -1;
    }

    unsigned char hash[kHashLength];
    if (!HashFile(file, hash))
        return -1;
    std::vector<unsigned char> signature;
    if (!ReadSignatureFile(input, signature))
        return -1;
    const uint32_t keyType = key->PublicKey.KeyType;
    SignMechanisms m;
    if (!SignMechanismsFor(keyType, m)) {
        CLIError(0, "Unsupported key type. [%u]\n", keyType);
        return -1;
    }
    std::vector<unsigned char> checked;
    try {
        if (keyType == HSM_KEY_EC)
            EcSignatureFromFile(key, signature.data(), signature.size(), checked);
        else
            checked = signature;
    } catch (const std::bad_alloc &) {
        CLIError(0, "Could not allocate signature buffer.\n");
        return -1;
    }
    if (DadAraVerifySignature(dadara, key, m.verifyMechanism, nullptr, hash, kHashLength, checked.data(),
                              checked.size())) {
        CLISuccess(0, "Signature is valid.\n");
        return 0;
    }
    if (DadAraHasError(dadara, DADARA_ERR_SIGNATURE_MISMATCH, nullptr)) {
        CLIError(0, "Invalid signature.\n");
    } else {
        const std::string errors = HandleErrorText("; ");
        if (errors.empty())
            CLIError(0, "Failed to verify.\n");
        else
            CLIError(0, "Failed to verify. [%s]\n", errors.c_str());
    }
    return -1;
}
