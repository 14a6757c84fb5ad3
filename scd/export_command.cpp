// EXPORT: the OpenPGP public keys of the cards, for the one-shot export
// commands. Status lines carry what the exit status is made of.
#include "commands.h"

#include "cards.h"
#include "dadara/errors.h"
#include "encoding.h"
#include "handles.h"
#include "openpgp.h"
#include "protocol.h"
#include "scd.h"
#include "text.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Form { Raw, Hex, Armor };

enum ExportStatus : int {
    EXPORT_OK = 0,
    EXPORT_FAILED = 1,
    EXPORT_TRY_LATER = 3,
    EXPORT_NOTHING = 4,
};

// How the export of one slot went.
enum class Outcome {
    Exported,  // its data and status line were sent
    TryLater,  // the server asks to retry later (*why its message); status lines said so
    Failed,    // nothing was sent; *why says what failed, for the caller to report
    NotSent,   // a reply could not be written
};

Outcome doExport(ScdConnection *connection, VirtualCard *card, CardKey *slot, Form form, std::string *why)
{
    unsigned char *key = nullptr;
    size_t length = 0;
    const char *purpose = purposeName(slot->purpose);
    int got = 0;
    {
        HandleUse server;
        got = server.held() && GetPublicKey(slot, &key, &length);
    }
    if (!got) {
        const std::vector<LibraryError> errors = LibraryErrors();
        const LibraryError *later = FindLibraryError(errors, DADARA_ERR_TRY_LATER);
        if (!later) {
            *why = std::string("Could not generate ") + purpose + " for '" + card->name + "'";
            return Outcome::Failed;
        }
        std::string message = later->message;
        *why = message;
        ForgetLibraryErrors();
        if (!SendStatusF(connection, "ORVALTSCD-STATUS", "%d %s", EXPORT_TRY_LATER, message.c_str()))
            return Outcome::NotSent;
        int keys = 0;
        for (int i = CARD_SIGNING; i <= CARD_AUTHENTICATION; ++i)
            keys += HasKey(getKey(card, i)) ? 1 : 0;
        if (keys >= 2 && !SendStatusF(connection, "ORVALTSCD-STATUS",
                                      "%d Please note that exporting the public key for '%s' will require access to "
                                      "the private key %s times.",
                                      EXPORT_TRY_LATER, card->name.c_str(), keys == 2 ? "two" : "three"))
            return Outcome::NotSent;
        return Outcome::TryLater;
    }
    bool ok = true;
    if (form == Form::Hex) {
        char *text = nullptr;
        if (!Bin2Hex(key, length, &text) || !text) {
            free(key);
            *why = "Failed to encode result";
            return Outcome::Failed;
        }
        for (char *c = text; *c; ++c)
            *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
        ok = SendData(connection, reinterpret_cast<unsigned char *>(text), strlen(text), 0);
        free(text);
    } else if (form == Form::Armor) {
        std::string head, body, tail;
        if (!ArmorPublicKey(key, length, head, body, tail)) {
            free(key);
            *why = "Failed to encode result";
            return Outcome::Failed;
        }
        auto piece = [connection](const std::string &text) {
            return SendData(connection, reinterpret_cast<const unsigned char *>(text.data()), text.size(), 0);
        };
        ok = piece(head) && piece(body) && piece(tail);
    } else {
        ok = SendData(connection, key, length, 1);
    }
    free(key);
    if (!ok || !SendStatusF(connection, "ORVALTSCD-STATUS", "%d Exported %s for '%s'", EXPORT_OK, purpose,
                            card->name.c_str()))
        return Outcome::NotSent;
    return Outcome::Exported;
}

}  // namespace

int ExportCmd(ScdConnection *connection, char *line)
{
    bool all = false;
    Form form = Form::Raw;
    bool hex = false, armor = false;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcmp(word, "--") == 0)
            continue;
        if (strcasecmp(word, "--all") == 0) {
            all = true;
        } else if (strcasecmp(word, "--hex") == 0) {
            hex = true;
        } else if (strcasecmp(word, "--armor") == 0) {
            armor = true;
        } else {
            if (!SendF(connection, "S ORVALTSCD-STATUS %d\n", EXPORT_FAILED))
                return 0;
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown option\n");
        }
    }
    form = hex ? Form::Hex : armor ? Form::Armor : Form::Raw;
    std::string why;
    if (all) {
        // A key that cannot be exported is noted with a status line and the
        // others still are: one broken environment does not hide the rest,
        // and the command ends, as every command does, with its one OK.
        int exported = 0;
        for (VirtualCard *card = getCards(); card; card = card->next) {
            for (int number : {CARD_ISSUER, CARD_SIGNING}) {
                CardKey *slot = getKey(card, number);
                if (!HasKey(slot))
                    continue;
                Outcome outcome = doExport(connection, card, slot, form, &why);
                if (outcome == Outcome::NotSent ||
                    (outcome == Outcome::Failed && !SendPartFailed(connection, EXPORT_FAILED, "%s", why.c_str())))
                    return 0;
                if (outcome == Outcome::Exported)
                    ++exported;
            }
        }
        if (!exported && !SendF(connection, "S ORVALTSCD-STATUS %d\n", EXPORT_NOTHING))
            return 0;
        return Send(connection, "OK\n", 3, 1);
    }
    VirtualCard *card = findCard(nullptr);
    if (!card) {
        if (!SendF(connection, "S ORVALTSCD-STATUS %d\n", EXPORT_FAILED))
            return 0;
        return SendErr(connection, SCD_ERR_NOT_FOUND, "No card available\n");
    }
    CardKey *slot = getKey(card, CARD_SIGNING);
    if (!HasKey(slot))
        slot = getKey(card, CARD_ISSUER);
    // A card without either key fails as a key that cannot be made. A failed
    // export ends with its status and its error, and closes the connection.
    switch (doExport(connection, card, slot, form, &why)) {
    case Outcome::Exported:
        return Send(connection, "OK\n", 3, 1);
    case Outcome::TryLater:
        if (SendF(connection, "S ORVALTSCD-STATUS %d\n", EXPORT_FAILED))
            SendErr(connection, SCD_ERR_TRY_LATER, "Operation failed: %s\n", why.c_str());
        return 0;
    case Outcome::Failed:
        if (SendF(connection, "S ORVALTSCD-STATUS %d\n", EXPORT_FAILED))
            SendErr(connection, SCD_ERR_OPERATION_FAILED, "%s\n", why.c_str());
        return 0;
    case Outcome::NotSent:
        break;
    }
    return 0;
}
