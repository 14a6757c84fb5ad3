// Session and attribute commands: HELP, GETINFO/GETATTR, SETATTR, the
// commands that only answer (NOP and its aliases), close (BYE and its
// aliases) or stop the daemon (KILLSCD, SHUTDOWN), and RECORD.
#include "commands.h"

#include "cards.h"
#include "curves.h"
#include "dadara/cardserial.h"
#include "dadara/hsmapi.h"
#include "listener.h"
#include "protocol.h"
#include "scd.h"
#include "text.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int SendOk(ScdConnection *connection)
{
    return Send(connection, "OK\n", 3, 1);
}

struct AttributeName {
    const char *name;
    int code;
    int slot;  // as SendAttr takes it
};

const AttributeName kAttributes[] = {
    {"KEY-ATTR", ATTR_KEY_ATTR, -2},
    {"KEY-FPR", ATTR_KEY_FPR, -2},
    {"PUBKEY-URL", ATTR_PUBKEY_URL, -1},
    {"CERTINFO", ATTR_CERTINFO, -1},
    {"KEYPAIRINFO", ATTR_KEYPAIRINFO, -1},
    {"DISP-NAME", ATTR_DISP_NAME, -1},
    {"SERIALNO", ATTR_SERIALNO, -1},
    {"CARD_LIST", ATTR_CARD_LIST, -1},
    {"CARD_LIST_HUMAN", ATTR_CARD_LIST_HUMAN, -1},
    {"OWNERTRUST", ATTR_OWNERTRUST, -1},
    {"READER", ATTR_READER, -1},
    {"APPTYPE", ATTR_APPTYPE, -1},
    {"CHV-STATUS", ATTR_CHV_STATUS, -1},
    {"EXTCAP", ATTR_EXTCAP, -1},
    {"version", ATTR_VERSION, -1},
    {"pid", ATTR_PID, -1},
    {"socket_name", ATTR_SOCKET_NAME, -1},
    {"status", ATTR_STATUS, -1},
    // gpg-agent finds a card's key for ssh by "$AUTHKEYID", and gpg has the
    // agent read the standard keys by these names.
    {"$SIGNKEYID", ATTR_KEY_REF, CARD_SIGNING},
    {"$ENCRKEYID", ATTR_KEY_REF, CARD_ENCRYPTION},
    {"$AUTHKEYID", ATTR_KEY_REF, CARD_AUTHENTICATION},
    {"$DISPSERIALNO", ATTR_DISP_SERIALNO, -1},
    // LEARN sends the creation times of the keys: they can be asked for.
    {"KEY-TIME", ATTR_KEY_TIME, -2},
    {"MANUFACTURER", ATTR_MANUFACTURER, -1},
};

// Makes each card current in turn for the duration of the call; the current
// card is restored. 0 when a send failed.
template <class PerCard>
int ForEachCardAsCurrent(PerCard perCard)
{
    VirtualCard *saved = selectedCard;
    int result = 1;
    for (VirtualCard *card = getCards(); card && result; card = card->next) {
        selectedCard = card;
        result = perCard(card);
    }
    selectedCard = saved;
    return result;
}

// Lines of the card list and the owner trust. The one-shot commands write
// them to their output as they are (data-only output is off meanwhile); any
// other client gets them as data, since a bare line would break the
// protocol for it.
int SendPlainLine(ScdConnection *connection, const std::string &line)
{
    if (!(InScriptMode() && connection->socket == SCD_CONSOLE))
        return SendData(connection, reinterpret_cast<const unsigned char *>(line.data()), line.size(), 1);
    int saved = dataonly.exchange(0);
    int result = SendF(connection, "%s", line.c_str());
    dataonly = saved;
    return result;
}

int SendKeyAttribute(ScdConnection *connection, int attribute, int slot)
{
    CardKey *key = getKey(findCard(nullptr), slot);
    if (slot < CARD_SIGNING || !HasKey(key))
        return 1;
    const HsmObject *object = key->object;
    switch (attribute) {
    case ATTR_KEY_ATTR: {
        uint32_t type = object->PublicKey.KeyType;
        if (type == HSM_KEY_RSA)
            return SendF(connection, "S KEY-ATTR %d %d rsa%d\n", slot, 1, object->PublicKey.Bits);
        if ((type != HSM_KEY_EC && type != HSM_KEY_EDDSA) || slot == CARD_ENCRYPTION)
            return 1;
        const char *curve = getCurve(object, 1);
        return SendF(connection, "S KEY-ATTR %d %d %s\n", slot, type == HSM_KEY_EC ? 19 : 22, curve ? curve : "-");
    }
    case ATTR_KEY_FPR:
        return SendF(connection, "S KEY-FPR %d %s\n", key->purpose, key->fingerprintText);
    case ATTR_KEY_TIME:
        // A key without a known creation time has none to tell.
        return key->created ? SendF(connection, "S KEY-TIME %d %lld\n", key->purpose,
                                    static_cast<long long>(key->created))
                            : 1;
    case ATTR_KEY_REF:
        return SendF(connection, "S %s OPENPGP.%d\n", StandardKeyName(slot), slot);
    case ATTR_KEYPAIRINFO:
        return SendF(connection, "S KEYPAIRINFO %s OPENPGP.%d\n", key->keygrip, slot);
    case ATTR_KEYINFO:
        return SendF(connection, "S KEYINFO %s T %s OPENPGP.%d\n", key->keygrip, key->card->serial, key->purpose);
    case ATTR_KEYINFO_DATA: {
        std::string text;
        if (!AppendF(text, "%s T %s OPENPGP.%d\n", key->keygrip, key->card->serial, key->purpose))
            return 0;
        return SendData(connection, reinterpret_cast<const unsigned char *>(text.data()), text.size(), 1);
    }
    default:
        return 0;
    }
}

