// jwtsign and jwtverify: a JSON Web Token signed by the server from a header
// and a payload file, and a compact token checked locally with a public key.
#include "dadara/cache.h"
#include "clientconfig.h"
#include "dadara/errors.h"
#include "dadara/hsmcrypto.h"
#include "dadara/pkcs11.h"
#include "dadara/result.h"
#include "dadara/verify.h"
#include "encoding.h"
#include "jsonutil.h"
#include "lookup.h"
#include "mbedtls_compat.h"
#include "owners.h"
#include "outfile.h"
#include "signing.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Counts the bytes of the JSON file before encoding. A file of exactly 20480 bytes still passes,
// and its Base64URL text is about a third longer, at least 27307 characters.
constexpr size_t kMaxJwtPartFile = 20480;
// Counts the bytes of the token file as stored, with header, payload, signature and both dots
// together.
constexpr size_t kMaxTokenFile = 30720;
// The longest header whose "alg" is looked for: far beyond any real one.
constexpr size_t kMaxHeaderPart = 8192;
// jsmn spends one token on the object and one on each name and each simple value, so
// {"alg":"PS256","typ":"JWT"} takes 5. A header that needs more than 256 makes the parse return a
// negative count, and no algorithm is found.
constexpr int kMaxHeaderTokens = 256;


// A text option, asked for (without completion) when it was not given;
// null when none came.
const char *OptionOrAsk(const char *name, const char *prompt)
{
    const char *value = CLIGetS(name);
    // An option given as an empty string counts as not given and leads to the prompt as well.
    if (!value || !*value)
        value = CLIPromptS(name, 0, prompt, 0, nullptr, nullptr);
    // The caller borrows this text and must not free it. An empty answer at the prompt comes back
    // as null, so callers need a single test.
    return value && *value ? value : nullptr;
}

// A file that exists and opens for reading; else the message.
bool CanOpen(const char *path)
{
    FILE *file = nullptr;
    if (_ufopen_s(&file, path, "rb") != 0) {
        CLIError(0, "Cannot find or open file '%s'.\n", CLIVisibleText(path).c_str());
        return false;
    }
    // This is only a probe for an early message. ReadWholeFile opens the path again and makes its
    // own checks, since the file may change in between.
    fclose(file);
    return true;
}

// The object list of the library's cache and the first object of the
// class whose label is the given one (in any case); false after the message.
bool FindKey(const char *label, uint32_t objectClass, const HsmObject **key, const char *busyText)
{
    HsmObject *list = nullptr;
    int loaded;
    {
        // The inner scope ends the busy display before any of the messages below is printed.
        Busy busy;
        if (busyText)
            busy.Start(busyText);
        loaded = DadAraGetObjectList(dadara, &list);
    }
    if (!loaded) {
        CLIError(0, "Failed to retrieve key list.\n   %s\n", HandleErrorText("\n   ").c_str());
        return false;
    }
    // A successful load can still give an empty list, which gets its own message instead of a
    // failure text.
    if (!list) {
        CLIError(0, "No keys available.\n");
        return false;
    }
    for (const HsmObject *object = list; object; object = object->Next) {
        // Objects without a label are passed over before strcasecmp could read a null pointer.
        // Where several objects of the class share the label, the first in list order wins. The
        // result points into the list, so it is usable only as long as the list is and is not
        // freed by the caller.
        if (object->ObjectType == objectClass && object->Label && strcasecmp(object->Label, label) == 0) {
            *key = object;
            return true;
        }
    }
    CLIError(0, "Key '%s' does not exist.\n", CLIVisibleText(label).c_str());
    return false;
}

// The hash of the signing input by key size; 0, or the Mbed TLS error code
// after its message.
int HashSigningInput(int size, const char *input, size_t length, std::vector<unsigned char> &hash)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(input);
    // The digest length in bytes is the size over eight: 32 for 256, 48 for 384 and 64 for 512.
    // DoVerifyJwt admits just these three sizes and reserves the room beforehand, so this assign
    // does not need to allocate.
    hash.assign(static_cast<size_t>(size / 8), 0);
    if (size == 256) {
        int rc = compat::Sha256(bytes, length, hash.data());
        if (rc != 0)
            CLIError(0, "Could not hash the signing input");
        return rc;
    }
    mbedtls_sha512_context ctx;
    mbedtls_sha512_init(&ctx);
    // SHA-384 and SHA-512 share one context type, and the flag picks SHA-384. Each later step runs
    // only when the one before it returned 0, so rc holds the first error.
    int rc = compat::Sha512Start(&ctx, size == 384);
    if (rc != 0) {
        CLIError(0, "Could not initialize sha256 context");
    } else if ((rc = compat::Sha512Update(&ctx, bytes, length)) != 0) {
        CLIError(0, "Could not update sha256 context");
    } else {
        // The buffer has room for a full SHA-512 digest whichever variant runs. Finishing straight
        // into hash could write past its 48 bytes for SHA-384, so only hash.size() bytes are
        // copied out.
        unsigned char digest[64];
        if ((rc = compat::Sha512Finish(&ctx, digest)) != 0)
            CLIError(0, "Could not update finish context");
        else
            memcpy(hash.data(), digest, hash.size());
    }
    // Reached after success and after each failure. It is valid even when the start failed,
    // because the context was initialised first.
    mbedtls_sha512_free(&ctx);
    return rc;
}

