// The key operations GnuPG's agent asks for: signing (PKSIGN, PKAUTH), local
// verification (PKVERIFY) and decryption (PKDECRYPT) of the SETDATA data with
// a key of the current card. The server does the signing and decrypting;
// nothing secret is held here beyond one reply, which is wiped.
#include "commands.h"

#include "cards.h"
#include "dadara/errors.h"
#include "dadara/hsmapi.h"
#include "dadara/hsmcrypto.h"
#include "dadara/pkcs11.h"
#include "dadara/result.h"
#include "dadara/verify.h"
#include "digestinfo.h"
#include "encoding.h"
#include "handles.h"
#include "owners.h"
#include "protocol.h"
#include "scd.h"
#include "secure.h"
#include "text.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kNoData[] = "The SETDATA command must be used before this command\n";

enum class Operation { Sign, Authenticate, Verify };

// Bytes from Hex2Bin, wiped and freed (they may be a signature's input or a
// cipher text), and results of the library (a signature or a plain text),
// wiped and freed.
using Bytes = WipedBuffer<size_t, FreeDeleter>;
using Result = WipedBuffer<uint64_t, DadAraResultDeleter>;

bool HexDecode(const std::string &text, Bytes &out)
{
    return Hex2Bin(text.c_str(), &out.data, &out.length) == 1;
}

// Splits a word at its first '=' or ':' and gives what follows, or null.
char *CutValue(char *word)
{
    char *cut = strpbrk(word, "=:");
    if (!cut)
        return nullptr;
    *cut = '\0';
    return cut + 1;
}

// The mechanism the server signs with for a key type; 0 for others.
uint64_t SignMechanism(uint32_t keyType)
{
    switch (keyType) {
    case HSM_KEY_RSA:
        return DADARA_CKM_RSA_PKCS;
    case HSM_KEY_EC:
        return DADARA_CKM_ECDSA;
    case HSM_KEY_EDDSA:
        return DADARA_CKM_EDDSA;
    default:
        return 0;
    }
}

// The DER DigestInfo of a digest (as RSA signatures carry it), made with the
// local handle.
bool MakeDigestInfo(uint64_t digestMechanism, const unsigned char *digest, size_t length,
                    std::vector<unsigned char> &out)
{
    HandleUse local(HandleKind::Local);
    unsigned char *made = nullptr;
    uint64_t madeLength = 0;
    if (!local.held() ||
        !DadAraCreateMessageDigest(local.handle(), digestMechanism, digest, length, &made, &madeLength))
        return false;
    out.assign(made, made + madeLength);
    DadAraFreeMessageDigest(local.handle(), made);
    return true;
}

