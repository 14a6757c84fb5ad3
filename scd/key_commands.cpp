// Key commands: the data of the next operation (SETDATA), the public key of
// a slot (READKEY) and the upload of a new key pair for a slot (WRITEKEY).
// The operations that use the data are in sign_commands.cpp.
#include "commands.h"

#include "cards.h"
#include "csexp.h"
#include "dadara/hsmapi.h"
#include "dadara/hsmcrypto.h"
#include "handles.h"
#include "keyconvert.h"
#include "protocol.h"
#include "scd.h"
#include "sysutil.h"
#include "text.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// Handles three client commands that read their arguments word by word and answer with one OK or
// one error. SETDATA keeps checked hex text on the connection, where a later command finds it.
// READKEY turns the public object of a slot into an S-expression and sends it. WRITEKEY asks the
// client for a private key, converts it to DER, stores it on the server under the slot's names and
// reads the cards again. A return of 0 without an error reply means that the exchange with the
// client itself failed.
int SetDataCmd(ScdConnection *connection, char *line)
{
    bool append = false;
    char *text = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        // A bare -- is skipped wherever it stands; it does not end the options.
        if (strcmp(word, "--") == 0)
            continue;
        if (strcasecmp(word, "--append") == 0) {
            append = true;
            continue;
        }
        if (text)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown argument\n");
        text = word;
    }
    if (!text)
        return SendErr(connection, SCD_ERR_PARAMETER, "Missing required argument\n");
    // Only whole bytes in hex reach the data: a stray character or half a
    // byte would otherwise be sent on to the server.
    size_t digits = strspn(text, "0123456789abcdefABCDEF");
    if (text[digits] != '\0')
        return SendErr(connection, SCD_ERR_PARAMETER, "Invalid hexstring\n");
    if (digits % 2)
        return SendErr(connection, SCD_ERR_PARAMETER, "Odd number of hex digits\n");
    // Sizes are counted in hex digits, two for each byte. Subtracting what is kept from the limit
    // relies on the stored text never being longer than the limit, which this check ensures for
    // what is stored here.
    size_t kept = append && connection->data ? connection->data->size() : 0;
    size_t length = strlen(text);
    if (length > SCD_MAX_DATA_TEXT - kept)
        return SendErr(connection, SCD_ERR_TOO_LARGE, "Data too large\n");
    try {
        // With --append but nothing stored yet, the text simply becomes the first piece; without
        // --append it replaces what was there.
        if (append && connection->data)
            connection->data->append(text, length);
        else
            connection->data.emplace(text, length);
    } catch (const std::bad_alloc &) {
        return SendErr(connection, SCD_ERR_NO_MEMORY, "Allocation failure\n");
    }
    return Send(connection, "OK\n", 3, 1);
}

int ReadKeyCmd(ScdConnection *connection, char *line)
{
    char *key = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcmp(word, "--") == 0 || strcasecmp(word, "--info") == 0)
            continue;
        if (strcasecmp(word, "--advanced") == 0)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unsupported option\n");
        if (strncmp(word, "--", 2) == 0)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown option\n");
        if (key)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown argument\n");
        key = word;
    }
    if (!key)
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Unknown key\n");
    CardKey *slot = findKey(key);
    if (!slot)
        return SendErr(connection, SCD_ERR_NOT_FOUND, "Key not found\n");
    if (!HasKey(slot))
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Unknown key\n");
    // Only RSA has numbers whose form this flag selects; the value sent for the EC kinds is a
    // point.
    int flags = slot->object->PublicKey.KeyType == HSM_KEY_RSA ? CSEXP_STANDARD : 0;
    std::unique_ptr<CSExp, int (*)(CSExp *)> tree(CSExpFromHsmObject(slot->object, flags), CSExpFree);
    size_t length = 0;
    // A tree that could not be built leaves text null too, so one check covers both failures.
    MallocPtr<unsigned char> text(tree ? CSExpOut(tree.get(), &length) : nullptr);
    if (!text)
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Invalid key\n");
    if (!SendData(connection, text.get(), length, 1))
        return 0;
    return Send(connection, "OK\n", 3, 1);
}

namespace {

// The creation time the agent sends beside the key ("(created-at N)"), as
// UTC text into buffer; false when there is none.
bool CreationTime(const CSExp *tree, char *buffer, size_t size)
{
    if (!tree)
        return false;
    // The value must be a plain atom of 1 to 12 digits, which fits the 64-bit result with room to
    // spare.
    const CSExp *value = CSExpGet(tree->child, "created-at");
    if (!value || value->child || value->valueLength == 0 || value->valueLength > 12)
        return false;
    std::string digits(reinterpret_cast<const char *>(value->value), static_cast<size_t>(value->valueLength));
    // strtoull would take leading blanks and a sign, so "-1" has to be refused before it gets
    // there.
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long seconds = strtoull(digits.c_str(), nullptr, 10);
    return errno == 0 && buildISO8601datetime(static_cast<time_t>(seconds), buffer, size) == 1;
}

}  // namespace