// Gives the mechanism that DadAraVerifySignature is called with, or 0 for a key type that tokens
// are not checked with. Adding the step relies on the SHA-256, SHA-384 and SHA-512 mechanisms
// having consecutive numbers: an RSA key with size 384 yields the SHA-256 base plus 1.
uint64_t JwtMechanism(uint32_t keyType, int size, bool pss)
{
    // Whatever is neither 256 nor 384 is taken as 512, so the caller has to check the size first.
    const int step = size == 256 ? 0 : size == 384 ? 1 : 2;
    switch (keyType) {
    case HSM_KEY_RSA:
        return (pss ? DADARA_CKM_SHA256_RSA_PKCS_PSS : DADARA_CKM_SHA256_RSA_PKCS) + static_cast<uint64_t>(step);
    case HSM_KEY_EC:
        return DADARA_CKM_ECDSA_SHA256 + static_cast<uint64_t>(step);
    case HSM_KEY_EDDSA:
        // EdDSA has a single mechanism here, whatever the key size option says.
        return DADARA_CKM_EDDSA;
    default:
        return 0;
    }
}

}  // namespace

// Returns 1 with a malloc'ed buffer that the caller frees, or 0 after printing a message, with the
// outputs left null and zero.
int ReadWholeFile(const char *path, size_t maximum, unsigned char **bytes, size_t *length)
{
    *bytes = nullptr;
    *length = 0;
    // Non-blocking, so that a pipe at the path cannot hold the command.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        CLIError(0, "Could not open file '%s'.\n", CLIVisibleText(path).c_str());
        return 0;
    }
    struct stat st;
    // Only regular files have a size that can be relied on for the allocation. Directories, pipes
    // and devices are turned away here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        CLIError(0, "Could not determine size of file '%s'.\n", CLIVisibleText(path).c_str());
        close(fd);
        return 0;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > maximum) {
        ReportFileTooLarge(path, maximum);
        close(fd);
        return 0;
    }
    // The extra byte holds the terminator set at the end. It also means an empty file asks for one
    // byte, so a null result can only mean that memory ran out.
    auto *buffer = static_cast<unsigned char *>(malloc(size + 1));
    if (!buffer) {
        CLIError(0, "Could not allocate memory. [4]\n");
        close(fd);
        return 0;
    }
    size_t got = 0;
    // A read may return less than was asked for, or be interrupted by a signal, so it is repeated
    // until the measured size is reached. A result of 0 means the file became shorter after fstat,
    // which is reported below. Bytes appended since then are not read.
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < size) {
        CLIError(0, "Could not read complete file '%s'.\n", CLIVisibleText(path).c_str());
        free(buffer);
        close(fd);
        return 0;
    }
    close(fd);
    // DoVerifyJwt passes this buffer on as a C string, so the terminator must be there. It is not
    // counted in the length.
    buffer[got] = '\0';
    *bytes = buffer;
    *length = got;
    return 1;
}

// The text is malloc'ed and becomes the caller's to free, and the length counts encoded
// characters, not file bytes. On failure the message is already printed.
int ReadFileDataToB64Url(const char *path, size_t maximum, char **text, size_t *length)
{
    *text = nullptr;
    *length = 0;
    unsigned char *bytes = nullptr;
    size_t size = 0;
    if (!ReadWholeFile(path, maximum, &bytes, &size))
        return 0;
    // An empty file is not encoded and ends in the encoding error below, so a token part cannot be
    // empty.
    char *encoded = size ? Base64URLEncode(bytes, size) : nullptr;
    free(bytes);
    if (!encoded || !*encoded) {
        free(encoded);
        CLIError(0, "Error Encoding '%s' to Base 64.\n", CLIVisibleText(path).c_str());
        return 0;
    }
    *text = encoded;
    *length = strlen(encoded);
    return 1;
}