// The common part of PKSIGN, PKAUTH and PKVERIFY. hashName null: PKAUTH,
// which counts as SHA-1. hashLength: PKVERIFY's count of hex digits that
// are the digest (the rest is the signature).
int doSignOrVerify(ScdConnection *connection, CardKey *slot, Operation operation, const char *hashName, int hex,
                   size_t hashLength)
{
    if (!HasKey(slot))
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Unknown key\n");
    if (!connection->data)
        return SendErr(connection, SCD_ERR_INV_DATA, kNoData);
    const std::string &text = *connection->data;
    const HsmObject *key = slot->object;
    const uint32_t keyType = key->PublicKey.KeyType;
    const bool verify = operation == Operation::Verify;

    Bytes data, signature;
    if (verify) {
        // A hash length of 0 would turn the verification into a signing
        // request (with a key that may only authenticate): refused.
        if (hashLength == 0 || text.size() <= hashLength)
            return SendErr(connection, SCD_ERR_INV_DATA, "The specified hash length is invalid\n");
        if (!HexDecode(text.substr(hashLength), signature))
            return SendErr(connection, SCD_ERR_INV_DATA, "The data provided did not include a valid signature\n");
        if (!HexDecode(text.substr(0, hashLength), data))
            return SendErr(connection, SCD_ERR_INV_DATA, kNoData);
    } else if (!HexDecode(text, data)) {
        return SendErr(connection, SCD_ERR_INV_DATA, kNoData);
    }

    // What goes to the server (or the verifier): the data itself, the
    // digest inside a DigestInfo, or a DigestInfo made here.
    const unsigned char *input = data.data;
    size_t inputLength = data.length;
    std::vector<unsigned char> made;
    DigestInfoParts info;
    const bool der = ParseDigestInfo(data.data, data.length, &info);
    if (der) {
        // RSA signs the DigestInfo as it is; the others sign the digest.
        if (verify || keyType != HSM_KEY_RSA) {
            input = data.data + info.digestOffset;
            inputLength = info.digestLength;
        }
    } else {
        if (operation == Operation::Authenticate && keyType == HSM_KEY_EDDSA &&
            HasSha1DigestInfoPrefix(data.data, data.length)) {
            // The agent's SSH signing puts the SHA-1 DigestInfo prefix in
            // front of the message that an Ed25519 key signs whole.
            input = data.data + SHA1_DIGESTINFO_PREFIX_LENGTH;
            inputLength = data.length - SHA1_DIGESTINFO_PREFIX_LENGTH;
        }
        uint64_t digestMechanism = DigestMechanismOfName(hashName ? hashName : "sha1");
        if (!digestMechanism)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unsupported hash algorithm.\n");
        if (keyType == HSM_KEY_RSA) {
            // RSA needs the DigestInfo of the bare digest; verification
            // checks it in the same form.
            if (!MakeDigestInfo(digestMechanism, data.data, data.length, made))
                return SendErr(connection, SCD_ERR_OPERATION_FAILED, "Operation failed\n");
            input = made.data();
            inputLength = made.size();
        }
    }

    if (verify) {
        // RSA is checked against the whole DigestInfo, so that every hash of
        // the list verifies, not only SHA-256.
        uint64_t mechanism = keyType == HSM_KEY_RSA     ? DADARA_CKM_RSA_PKCS
                             : keyType == HSM_KEY_EC    ? DADARA_CKM_ECDSA_SHA256
                             : keyType == HSM_KEY_EDDSA ? DADARA_CKM_EDDSA
                                                        : 0;
        if (!mechanism)
            return SendErr(connection, SCD_ERR_OPERATION_FAILED, "Unsupported key type.\n");
        if (keyType == HSM_KEY_RSA && der) {
            input = data.data;
            inputLength = data.length;
        }
        int good = 0;
        {
            HandleUse local(HandleKind::Local);
            good = local.held() && DadAraVerifySignature(local.handle(), key, mechanism, nullptr, input,
                                                         inputLength, signature.data, signature.length);
        }
        if (!good)
            return SendErr(connection, SCD_ERR_OPERATION_FAILED, "Signature verification failed\n");
        return Send(connection, "OK\n", 3, 1);
    }

    uint64_t mechanism = SignMechanism(keyType);
    if (!mechanism)
        return SendErr(connection, SCD_ERR_OPERATION_FAILED, "Unsupported key type.\n");
    Result result;
    int signedOk = 0;
    {
        HandleUse server;
        signedOk = server.held() && DadAraApiSign(server.handle(), mechanism, mechanism, key, input, inputLength,
                                                  nullptr, &result.data, &result.length);
    }
    if (!signedOk)
        return SendServerFailure(connection, "Operation failed");
    // Handed on only when it is the card key's signature over exactly this
    // input: a client such as gpg or git would otherwise record a signature
    // that nobody can verify.
    int good = 0;
    {
        HandleUse local(HandleKind::Local);
        good = local.held() && DadAraVerifySignature(local.handle(), key, mechanism, nullptr, input, inputLength,
                                                     result.data, result.length);
    }
    if (!good)
        return SendErr(connection, SCD_ERR_BAD_SIGNATURE,
                       "The server's signature does not verify with the card's public key\n");
    if (hex) {
        char *encoded = nullptr;
        if (!Bin2Hex(result.data, result.length, &encoded) || !encoded)
            return SendErr(connection, SCD_ERR_OPERATION_FAILED, "Failed to encode result\n");
        for (char *c = encoded; *c; ++c)
            *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
        int sent = SendData(connection, reinterpret_cast<unsigned char *>(encoded), strlen(encoded), 0);
        SecureFreeText(encoded);
        if (!sent)
            return 0;
    } else if (!SendData(connection, result.data, result.length, 0)) {
        return 0;
    }
    return Send(connection, "OK\n", 3, 1);
}