// One line of the card list file: position, current mark, the fingerprint
// of the signing key (else of the issuer key) and the name, escaped by the
// protocol's rule so that a name cannot add lines of its own.
std::string CardListLine(int position, const VirtualCard *card)
{
    const CardKey *shown = HasKey(&card->slots[CARD_SIGNING]) ? &card->slots[CARD_SIGNING]
                           : HasKey(&card->slots[CARD_ISSUER]) ? &card->slots[CARD_ISSUER]
                                                                : nullptr;
    std::string line;
    AppendF(line, "%3d %c %s ", position, card == findCard(nullptr) ? '*' : ' ',
            shown ? shown->fingerprintText : "");
    line += EscapeStatusText(card->name);
    line += '\n';
    return line;
}

}  // namespace

int HelpCmd(ScdConnection *connection, char *line)
{
    char *rest = nullptr;
    char *name = Next(line, &rest, 0);
    if (name && rest)
        return SendErr(connection, SCD_ERR_PARAMETER, "Unexpected argument\n");
    if (!name) {
        for (const CommandEntry *e = CommandTable; e->name; ++e) {
            if (!e->helpText)
                continue;
            if (!SendF(connection, "# %s%s%s\n", e->name, e->argumentText ? " " : "",
                       e->argumentText ? e->argumentText : ""))
                return 0;
        }
        return SendOk(connection);
    }
    for (const CommandEntry *e = CommandTable; e->name; ++e) {
        if (!e->helpText || strcasecmp(e->name, name) != 0)
            continue;
        if (!SendF(connection, "# %s%s%s\n", e->name, e->argumentText ? " " : "",
                   e->argumentText ? e->argumentText : "") ||
            !Send(connection, "#\n", 2, 1) || !SendComment(connection, e->helpText))
            return 0;
        return SendOk(connection);
    }
    return SendErr(connection, SCD_ERR_UNKNOWN_COMMAND, "Unknown command\n");
}

