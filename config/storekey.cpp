// storekey: uploads a key the user holds in files (PKCS#12, or a PEM or DER
// private key with an optional public key or certificate) to a signing
// environment chosen by label, replacing the key stored there. A protected
// key file that Mbed TLS can open, or that pkcs8.cpp decrypts (PBES2 with
// AES, Ed25519), is decrypted here, so a wrong password is caught before
// anything is sent, and goes out as plain PEM. Under the GnuPG
// driver the command finds the secret key by user ID and hands over to the
// GnuPG key move (storekey_gpg.cpp).
#include "clientconfig.h"
#include "dadara/errors.h"
#include "dadara/filter.h"
#include "dadara/hsmcrypto.h"
#include "gnupg.h"
#include "lookup.h"
#include "mbedtls_compat.h"
#include "pkcs8.h"
#include "process.h"
#include "secure.h"
#include "storekey_internal.h"

#include <mbedtls/asn1.h>
#include <mbedtls/base64.h>
#include <mbedtls/pk.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>


namespace {

constexpr const char *kRetry = "Retry?";

// pkcs7-data, 1.2.840.113549.1.7.1: the authenticated safe of a PFX.
constexpr unsigned char kPkcs7Data[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

// The DER of a decrypted key is written into buffers of growing size; the
// largest key Mbed TLS writes fits well below the last.
constexpr size_t kDerStart = 4096;
constexpr size_t kDerLimit = 65536;

bool PasswordError(int rc)
{
    return rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED || rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH;
}

// Files whose encryption Mbed TLS undoes itself. A wrong password leaves
// random bytes, and Mbed TLS's check of them (the padding of the PKCS#12
// schemes; the first two bytes of a PEM body) passes by chance for about one
// password in 256 to 500; those bytes then read as no key at all. With such
// a file, a key that does not read with the password given had the wrong one.
bool DecryptedByMbedTls(const KeyFile &file)
{
    if (pkcs8::DecryptedByMbedTls(file.data, file.size))
        return true;
    const std::string_view text(file.data, file.size);
    if (text.find("Proc-Type: 4,ENCRYPTED") == std::string_view::npos)
        return false;
    for (const char *cipher : {"DES-EDE3-CBC,", "DES-CBC,", "AES-128-CBC,", "AES-192-CBC,", "AES-256-CBC,"})
        if (text.find(std::string("DEK-Info: ") + cipher) != std::string_view::npos)
            return true;
    return false;
}

// The key parser on the loaded data: PEM with its terminating zero, DER
// without it.
int ParseKey(mbedtls_pk_context *pk, const KeyFile &file, const char *password, DadAraHandle *handle)
{
    const size_t passwordLength = password ? strlen(password) : 0;
    const auto *data = reinterpret_cast<const unsigned char *>(file.data);
    return compat::PkParseKey(pk, data, compat::PkKeyLength(data, static_cast<size_t>(file.size)),
                              reinterpret_cast<const unsigned char *>(password), passwordLength,
                              DadAraRngGetInternal, handle);
}

// DER as PEM with this label (base64 in lines of 64 characters) in a new
// malloc'd buffer (its length without the zero in *length), or null.
char *PemOf(const char *label, const unsigned char *der, size_t derLength, uint64_t *length)
{
    try {
        size_t encodedLength = 0;
        mbedtls_base64_encode(nullptr, 0, &encodedLength, der, derLength);
        SecretBytes encoded(encodedLength);
        if (mbedtls_base64_encode(encoded.data(), encoded.size(), &encodedLength, der, derLength) != 0)
            return nullptr;
        const std::string header = std::string("-----BEGIN ") + label + "-----\n";
        const std::string footer = std::string("-----END ") + label + "-----\n";
        const size_t total = header.size() + encodedLength + (encodedLength + 63) / 64 + footer.size();
        char *pem = static_cast<char *>(malloc(total + 1));
        if (!pem)
            return nullptr;
        char *p = pem;
        memcpy(p, header.data(), header.size());
        p += header.size();
        for (size_t at = 0; at < encodedLength; at += 64) {
            const size_t n = encodedLength - at < 64 ? encodedLength - at : 64;
            memcpy(p, encoded.data() + at, n);
            p += n;
            *p++ = '\n';
        }
        memcpy(p, footer.data(), footer.size());
        p += footer.size();
        *p = '\0';
        *length = total;
        return pem;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The private key as PEM: the form mbedtls_pk_write_key_pem gives (the RSA
// or EC label), made here from the DER because Mbed TLS 2.28 frees its
// base64 copy of the key unwiped.
char *WritePem(mbedtls_pk_context *pk, uint64_t *length)
{
    const mbedtls_pk_type_t type = mbedtls_pk_get_type(pk);
    const char *label = type == MBEDTLS_PK_RSA     ? "RSA PRIVATE KEY"
                        : type == MBEDTLS_PK_ECKEY ? "EC PRIVATE KEY"
                                                   : nullptr;
    if (!label)
        return nullptr;
    try {
        SecretBytes der;
        int written = MBEDTLS_ERR_ASN1_BUF_TOO_SMALL;
        for (size_t size = kDerStart; size <= kDerLimit && written == MBEDTLS_ERR_ASN1_BUF_TOO_SMALL; size *= 2) {
            der.assign(size, 0);
            written = mbedtls_pk_write_key_der(pk, der.data(), der.size());  // at the buffer's end
        }
        if (written <= 0)
            return nullptr;
        return PemOf(label, der.data() + der.size() - static_cast<size_t>(written), static_cast<size_t>(written),
                     length);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The data replaced by a decrypted key's PEM (both flags cleared), or,
// without one, dropped and the file marked encrypted: it is not sent. make
// gives the PEM and its length.
template <class Make>
void PutPem(KeyFile &file, Make make)
{
    uint64_t length = 0;
    char *pem = make(&length);
    unloadFile(file);
    if (pem) {
        file.data = pem;
        file.size = length;
    } else {
        file.encrypted = 1;
    }
}

// A key whose EC curve the file gives by its parameters, read with the
// curve named and put back as Mbed TLS's PEM (both flags cleared): the
// server, like Mbed TLS, reads named curves only. False for any other file
// (a wrong password included), which is left as it is.
bool PutNamedCurveKey(KeyFile &file, const char *password, DadAraHandle *handle)
{
    SecretBytes named;
    if (!pkcs8::NameExplicitCurveFile(file.data, file.size, password, password ? strlen(password) : 0, named))
        return false;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    const bool read =
        compat::PkParseKey(&pk, named.data(), named.size(), nullptr, 0, DadAraRngGetInternal, handle) == 0;
    if (read)
        PutPem(file, [&](uint64_t *length) { return WritePem(&pk, length); });
    mbedtls_pk_free(&pk);
    return read;
}

// The file for option name: 1 with the path set; 0 when none was given
// (after a message when one is required); -1 when the file given cannot be
// used, after the message. A different answer than the path held drops the
// data loaded for it.
int promptFile(KeyFile &file, const char *name, int force, const char *prompt, bool required)
{
    const char *answer = CLIPromptFile(name, force, prompt, 1, 0, 1);
    if (!answer || file.path != answer)
        unloadFile(file);
    if (ReadableRegularFile(answer)) {
        file.path = answer;
        return 1;
    }
    file.path.clear();
    unloadFile(file);
    if (answer && *answer) {
        ReportInaccessibleFile(answer);
        return -1;
    }
    if (required)
        CLIError(0, "No file was given for --%s.\n", name);
    return 0;
}

// Reads a key file that promptFile accepted; false after the message.
bool LoadKeyFile(KeyFile &file)
{
    if (loadFile(file))
        return true;
    const char *path = file.path.c_str();
    if (errno == EFBIG)
        ReportFileTooLarge(path, kMaxLoadedFile);
    else if (errno == ENODATA)
        CLIError(0, "The file '%s' is empty.\n", CLIVisibleText(path).c_str());
    else
        CLIError(0, "Could not read file: %s.\n", CLIVisibleText(path).c_str());
    return false;
}

// The retry question after a refusal: true to choose again (prompt mode).
bool Retry(int promptMode)
{
    return promptMode && CLIAsk(kRetry, "yN") == 'y';
}

// The filter of the environment lookup: pending objects included. False
// after the message.
bool CreateFilter(DadAraFilterPtr &owner)
{
    DadAraError *error = nullptr;
    DadAraFilterHandle *filter = nullptr;
    const bool created = DadAraFilterCreate(&filter, &error);
    owner.reset(filter);
    if (!created || !DadAraFilterSetFlags(owner.get(), 1, 0, &error)) {
        CLIError(0, "Failed to create filter.\n   %s\n", CLIVisibleText(error ? error->message : nullptr).c_str());
        DadAraFreeError(error);
        return false;
    }
    return true;
}

// The environment object, or null after the message and the usage.
HsmObject *PromptEnvironment(int promptMode, DadAraFilterHandle *filter)
{
    HsmObject *environment =
        CLIPromptLabel("label", promptMode, "Label of the target environment: ", HSM_CLASS_PUBLIC_KEY, filter);
    if (environment)
        return environment;
    if (const char *label = CLIGetS("label"))
        CLIError(0, "Environment '%s' does not exist.\n", CLIVisibleText(label).c_str());
    else
        CLIError(0, "--label required.\n");
    CLIUsage();
    return nullptr;
}

int DoP11StoreKey()
{
    const int promptMode = !CLIGetS("label") || !CLIGetS("private");
    DadAraFilterPtr filter;
    if (!CreateFilter(filter))
        return -1;
    KeyFile privateFile, publicFile;
    if (const char *path = CLIGetS("private"))
        privateFile.path = path;
    if (const char *path = CLIGetS("public"))
        publicFile.path = path;
    const int force = CLIGetB("force");
    const bool withContext = CLIGetS("context") != nullptr;
    // Files given that are larger than any key are refused before the
    // server is asked anything.
    if (!promptMode && (!FileWithinLimit(CLIGetS("private"), kMaxLoadedFile) ||
                        !FileWithinLimit(CLIGetS("public"), kMaxLoadedFile)))
        return -1;

    HsmObject *environment = nullptr;
    SecretString password;
    bool havePublic = false;
    for (;;) {
        environment = PromptEnvironment(promptMode, filter.get());
        if (!environment)
            return -1;
        const uint32_t type = environment->EnvironmentType;
        const bool certificateLike = type == HSM_ENV_CERTIFICATE || type == HSM_ENV_APPLE;
        const bool keyPairLike = type == HSM_ENV_GPG || type == HSM_ENV_DOTNET || type == HSM_ENV_CSP ||
                                 type == HSM_ENV_KEY_PAIR;
        if (!certificateLike && !keyPairLike) {
            CLIError(0, "Environment '%s' does not support storing a user-provided key.\n",
                     CLIVisibleText(environment->Label).c_str());
            if (Retry(promptMode))
                continue;
            return -1;
        }
        const char *privatePrompt = keyPairLike                ? "Private key file: "
                                    : CLIGetS("public") != nullptr ? "Private key (PEM): "
                                                                   : "Certificate (PKCS#12/PFX) or private key (PEM): ";
        if (promptFile(privateFile, "private", promptMode, privatePrompt, true) <= 0 || !LoadKeyFile(privateFile)) {
            CLIError(0, "%s",
                     certificateLike ? "A private key (PEM/DER) or certificate (PKCS#12/PFX) is required"
                                     : "A private key (PEM/DER) is required");
            if (Retry(promptMode))
                continue;
            return -1;
        }
        isFileEncrypted(privateFile, dadara);
        const uint64_t iterations = pkcs8::Iterations(privateFile.data, privateFile.size);
        if (iterations > pkcs8::kMaxIterations) {
            CLIError(0, "The private key file asks for %llu key derivation iterations; more than %llu are refused.\n",
                     static_cast<unsigned long long>(iterations),
                     static_cast<unsigned long long>(pkcs8::kMaxIterations));
            if (Retry(promptMode))
                continue;
            return -1;
        }
        havePublic = false;
        if (keyPairLike || !isPFX(privateFile)) {
            // A public key or certificate that was given goes with the key
            // or nothing goes: the server would store the key without it.
            const int given = promptFile(publicFile, "public", promptMode,
                                         keyPairLike ? "Public key file: " : "Certificate (PEM): ", false);
            if (given < 0 || (given > 0 && !LoadKeyFile(publicFile))) {
                CLIError(0, "%s", keyPairLike ? "The public key file cannot be used"
                                              : "The certificate file cannot be used");
                if (Retry(promptMode))
                    continue;
                return -1;
            }
            havePublic = given > 0;
        }

        password.clear();
        if (privateFile.needsPassword) {
            // An empty answer means no password.
            const char *answer = CLIPromptS("password", promptMode, "Private key password: ", 1, nullptr, nullptr);
            if (!answer)
                answer = CLIGetS("password");
            if (answer && *answer)
                password = answer;
        }
        if (privateFile.data && privateFile.needsPassword && !password.empty())
            decryptFile(privateFile, password.c_str(), dadara);
        if (privateFile.encrypted) {
            if (password.empty())
                CLIError(0, "The private key is protected: a password is needed to decrypt it.\n");
            else
                CLIError(0, "Incorrect password. Could not decrypt the private key.\n");
            if (Retry(promptMode))
                continue;
            return -1;
        }
        if (!privateFile.data) {
            if (Retry(promptMode))
                continue;
            return -1;
        }
        break;
    }

    filter.reset();
    const char *keyContext = withContext ? environment->KeyContext : nullptr;
    CLIWarn(0, "The existing key stored for '%s' will be replaced and can not be recovered.\n",
            CLIVisibleText(environment->Label).c_str());
    if (!force && CLIAsk("Do you want to continue?", "yN") != 'y') {
        CLINotice(0, "Key store request canceled\n");
        return -1;
    }
    int ok;
    {
        Busy busy;
        busy.Start("Storing key...");
        ok = DadAraApiStoreObject(
            dadara, environment->KeyId, keyContext,
            havePublic ? reinterpret_cast<const unsigned char *>(publicFile.data) : nullptr,
            havePublic ? static_cast<int64_t>(publicFile.size) : 0,
            reinterpret_cast<const unsigned char *>(privateFile.data), static_cast<int64_t>(privateFile.size),
            nullptr, nullptr, privateFile.needsPassword && !password.empty() ? password.c_str() : nullptr);
    }
    if (!ok) {
        CLIError(0, "Failed to store key.\n   %s\n", HandleErrorText("\n   ").c_str());
        return -1;
    }
    CLISuccess(0, "Key stored for '%s'.\n", CLIVisibleText(environment->Label).c_str());
    return 0;
}

}  // namespace

// Under the GnuPG driver the secret key named by a user ID is found here and
// handed over to DoGpgStoreKey, which moves it onto the environment's card.
int DoStoreKey()
{
    if (!gpg)
        return DoP11StoreKey();
    const int promptMode = !CLIGetS("label") || !CLIGetS("uid");
    DadAraFilterPtr filter;
    if (!CreateFilter(filter))
        return -1;
    for (;;) {
        HsmObject *environment = PromptEnvironment(promptMode, filter.get());
        if (!environment)
            return -1;
        GpgInstanceList instances;
        FindGPGInstances(instances);
        bool found = false;
        const char *uid = nullptr;
        if (!instances) {
            CLIError(0, "Could not find the GnuPG executables; Is gpg installed and in the path?\n");
        } else {
            uid = CLIPromptS("uid", promptMode, "Enter the User ID (uid) of the source GPG key: ", 0, nullptr,
                             nullptr);
            if (!uid)
                uid = CLIGetS("uid");
        }
        if (uid && *uid) {
            // The user ID after "--", so that one beginning with '-' is not
            // read as an option.
            for (GpgInstance *i = instances.get(); i && !found; i = i->next.get())
                found = GPGRunArgs(i, RUNCMD_DISCARD, 2, "gpg",
                                   {"-K", "--with-colons", "--batch", "--with-secret", "--", uid}) == 0;
            if (!found)
                CLIError(0, "The specified uid '%s' did not match any available gpg secret key.\n",
                         CLIVisibleText(uid).c_str());
        }
        if (found) {
            FreeGPGInstances(instances);
            filter.reset();
            return DoGpgStoreKey(uid, environment);
        }
        FreeGPGInstances(instances);
        CLIError(0, "%s", "A GPG User ID (uid) is required");
        if (!Retry(promptMode))
            return -1;
    }
}

KeyFile::~KeyFile()
{
    unloadFile(*this);
}

int DadAraRngGetInternal(void *context, unsigned char *buffer, size_t length)
{
    return DadAraRngGet(static_cast<DadAraHandle *>(context), buffer, length) ? 0 : 1;
}

int loadFile(KeyFile &file)
{
    if (file.data)
        return 1;
    if (file.path.empty())
        return 0;
    char *data = nullptr;
    size_t size = 0;
    if (!LoadFile(file.path.c_str(), &data, &size, 1, 0))
        return 0;
    file.data = data;
    file.size = size;
    return 1;
}

void unloadFile(KeyFile &file)
{
    if (file.data) {
        SecureWipe(file.data, file.size);
        free(file.data);
    }
    file.data = nullptr;
    file.size = 0;
    file.needsPassword = 0;
    file.encrypted = 0;
}

int isPFX(KeyFile &file)
{
    if (!loadFile(file))
        return 0;
    unsigned char *p = reinterpret_cast<unsigned char *>(file.data);
    const unsigned char *end = p + file.size;
    size_t length = 0;
    int version = 0;
    if (mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return 0;
    end = p + length;
    if (mbedtls_asn1_get_int(&p, end, &version) != 0 || version != 3)
        return 0;
    if (mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
        return 0;
    end = p + length;
    if (mbedtls_asn1_get_tag(&p, end, &length, MBEDTLS_ASN1_OID) != 0 || length != sizeof kPkcs7Data)
        return 0;
    return memcmp(p, kPkcs7Data, sizeof kPkcs7Data) == 0;
}

int isFileEncrypted(KeyFile &file, DadAraHandle *handle)
{
    if (!loadFile(file))
        return 0;
    if (isPFX(file)) {
        file.needsPassword = file.encrypted = 1;
        return 1;
    }
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    const int rc = ParseKey(&pk, file, nullptr, handle);
    mbedtls_pk_free(&pk);
    // Mbed TLS reads no Ed25519 key, and cannot tell an encrypted DER key
    // from no key at all.
    const pkcs8::Form form = rc == 0 ? pkcs8::Form::Other : pkcs8::Classify(file.data, file.size);
    if (rc == 0 || form == pkcs8::Form::PlainEd25519) {
        file.needsPassword = file.encrypted = 0;
        return 0;
    }
    if (!PasswordError(rc) && form == pkcs8::Form::Other && PutNamedCurveKey(file, nullptr, handle))
        return 0;
    file.needsPassword = 1;
    file.encrypted = PasswordError(rc) || form == pkcs8::Form::Encrypted ? 1 : 0;
    return 1;
}

void decryptFile(KeyFile &file, const char *password, DadAraHandle *handle)
{
    if (!file.data)
        return;
    // Never spend unbounded time on the file's word: too many iterations
    // count as a password that cannot be checked, and nothing is sent.
    if (pkcs8::Iterations(file.data, file.size) > pkcs8::kMaxIterations) {
        file.needsPassword = file.encrypted = 1;
        return;
    }
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    SecretBytes der;
    const pkcs8::Decrypted decrypted =
        pkcs8::Decrypt(file.data, file.size, password, password ? strlen(password) : 0, der);
    if (decrypted == pkcs8::Decrypted::Ok) {
        // PBES2, decrypted here (Mbed TLS 2.28 has no AES for it). Ed25519
        // goes as the plain PKCS#8 openssl writes; what Mbed TLS reads, as
        // its own PEM; anything else as it is, with the password.
        SecretBytes named;
        if (pkcs8::IsEd25519(der.data(), der.size())) {
            PutPem(file, [&](uint64_t *length) { return PemOf("PRIVATE KEY", der.data(), der.size(), length); });
        } else if (compat::PkParseKey(&pk, der.data(), der.size(), nullptr, 0, DadAraRngGetInternal, handle) == 0 ||
                   (pkcs8::NameExplicitCurve(der.data(), der.size(), named) &&
                    compat::PkParseKey(&pk, named.data(), named.size(), nullptr, 0, DadAraRngGetInternal, handle) ==
                        0)) {
            PutPem(file, [&](uint64_t *length) { return WritePem(&pk, length); });
        } else {
            file.needsPassword = 1;
            file.encrypted = 0;
        }
    } else if (decrypted != pkcs8::Decrypted::Unsupported) {
        file.needsPassword = file.encrypted = 1;
    } else {
        const int rc = ParseKey(&pk, file, password, handle);
        if (rc == 0) {
            // The PEM of a decrypted DER key is larger than the file, so it
            // gets a buffer of its own.
            PutPem(file, [&](uint64_t *length) { return WritePem(&pk, length); });
        } else if (!PasswordError(rc) && PutNamedCurveKey(file, password, handle)) {
            // Decrypted, with its curve named.
        } else if (PasswordError(rc) || DecryptedByMbedTls(file)) {
            file.needsPassword = file.encrypted = 1;
        } else {
            file.needsPassword = 1;
            file.encrypted = 0;
        }
    }
    mbedtls_pk_free(&pk);
}