// The key of a signing command: the named one, or the slot of the current
// card. Sends the error itself and gives null when there is none.
CardKey *ChooseKey(ScdConnection *connection, const char *name, int defaultSlot, const char *notFound, int *result)
{
    CardKey *slot = name ? findKey(name) : getKey(findCard(nullptr), defaultSlot);
    if (!slot)
        *result = SendErr(connection, SCD_ERR_NOT_FOUND, "%s", name ? notFound : "Key not found\n");
    return slot;
}

bool Allowed(const CardKey *slot, uint32_t HsmObject::*first, uint32_t HsmObject::*second = nullptr)
{
    return slot->object->*first || (second && slot->object->*second);
}

// The end of PKSIGN and PKAUTH: the key (named, or the slot of the current
// card), its permission, then the signature.
int SignWith(ScdConnection *connection, const char *key, int defaultSlot, uint32_t HsmObject::*permission,
             Operation operation, const char *hashName, int hex)
{
    int result = 1;
    CardKey *slot = ChooseKey(connection, key, defaultSlot, "Key not found\n", &result);
    if (!slot)
        return result;
    if (HasKey(slot) && !Allowed(slot, permission))
        return SendErr(connection, SCD_ERR_NOT_FOUND, "Key not appropriate for this operation\n");
    return doSignOrVerify(connection, slot, operation, hashName, hex, 0);
}

}  // namespace

int PKSignCmd(ScdConnection *connection, char *line)
{
    const char *hashName = "sha1";
    int hex = 0;
    char *key = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcmp(word, "--") == 0)
            continue;
        char *value = CutValue(word);
        if (strcasecmp(word, "--hash") == 0) {
            if (!value || !*value)
                value = rest ? Next(rest, &rest, 0) : nullptr;
            if (!value)
                return SendErr(connection, SCD_ERR_PARAMETER, "Missing required value\n");
            hashName = value;
            continue;
        }
        if (strcasecmp(word, "--hex") == 0) {
            hex = 1;
            continue;
        }
        if (key)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown argument\n");
        key = word;
    }
    return SignWith(connection, key, CARD_SIGNING, &HsmObject::Signing, Operation::Sign, hashName, hex);
}

int PKAuthCmd(ScdConnection *connection, char *line)
{
    int hex = 0;
    char *key = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcmp(word, "--") == 0)
            continue;
        if (strcasecmp(word, "--hex") == 0) {
            hex = 1;
            continue;
        }
        if (key)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown argument\n");
        key = word;
    }
    return SignWith(connection, key, CARD_AUTHENTICATION, &HsmObject::Authentication, Operation::Authenticate,
                    nullptr, hex);
}