// Splits at the second dot: "aaa.bbb.ccc" gives the signing input "aaa.bbb" with length 7 and the
// signature "ccc" with length 3. The caller frees both pieces. A malformed token or failed
// allocation is reported only by null outputs.
void BreakupSignedJWT(const char *token, char **signingInput, size_t *signingInputLength, char **signature,
                      size_t *signatureLength)
{
    *signingInput = nullptr;
    *signingInputLength = 0;
    *signature = nullptr;
    *signatureLength = 0;
    if (!token)
        return;
    const char *first = strchr(token, '.');
    // A token without a dot, or with nothing before the first one, is refused. The next test does
    // the same for an empty payload.
    if (!first || first == token)
        return;
    const char *second = strchr(first + 1, '.');
    if (!second || second == first + 1)
        return;
    const size_t inputLength = static_cast<size_t>(second - token);
    // Everything after the second dot belongs to the signature, including further dots. For "a.b."
    // this is 0, and the signature stays null although the signing input is set.
    const size_t rest = strlen(second + 1);
    auto *input = static_cast<char *>(malloc(inputLength + 1));
    // The signature copy has no terminator, so it must always be used together with its length.
    auto *sig = rest ? static_cast<char *>(malloc(rest)) : nullptr;
    if (!input || (rest && !sig)) {
        free(input);
        free(sig);
        return;
    }
    memcpy(input, token, inputLength);
    input[inputLength] = '\0';
    if (rest)
        memcpy(sig, second + 1, rest);
    *signingInput = input;
    *signingInputLength = inputLength;
    *signature = sig;
    *signatureLength = rest;
}

// Every failure returns an empty string, which DoVerifyJwt treats like an algorithm that is not
// RSA-PSS.
std::string JwtHeaderAlgorithm(const char *signingInput, size_t length)
{
    if (!signingInput)
        return {};
    // Without a dot the whole text is taken as the header.
    const char *dot = static_cast<const char *>(memchr(signingInput, '.', length));
    const size_t headerLength = dot ? static_cast<size_t>(dot - signingInput) : length;
    if (headerLength == 0 || headerLength > kMaxHeaderPart)
        return {};
    unsigned char *json = nullptr;
    size_t jsonLength = 0;
    if (!Base64URLDecode(signingInput, headerLength, &json, &jsonLength))
        return {};
    std::string alg;
    try {
        // This vector and the strings below may throw. The catch turns that into an empty result,
        // so that json is still freed.
        std::vector<jsmntok_t> tokens(kMaxHeaderTokens);
        jsmn_parser parser;
        jsmn_init(&parser);
        const char *text = reinterpret_cast<const char *>(json);
        const int count = jsmn_parse(&parser, text, jsonLength, tokens.data(), kMaxHeaderTokens);
        if (count > 0 && tokens[0].type == JSMN_OBJECT) {
            int i = 1;
            // i stands on a member's name and i + 1 on its value. The second condition keeps both
            // inside the tokens that were filled in.
            for (int member = 0; member < tokens[0].size && i + 1 < count; ++member) {
                const jsmntok_t &name = tokens[i];
                const jsmntok_t &value = tokens[i + 1];
                if (name.type == JSMN_STRING && JsmnTokenStringEqual(text, &name, "alg") &&
                    value.type == JSMN_STRING) {
                    // jsmn leaves escapes as written, so the raw text is unescaped before use. A
                    // negative result leaves alg empty, and the search ends at this member either
                    // way.
                    std::string raw(text + value.start, JsmnTokenLength(value));
                    std::vector<char> out(raw.size() + 1);
                    long n = JsonUnescapeA(raw.data(), raw.size(), out.data());
                    if (n >= 0)
                        alg.assign(out.data(), static_cast<size_t>(n));
                    break;
                }
                // A value can span many tokens when it is an object or array, so the next name is
                // found by skipping the whole value rather than by adding 2.
                i = JsmnSkipValue(tokens.data(), count, i + 1);
            }
        }
    } catch (const std::bad_alloc &) {
        alg.clear();
    }
    free(json);
    return alg;
}

