// Card commands: SERIALNO (which card is current, and whether the signing
// server answers), LEARN and KEYINFO.
#include "commands.h"

#include "cards.h"
#include "dadara/config.h"
#include "dadara/errors.h"
#include "dadara/urls.h"
#include "handles.h"
#include "protocol.h"
#include "scd.h"
#include "text.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int SendOk(ScdConnection *connection)
{
    return Send(connection, "OK\n", 3, 1);
}

// word is the option name, alone or with its value after '=' or ':'
// (*attached then points at the value).
bool IsOption(char *word, const char *name, char **attached)
{
    size_t n = strlen(name);
    *attached = nullptr;
    if (strncasecmp(word, name, n) != 0)
        return false;
    if (word[n] == '\0')
        return true;
    if (word[n] == '=' || word[n] == ':') {
        *attached = word + n + 1;
        return true;
    }
    return false;
}

// The message is the prefix and the error's text.
void ConfigurationMessage(const char *prefix, DadAraError *&error)
{
    fprintf(stderr, "%s%s\n", prefix, error && error->message ? error->message : "");
    DadAraFreeError(error);
    error = nullptr;
}

// Makes the card current and stores its serial as "SCDActiveCard" when the
// file holds another. Configuration failures are reported and do not undo
// the selection. False when the card is not in the list.
bool SelectAndRemember(VirtualCard *card)
{
    if (!selectCard(card))
        return false;
    // One connection at a time writes the file.
    const bool locked = commandMutex && LockXplMutex(commandMutex) == 0;
    ConfigHandle *config = nullptr;
    DadAraError *error = nullptr;
    if (!DadAraConfLoadCreate("scd", 0, &config, 1, &error)) {
        ConfigurationMessage("Failed to set the active card; ", error);
    } else {
        // GnuPG's agent names the card before every signature: the file is
        // written only when the choice differs from what it holds now
        // (which another process may have changed since this one last
        // wrote it).
        char *stored = nullptr;
        bool same = DadAraConfGetValueString(config, "SCDActiveCard", &stored) && stored &&
                    strcmp(stored, card->serial) == 0;
        free(stored);
        if (!same) {
            if (!DadAraConfSetValueString(config, "SCDActiveCard", card->serial, &error))
                ConfigurationMessage("Failed to set the active card; ", error);
            else if (!DadAraConfSave(config, &error))
                ConfigurationMessage("Failed to save configuration; ", error);
        }
        if (!DadAraConfFree(config, &error))
            ConfigurationMessage("Could not free configuration: ", error);
    }
    if (locked)
        UnlockXplMutex(commandMutex);
    return true;
}

// The failure of SERIALNO: the status line (which one-shot selections turn
// into their exit status) belongs to this reply, so it comes before the ERR.
// A card that could not be looked for because the server does not answer
// is no missing card (gpg-agent would ask for it to be inserted): the
// client hears why (server).
int Fail(ScdConnection *connection, int status, bool server = false)
{
    if (!SendF(connection, "S ORVALTSCD-STATUS %d\n", status))
        return 0;
    if (server)
        return SendServerFailure(connection, "The requested environment is not available");
    return SendErr(connection, SCD_ERR_CARD_NOT_PRESENT, "The requested environment is not available\n");
}

// The value of --index or --demand: attached, else the rest of the line with
// its blanks. Null when there is none.
char *OptionValue(char *attached, char *&rest)
{
    if (attached)
        return *attached ? attached : nullptr;
    char *value = rest ? Next(rest, &rest, 1) : nullptr;
    rest = nullptr;
    return value;
}

}  // namespace