int PKVerifyCmd(ScdConnection *connection, char *line)
{
    const char *hashName = "sha1";
    const char *numbers[2] = {nullptr, nullptr};
    int count = 0;
    char *key = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcmp(word, "--") == 0)
            continue;
        if (strncasecmp(word, "--hash", 6) == 0 && (word[6] == '\0' || word[6] == '=' || word[6] == ':')) {
            char *value = word[6] ? word + 7 : nullptr;
            if (!value || !*value)
                value = rest ? Next(rest, &rest, 0) : nullptr;
            if (!value)
                return SendErr(connection, SCD_ERR_PARAMETER, "Missing required value\n");
            hashName = value;
            continue;
        }
        if (count < 2) {
            numbers[count++] = word;
            continue;
        }
        if (key)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown argument\n");
        key = word;
    }
    int result = 1;
    CardKey *slot = ChooseKey(connection, key, CARD_SIGNING, "Key not found\n", &result);
    if (!slot)
        return result;
    if (HasKey(slot) && !Allowed(slot, &HsmObject::Signing, &HsmObject::Authentication))
        return SendErr(connection, SCD_ERR_NOT_FOUND, "Key not appropriate for this operation\n");
    if (!connection->data)
        return SendErr(connection, SCD_ERR_INV_DATA, kNoData);
    // Both counts are decimal numbers of hex digits that together make up
    // the SETDATA text; anything else cannot match it.
    auto number = [](const char *text, size_t *out) {
        if (!text || !*text)
            return false;
        char *end = nullptr;
        errno = 0;
        unsigned long long value = strtoull(text, &end, 10);
        if (*end || errno || text[0] == '-' || text[0] == '+')
            return false;
        *out = static_cast<size_t>(value);
        return value <= SCD_MAX_DATA_TEXT;
    };
    size_t hashLength = 0, signatureLength = 0;
    if (!number(numbers[0], &hashLength) || !number(numbers[1], &signatureLength) ||
        hashLength + signatureLength != connection->data->size())
        return SendErr(connection, SCD_ERR_PARAMETER, "Specified lengths do not match the provided data\n");
    return doSignOrVerify(connection, slot, Operation::Verify, hashName, 0, hashLength);
}

int PKDecryptCmd(ScdConnection *connection, char *line)
{
    char *key = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        CutValue(word);
        if (strcmp(word, "--") == 0)
            continue;
        if (key)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown argument\n");
        key = word;
    }
    int result = 1;
    CardKey *slot = ChooseKey(connection, key, CARD_ENCRYPTION, "Specified key not found\n", &result);
    if (!slot)
        return result;
    if (!HasKey(slot))
        return SendErr(connection, SCD_ERR_NOT_FOUND, "Key not found\n");
    const HsmObject *object = slot->object;
    if (!object->Encipherment)
        return SendErr(connection, SCD_ERR_NOT_FOUND, "Key not appropriate for this operation\n");
    if (object->PublicKey.KeyType != HSM_KEY_RSA)
        return SendErr(connection, SCD_ERR_OPERATION_FAILED, "Unsupported algorithm\n");
    Bytes data;
    if (!connection->data || !HexDecode(*connection->data, data))
        return SendErr(connection, SCD_ERR_INV_DATA, kNoData);

    // The agent strips leading zero bytes of the cipher text (and may add
    // one); the server wants it exactly as long as the modulus.
    SecretBytes fixed(data.data, data.data + data.length);
    static const size_t kModulusSizes[] = {128, 192, 256, 384, 512, 1024};
    for (size_t size : kModulusSizes) {
        if (data.length + 16 >= size && data.length < size) {
            fixed.insert(fixed.begin(), size - data.length, 0);
            break;
        }
        if (data.length == size + 1 && data.data[0] == 0) {
            fixed.erase(fixed.begin());
            break;
        }
    }
    Result plain;
    int decrypted = 0;
    {
        HandleUse server;
        decrypted = server.held() && DadAraApiDecrypt(server.handle(), DADARA_CKM_RSA_PKCS, object, fixed.data(),
                                                      fixed.size(), nullptr, &plain.data, &plain.length);
    }
    if (!decrypted)
        return SendServerFailure(connection, "Operation failed");
    if (!SendStatus(connection, "PADDING", "0"))
        return 0;
    if (!SendData(connection, plain.data, plain.length, 0))
        return 0;
    return Send(connection, "OK\n", 3, 1);
}