// Both files are read and encoded before the key is looked up, so a bad file fails before any
// signing request. Returns 0 once the token is in place, else -1.
int DoSignJwt()
{
    // A token to standard output keeps it for the token alone.
    KeepStandardOutputForData(CLIGetS("output"));
    const char *label = OptionOrAsk("label", "Signing key label:");
    if (!label) {
        CLIError(0, "--label required.");
        CLIUsage();
        return -1;
    }
    const char *header = OptionOrAsk("header", "JSON File with Token Header:");
    const char *payload = OptionOrAsk("payload", "JSON File with Token Payload: ");
    if (!header || !payload) {
        CLIError(0, "--header and -payload required.");
        CLIUsage();
        return -1;
    }
    MallocPtr<void> headerText, payloadText;
    size_t length = 0;
    char *text = nullptr;
    if (!CanOpen(header) || !ReadFileDataToB64Url(header, kMaxJwtPartFile, &text, &length))
        return -1;
    // The owner takes the text over before the variable is reused for the payload.
    headerText.reset(text);
    if (!CanOpen(payload) || !ReadFileDataToB64Url(payload, kMaxJwtPartFile, &text, &length))
        return -1;
    payloadText.reset(text);
    const char *output = OptionOrAsk("output", "File to store token: ");
    if (!output) {
        CLIError(0, "--output required.\n");
        CLIUsage();
        return -1;
    }
    // The name may have come from the prompt just now, in which case the call at the top saw no
    // output option.
    KeepStandardOutputForData(output);
    // Checked before signing, so the token cannot replace the header or payload it was made from.
    if (!OutputIsNotAnInput(output, {header, payload}))
        return -1;
    const HsmObject *key = nullptr;
    if (!FindKey(label, HSM_CLASS_PRIVATE_KEY, &key, nullptr))
        return -1;

    char *token = nullptr;
    uint64_t tokenLength = 0;
    // Repeats only when the server asks to try later and the user answers 'y'. Any other failure
    // ends the command.
    for (;;) {
        int ok;
        {
            Busy busy;
            busy.Start("Signing...");
            ok = DadAraApiSignJwt(dadara, key, static_cast<const char *>(headerText.get()),
                                  static_cast<const char *>(payloadText.get()), nullptr, &token, &tokenLength);
        }
        if (ok)
            break;
        DadAraError *later = nullptr;
        if (DadAraHasError(dadara, DADARA_ERR_TRY_LATER, &later)) {
            CLIWarn(0, "%s\n", CLIVisibleText(later->message).c_str());
            if (CLIAsk("Do you want to try again: ", "yn") == 'y')
                continue;
            return -1;
        }
        CLIError(0, "Failed to sign. [%s].", HandleErrorText("; ").c_str());
        return -1;
    }
    DadAraResultPtr<char> tokenOwner(token);
    // Written beside the target and put in place whole.
    OutputFile out;
    if (!out.Open(output)) {
        CLIError(0, "Could not open or create file '%s'. [%d]\n", CLIVisibleText(output).c_str(), errno);
        return -1;
    }
    const size_t size = static_cast<size_t>(tokenLength);
    // The length is the one the signing call returned, and no line feed is added. A short write
    // returns without reaching Commit.
    if (fwrite(token, 1, size, out.file()) != size || !out.Commit()) {
        CLIError(0, "Failed to write signature to output. [%d]\n", errno);
        return -1;
    }
    CLISuccess(0, "Signed token written to '%s'.\n", CLIVisibleText(output).c_str());
    return 0;
}