int SerialNoCmd(ScdConnection *connection, char *line)
{
    int status = 0;
    bool haveType = false;
    bool chosen = false;  // --index or --demand named the card
    VirtualCard *former = nullptr;  // asked for by its former serial
    char *rest = line;
    while (rest) {
        char *word = Next(rest, &rest, 0);
        if (!word)
            break;
        char *attached = nullptr;
        if (IsOption(word, "--index", &attached)) {
            char *value = OptionValue(attached, rest);
            if (!value)
                return SendErr(connection, SCD_ERR_PARAMETER, "Missing required value\n");
            while (*value == '\\' || *value == '#')
                ++value;
            char *end = nullptr;
            errno = 0;
            long long number = strtoll(value, &end, 0);
            if (end == value || *end || errno || number < 1)
                return Fail(connection, 1);
            VirtualCard *card = getCards();
            for (long long i = 1; card && i < number; ++i)
                card = card->next;
            if (!card)
                return Fail(connection, CardsPending() ? 3 : 2);
            if (!SelectAndRemember(card))
                return Fail(connection, 1);
            former = nullptr;
            if (!HasKey(getKey(card, CARD_SIGNING))) {
                if (!SendF(connection, "S ORVALTSCD-STATUS %d\n", 5))
                    return 0;
                return SendErr(connection, SCD_ERR_NO_SECKEY, "The requested environment has no secret key\n");
            }
            status = 1;
            chosen = true;
        } else if (IsOption(word, "--demand", &attached)) {
            chosen = true;
            char *value = OptionValue(attached, rest);
            if (!value)
                return SendErr(connection, SCD_ERR_PARAMETER, "Missing required value\n");
            while (*value == '\\')
                ++value;
            VirtualCard *card = findCard(value);
            bool looked = true;
            if (!card) {
                looked = discoverCards(1) != 0;
                card = findCard(value);
            }
            if (!card)
                status = 1;
            if (!SelectAndRemember(card))
                return Fail(connection, status, !looked);
            // gpg-agent keeps the serial a card had when it learnt its keys
            // and asks for the card by it: it hears that serial back.
            former = strcasecmp(value, card->formerSerial) == 0 ? card : nullptr;
        } else if (strncmp(word, "--", 2) == 0) {
            continue;  // --all and the options of other daemons
        } else if (haveType) {
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown option\n");
        } else {
            haveType = true;  // the application type: every card is an OpenPGP card
        }
    }
    // Without a card named the connection takes the card chosen last (say
    // by a one-shot selection on another connection).
    if (!chosen)
        selectedCard = DefaultCard();
    // A daemon that could not reach the server at start-up learns its cards
    // as soon as it can.
    if (!getCards() && !discoverCards(0))
        return Fail(connection, status, true);
    const bool sent = former == findCard(nullptr) && former
                          ? SendF(connection, "S SERIALNO %s\n", former->formerSerial)
                          : SendAttr(connection, ATTR_SERIALNO, -1);
    if (!sent || !SendAttr(connection, ATTR_DISP_NAME, -1))
        return 0;
    // Whether the server answers. While another connection's request is
    // under way, that request tells (and this one does not wait for it).
    int answers = 1;
    {
        HandleUse server(HandleKind::Server, true);
        if (server.held())
            answers = DadAraCheck(server.handle());
    }
    if (!answers)
        return Fail(connection, status, true);
    return SendOk(connection);
}

int LearnCmd(ScdConnection *connection, char *line)
{
    bool keypairinfo = false;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcasecmp(word, "--keypairinfo") == 0)
            keypairinfo = true;
        else if (strcasecmp(word, "--force") != 0)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown option\n");
    }
    if (!discoverCards(0))
        return SendServerFailure(connection, "No environments are available");
    if (!findCard(nullptr))
        return SendErr(connection, SCD_ERR_CARD_NOT_PRESENT, "No environments are available\n");
    // gpg --card-status shows the maker, the PIN state and each key (by the
    // fingerprint and creation time) as LEARN gives them.
    bool sent = keypairinfo ? SendAttr(connection, ATTR_KEYPAIRINFO, -2)
                            : SendAttr(connection, ATTR_SERIALNO, -1) && SendAttr(connection, ATTR_READER, -1) &&
                                  SendAttr(connection, ATTR_APPTYPE, -1) &&
                                  SendAttr(connection, ATTR_MANUFACTURER, -1) &&
                                  SendAttr(connection, ATTR_DISP_NAME, -1) &&
                                  SendAttr(connection, ATTR_CHV_STATUS, -1) &&
                                  SendAttr(connection, ATTR_KEY_FPR, -2) && SendAttr(connection, ATTR_KEY_TIME, -2) &&
                                  SendAttr(connection, ATTR_KEYPAIRINFO, -2) &&
                                  SendAttr(connection, ATTR_CERTINFO, -1);
    if (!sent)
        return 0;
    return SendOk(connection);
}

int KeyInfoCmd(ScdConnection *connection, char *line)
{
    bool list = false;
    int only = 0;  // 0: every slot, else the one --list names
    bool data = false;
    char *key = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        char *attached = nullptr;
        if (strncasecmp(word, "--list", 6) == 0 && (word[6] == '\0' || word[6] == '=')) {
            list = true;
            attached = word[6] == '=' ? word + 7 : nullptr;
            only = 0;
            if (attached && *attached) {
                if (strncasecmp(attached, "sign", 4) == 0)
                    only = CARD_SIGNING;
                else if (strncasecmp(attached, "encr", 4) == 0)
                    only = CARD_ENCRYPTION;
                else if (strncasecmp(attached, "auth", 4) == 0)
                    only = CARD_AUTHENTICATION;
                else
                    return SendErr(connection, SCD_ERR_NOT_FOUND, "Key not found\n");
            }
        } else if (strcasecmp(word, "--data") == 0) {
            data = true;
        } else if (key) {
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown option\n");
        } else {
            key = word;
        }
    }
    const int attribute = data ? ATTR_KEYINFO_DATA : ATTR_KEYINFO;
    VirtualCard *saved = selectedCard;
    int sent = 1;
    if (key && !list) {
        CardKey *slot = findKey(key);
        VirtualCard *card = nullptr;
        int number = 0;
        if (!slot || !LocateSlot(slot, &card, &number))
            return SendErr(connection, SCD_ERR_NOT_FOUND, "Key not found\n");
        selectedCard = card;
        sent = SendAttr(connection, attribute, number);
    } else if (list) {
        for (VirtualCard *card = getCards(); card && sent; card = card->next) {
            selectedCard = card;
            for (int n = CARD_SIGNING; n <= CARD_AUTHENTICATION && sent; ++n)
                if (only == 0 || only == n)
                    sent = SendAttr(connection, attribute, n);
        }
    }
    selectedCard = saved;
    if (!sent)
        return 0;
    return SendOk(connection);
}