// The private key passes through three forms here, the inquired text, the tree and the DER, and
// each is given up as soon as the next exists or the upload is over. Everything that can be
// refused from the command line is refused before the client is asked for the key.
int WriteKeyCmd(ScdConnection *connection, char *line)
{
    bool force = false;
    char *key = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcmp(word, "--") == 0)
            continue;
        if (strcasecmp(word, "--force") == 0) {
            force = true;
            continue;
        }
        if (strncmp(word, "--", 2) == 0)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown option\n");
        if (key)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown argument\n");
        key = word;
    }
    if (!key)
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Unknown key\n");
    CardKey *slot = findKey(key);
    if (!slot)
        return SendErr(connection, SCD_ERR_NOT_FOUND, "Key not found\n");
    // The slot's KeyId and KeyContext name the upload, so an empty slot
    // cannot take one.
    if (!HasKey(slot))
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Unknown key\n");
    // An empty slot was refused above, so each upload replaces a key and --force is needed every
    // time.
    if (!force)
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Unwilling to overwrite existing key without --force option\n");

    SecretString keyData;
    switch (InquireData(connection, "KEYDATA", keyData, SCD_MAX_DATA_TEXT)) {
    case INQUIRE_OK:
        break;
    case INQUIRE_CANCELLED:
        return SendErr(connection, SCD_ERR_IPC_CANCELED, "Inquiry cancelled\n");
    case INQUIRE_UNEXPECTED:
        return SendErr(connection, SCD_ERR_IPC_UNEXPECTED, "Unexpected command during an inquiry\n");
    case INQUIRE_TOO_LARGE:
        return SendErr(connection, SCD_ERR_INV_DATA, "Key data too large\n");
    default:
        return 0;
    }
    if (keyData.empty())
        return SendErr(connection, SCD_ERR_INV_DATA, "Invalid key data\n");
    std::unique_ptr<CSExp, int (*)(CSExp *)> tree(
        CSExpParse(nullptr, reinterpret_cast<const unsigned char *>(keyData.view().data()), keyData.size(), nullptr),
        CSExpFree);
    // Dropped before the result is looked at, so the text goes away whether or not it could be
    // parsed.
    keyData.clear();
    if (!tree)
        return SendErr(connection, SCD_ERR_INV_DATA, "Invalid key data\n");

    unsigned char *privateDer = nullptr, *publicDer = nullptr;
    size_t privateLength = 0, publicLength = 0;
    int code = CSExpExportPrivateKey(tree.get(), &privateDer, &privateLength, &publicDer, &publicLength);
    std::unique_ptr<unsigned char, void (*)(void *)> publicOwner(publicDer, free);
    // The public DER has an owner that frees it, but the private one must be wiped first, which is
    // done by hand. Each path from here calls this exactly once, so no return may be added between
    // the conversion and the upload without it.
    auto wipePrivate = [&privateDer, &privateLength] {
        SecureWipe(privateDer, privateLength);
        free(privateDer);
        privateDer = nullptr;
    };
    // A failed conversion hands over no buffers: both pointers are null and both lengths zero.
    if (code != 0) {
        wipePrivate();
        if (code == CSEXP_ERR_ALGORITHM)
            return SendErr(connection, SCD_ERR_PUBKEY_ALGO, "Unsupported algorithm\n");
        if (code == SCD_ERR_BAD_SECKEY || code == CSEXP_ERR_BAD_KEY)
            return SendErr(connection, code, "Invalid key data\n");
        return SendErr(connection, code, "An unexpected error has occurred\n");
    }
    char created[32];
    bool hasCreated = CreationTime(tree.get(), created, sizeof created);
    // The creation time is already text in its own buffer, so the tree with the private numbers
    // need not outlive this point.
    tree.reset();

    VirtualCard *card = nullptr;
    int number = 0;
    std::string serial;
    // The serial is copied because the card and the slot do not survive the new reading of the
    // cards.
    if (LocateSlot(slot, &card, &number) && card)
        serial = card->serial;
    int stored = 0;
    bool refreshed = false;
    {
        // One use of the server handle spans the upload and the refresh, so no other connection's
        // command comes between them. It ends before a reply is written, and the library's errors
        // are then kept for that reply.
        HandleUse server;
        stored = server.held() && DadAraApiStoreObject(server.handle(), slot->object->KeyId,
                                                       slot->object->KeyContext, publicDer,
                                                       static_cast<int64_t>(publicLength), privateDer,
                                                       static_cast<int64_t>(privateLength),
                                                       hasCreated ? created : nullptr, nullptr, nullptr);
        wipePrivate();
        // The server made new objects: the cards are read afresh (slot
        // belongs to the old list from here on).
        refreshed = stored && !serial.empty() && discoverCards(1);
    }
    if (!stored)
        return SendErr(connection, SCD_ERR_SERVER_FAILED, "An unexpected error has occurred\n");
    // The card that took the key stays current.
    VirtualCard *found = refreshed ? findCard(serial.c_str()) : nullptr;
    // The key is on the server by now: this error tells of the refresh and the choice of the card,
    // not of the upload.
    if (!found || !selectCard(found))
        return SendErr(connection, SCD_ERR_GENERAL,
                       "An unexpected error has occurred while refreshing environment details\n");
    return Send(connection, "OK\n", 3, 1);
}