int SendAttr(ScdConnection *connection, int attribute, int slot)
{
    if (slot == -2) {
        for (int n = CARD_SIGNING; n <= CARD_AUTHENTICATION; ++n)
            if (!SendAttr(connection, attribute, n))
                return 0;
        return 1;
    }
    switch (attribute) {
    case ATTR_KEY_ATTR:
    case ATTR_KEY_FPR:
    case ATTR_KEY_TIME:
    case ATTR_KEY_REF:
    case ATTR_KEYPAIRINFO:
    case ATTR_KEYINFO:
    case ATTR_KEYINFO_DATA:
        return SendKeyAttribute(connection, attribute, slot);
    case ATTR_CERTINFO:
        return 1;
    case ATTR_DISP_NAME: {
        VirtualCard *card = findCard(nullptr);
        if (!card || card->name.empty())
            return 1;
        std::string_view name = card->name;
        size_t angle = name.rfind('<');
        if (angle != std::string_view::npos)
            name = name.substr(0, angle);
        // "Name <mail>" is shown as the name alone, without the blank that
        // stood before the address.
        while (!name.empty() && isspace(static_cast<unsigned char>(name.back())))
            name.remove_suffix(1);
        return name.empty() ? 1 : SendStatus(connection, "DISP-NAME", name);
    }
    case ATTR_SERIALNO: {
        VirtualCard *card = findCard(nullptr);
        return card ? SendF(connection, "S SERIALNO %s\n", card->serial) : 1;
    }
    case ATTR_DISP_SERIALNO: {
        // As an OpenPGP card is labelled: the manufacturer's number and the
        // card's own, from their places in the serial.
        VirtualCard *card = findCard(nullptr);
        return card ? SendF(connection, "S $DISPSERIALNO %.4s %.8s\n", card->serial + 16, card->serial + 20) : 1;
    }
    case ATTR_CARD_LIST:
        return ForEachCardAsCurrent([connection](VirtualCard *) {
            return SendAttr(connection, ATTR_DISP_NAME, -1) && SendAttr(connection, ATTR_SERIALNO, -1) ? 1 : 0;
        });
    case ATTR_CARD_LIST_HUMAN: {
        int position = 0;
        for (VirtualCard *card = getCards(); card; card = card->next)
            if (!SendPlainLine(connection, CardListLine(++position, card)))
                return 0;
        return 1;
    }
    case ATTR_OWNERTRUST:
        for (VirtualCard *card = getCards(); card; card = card->next) {
            const CardKey *key = HasKey(&card->slots[CARD_ISSUER])    ? &card->slots[CARD_ISSUER]
                                 : HasKey(&card->slots[CARD_SIGNING]) ? &card->slots[CARD_SIGNING]
                                                                      : nullptr;
            if (key && !SendPlainLine(connection, std::string(key->fingerprintText) + ":6:\n"))
                return 0;
        }
        return 1;
    case ATTR_READER:
        return SendF(connection, "S READER Orvalt\n");
    case ATTR_APPTYPE:
        // GnuPG moves a key onto a card (keytocard) only when the card names
        // the OpenPGP application.
        return SendF(connection, "S APPTYPE OPENPGP\n");
    case ATTR_CHV_STATUS:
        // As GnuPG's card daemon sends it ('+' stands for a blank): the
        // signature PIN is asked once, not per signature; PINs of up to 127
        // characters; 3 tries left for the user and the admin PIN, and no
        // reset code. The cards have no PIN of their own (the server
        // authorises every use), and a retry counter of 0 would read as a
        // blocked PIN.
        return SendF(connection, "S CHV-STATUS +1+127+127+127+3+0+3\n");
    case ATTR_MANUFACTURER:
        return SendF(connection, "S MANUFACTURER %u Orvalt\n", DADARA_CARD_MANUFACTURER);
    case ATTR_EXTCAP:
        return SendF(connection,
                     "S EXTCAP gc=%d ki=%d fc=%d pd=%d mcl3=%u aac=%d sm=%d si=%u dec=%d bt=%d kdf=%d\n", 0, 1, 0,
                     0, 8192u, 1, 0, 0u, 1, 0, 1);
    case ATTR_VERSION:
        return SendF(connection, "D %d.%d.%d\n", SCD_VERSION_MAJOR, SCD_VERSION_MINOR, SCD_VERSION_PATCH);
    case ATTR_PID:
        return SendF(connection, "D %d\n", static_cast<int>(getpid()));
    case ATTR_SOCKET_NAME:
        // Only a socket that is really listened on is named.
        if (socketname.empty() || listener < 0)
            return 0;
        return SendData(connection, reinterpret_cast<const unsigned char *>(socketname.data()), socketname.size(),
                        1);
    case ATTR_STATUS:
        return SendF(connection, "D u\n");
    default:
        return 0;  // PUBKEY-URL is refused
    }
}

int GetAttrCmd(ScdConnection *connection, char *line)
{
    char *rest = nullptr;
    char *name = Next(line, &rest, 0);
    if (!name)
        return SendErr(connection, SCD_ERR_PARAMETER, "Missing required argument\n");
    if (rest)
        return SendErr(connection, SCD_ERR_PARAMETER, "Unexpected argument\n");
    const AttributeName *found = nullptr;
    for (const AttributeName &a : kAttributes)
        if (strcasecmp(a.name, name) == 0)
            found = &a;
    if (!found)
        return SendErr(connection, SCD_ERR_PARAMETER, "Unknown attribute\n");
    if (!SendAttr(connection, found->code, found->slot))
        return SendErr(connection, SCD_ERR_PARAMETER, "Unsupported attribute\n");
    return SendOk(connection);
}

int SetAttrCmd(ScdConnection *connection, char *line)
{
    char *rest = nullptr;
    char *name = Next(line, &rest, 0);
    if (!name || !rest || !*rest)
        return SendErr(connection, SCD_ERR_PARAMETER, "Missing required argument\n");
    if (strcasecmp(name, "CHV-STATUS") != 0)
        return SendErr(connection, SCD_ERR_PARAMETER, "Unsupported attribute\n");
    return SendOk(connection);
}

int NopCmd(ScdConnection *connection, char *)
{
    return SendOk(connection);
}

int ByeCmd(ScdConnection *connection, char *line)
{
    // The client learns that its farewell was heard, as from any Assuan
    // server; "--quiet" (the relay's farewell, whose reply nobody reads)
    // closes without one. Other words do not keep the connection open.
    bool quiet = false;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0))
        quiet = quiet || strcasecmp(word, "--quiet") == 0;
    if (!quiet)
        Send(connection, "OK closing connection\n", 22, 1);
    return 0;
}

int ShutdownCmd(ScdConnection *connection, char *)
{
    if (!InScriptMode())
        SendOk(connection);
    CloseIPCListener();
    return 0;
}

int RecordCmd(ScdConnection *connection, char *)
{
    return SendErr(connection, SCD_ERR_PARAMETER, "Command not available\n");
}