// Returns 0 for a valid signature and -1 for most failures, but a hashing failure returns the Mbed
// TLS error code itself.
int DoVerifyJwt()
{
    const char *label = OptionOrAsk("label", "Signing key label: ");
    if (!label) {
        CLIError(0, "--label required.\n");
        CLIUsage();
        return -1;
    }
    // This option, not the token's "alg", picks the hash. An ES384 token therefore needs a key
    // size of 384, as the default would hash it with SHA-256.
    const int size = CLIGetI("keysize", 256);
    if (size != 256 && size != 384 && size != 512) {
        CLIError(0, "KeySize specified is not supported.");
        return -1;
    }
    const char *file = OptionOrAsk("filename", "File to verify: ");
    if (!file) {
        CLIError(0, "--filename required\n");
        CLIUsage();
        return -1;
    }
    if (!CanOpen(file))
        return -1;
    // The token is read (and its size checked) before the server is asked
    // for the key.
    unsigned char *raw = nullptr;
    size_t rawLength = 0;
    if (!ReadWholeFile(file, kMaxTokenFile, &raw, &rawLength)) {
        CLIError(0, "Unable to parse signed token file.");
        return -1;
    }
    // Declared ahead of the steps that fill them, so each early return below frees whatever has
    // been made by then.
    MallocPtr<void> rawOwner, inputOwner, signatureOwner, decodedOwner;
    rawOwner.reset(raw);
    const HsmObject *key = nullptr;
    if (!FindKey(label, HSM_CLASS_PUBLIC_KEY, &key, "Requesting list of objects..."))
        return -1;

    char *input = nullptr, *signatureText = nullptr;
    size_t inputLength = 0, signatureTextLength = 0;
    BreakupSignedJWT(reinterpret_cast<const char *>(raw), &input, &inputLength, &signatureText,
                     &signatureTextLength);
    inputOwner.reset(input);
    signatureOwner.reset(signatureText);
    unsigned char *signature = nullptr;
    size_t signatureLength = 0;
    // A null signature covers both a malformed token and an empty signature part. Past this test
    // input is not null either, since BreakupSignedJWT sets a signature only together with its
    // signing input.
    if (!signatureText || !Base64URLDecode(signatureText, signatureTextLength, &signature, &signatureLength)) {
        CLIError(0, "Unable to decode signature from base64URL.");
        return -1;
    }
    decodedOwner.reset(signature);

    std::vector<unsigned char> hash;
    try {
        // Reserving here keeps a failed allocation inside this try, because HashSigningInput does
        // not catch one itself.
        hash.reserve(static_cast<size_t>(size / 8));
    } catch (const std::bad_alloc &) {
        CLIError(0, "Unable to allocate memory for hashing.");
        return -1;
    }
    if (int rc = HashSigningInput(size, input, inputLength, hash))
        return rc;
    CLIInfo(1, "File unsigned token is %s\n", CLIVisibleText(input).c_str());

    // The public key part may be read because FindKey was asked for public key objects only.
    const uint32_t keyType = key->PublicKey.KeyType;
    // The token's own "alg" tells an RSA-PSS token (PS256, ...) from a
    // PKCS#1 v1.5 one; the hash stays the key size's.
    const bool pss = keyType == HSM_KEY_RSA && JwtHeaderAlgorithm(input, inputLength).rfind("PS", 0) == 0;
    const uint64_t mechanism = JwtMechanism(keyType, size, pss);
    if (!mechanism) {
        CLIError(0, "Unsupported key type. [%d]\n", static_cast<int>(keyType));
        return -1;
    }
    std::vector<unsigned char> checked;
    try {
        // An EC signature goes through EcSignatureFromFile, which gets the key as well as the
        // bytes. Signatures of the other key types are used exactly as decoded.
        if (keyType == HSM_KEY_EC)
            EcSignatureFromFile(key, signature, signatureLength, checked);
        else
            checked.assign(signature, signature + signatureLength);
    } catch (const std::bad_alloc &) {
        CLIError(0, "Failed to allocate memory to process EC signature.");
        return -1;
    }
    DadAraMechanismParameter parameter{};
    const DadAraMechanismParameter *parameterUsed = nullptr;
    if (pss) {
        static const uint64_t kHashes[] = {DADARA_CKM_SHA256, DADARA_CKM_SHA384, DADARA_CKM_SHA512};
        static const uint64_t kMgfs[] = {DADARA_CKG_MGF1_SHA256, DADARA_CKG_MGF1_SHA384, DADARA_CKG_MGF1_SHA512};
        const int step = size == 256 ? 0 : size == 384 ? 1 : 2;
        parameter.ParameterType = "PKCSPSS";
        // The salt is as long as the hash, as PS256, PS384 and PS512 require: 32 bytes for size
        // 256, 48 for 384 and 64 for 512.
        parameter.Pss = {kHashes[step], kMgfs[step], static_cast<uint64_t>(size / 8)};
        parameterUsed = &parameter;
    }
    int valid = 0;
    if (keyType == HSM_KEY_EDDSA) {
        // Standard EdDSA tokens sign the signing input itself; the signing
        // server's sign its hash. Either is accepted, the standard first.
        valid = DadAraVerifySignature(dadara, key, mechanism, nullptr, reinterpret_cast<unsigned char *>(input),
                                      inputLength, checked.data(), checked.size());
        // Only a mismatch leads to the second attempt. After any other error the hash is not
        // tried, and that error is the one reported below.
        if (!valid && DadAraHasError(dadara, DADARA_ERR_SIGNATURE_MISMATCH, nullptr))
            valid = DadAraVerifySignature(dadara, key, mechanism, nullptr, hash.data(), hash.size(), checked.data(),
                                          checked.size());
    } else {
        valid = DadAraVerifySignature(dadara, key, mechanism, parameterUsed, hash.data(), hash.size(),
                                      checked.data(), checked.size());
    }
    if (valid) {
        CLISuccess(0, "Signature is valid.\n");
        return 0;
    }
    // A signature that does not match gets a plain answer, while other failures, which say nothing
    // about the signature, show the library's error text.
    if (DadAraHasError(dadara, DADARA_ERR_SIGNATURE_MISMATCH, nullptr))
        CLIError(0, "Invalid signature.");
    else
        CLIError(0, "Failed to verify. [%s].", HandleErrorText("; ").c_str());
    return -1;
}
