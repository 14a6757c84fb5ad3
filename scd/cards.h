// The virtual cards: the daemon shows each signing environment of the server
// as one OpenPGP card. The environment's public-key objects share one KeyId;
// their KeyContext says which key slot of the card each fills.
//
// The list, the current card and the server's object list are process-wide
// and used only under the command mutex (or during start-up and shut-down).
// A rebuild frees the old cards and objects, so no command keeps a card or
// slot pointer beyond its own run.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

struct HsmObject;
struct VirtualCard;

// Slot numbers, also the index of a card's slots.
enum CardPurpose : int32_t {
    CARD_ISSUER = 0,
    CARD_SIGNING = 1,         // OPENPGP.1
    CARD_ENCRYPTION = 2,      // OPENPGP.2
    CARD_AUTHENTICATION = 3,  // OPENPGP.3
};
inline constexpr int CARD_SLOTS = 4;

// One key slot; all zero while empty.
struct CardKey {
    int32_t purpose;
    // The server's public-key object (owned by the object list); null: the
    // slot holds no key.
    HsmObject *object;
    VirtualCard *card;
    time_t created;  // the object's CreatedOn, 0 when absent or unreadable
    time_t expires;  // always 0: the keys do not expire
    unsigned char fingerprint[20];  // OpenPGP v4
    char fingerprintText[41];       // upper-case hex
    unsigned char keyId[8];         // the fingerprint's last 8 bytes
    char keygrip[41];               // upper-case hex, as GnuPG names the key
};

struct VirtualCard {
    VirtualCard *next;  // sorted by serial number, ascending byte order
    // The Label of the signing key (else of the first key met), without a
    // trailing "[label]" and the white space before it.
    std::string name;
    // The text inside the Label's last pair of square brackets.
    std::optional<std::string> label;
    // "D27600012401" and the first 20 upper-case hex digits of the SHA-1 of
    // the KeyId.
    char serial[33];
    CardKey slots[CARD_SLOTS];
};

extern VirtualCard *cardsHead;
// The current card. Atomic so that a connection may note which card was
// current before it holds the command mutex (it never follows the pointer
// outside the mutex).
extern std::atomic<VirtualCard *> selectedCard;
// The server still has objects being created.
extern int cardsPending;

// Builds the card list from the server's public keys (of GPG environments,
// or of all with allEnvironments). fresh: the current list is dropped first;
// otherwise an existing list is kept. 0 when the server could not be asked
// (the list is then empty) or memory ran out (the cards made so far stay).
// The first card becomes current when none is.
int discoverCards(int fresh);
// Frees every card and the object list; no card is current afterwards.
void freeCards();
VirtualCard *getCards();
// Null text: the current card. "[label]": the card of that label (or of the
// text in the last brackets inside); other text: the card with that serial,
// else the first whose name or label equals it (ignoring case).
VirtualCard *findCard(const char *text);
// Makes a card of the list current: 1, else 0 (the current card unchanged).
int selectCard(VirtualCard *card);
// A 40-character keygrip (of slots 1 to 3 of any card), else "OPENPGP.n" or
// "n" (after the last '-') or the slot's standard key name for slot n of the
// current card, which may be empty. Null when none.
CardKey *findKey(const char *text);
// The card's slot of that purpose; null for a null card or another number.
CardKey *getKey(VirtualCard *card, int purpose);
// GnuPG's name of a card's standard key in a slot: "$SIGNKEYID",
// "$ENCRKEYID" or "$AUTHKEYID" for slots 1 to 3, else null.
const char *StandardKeyName(int purpose);
// The card and slot number of a slot of the list (also of an empty one).
bool LocateSlot(const CardKey *slot, VirtualCard **card, int *number);
// Whether a slot holds a key.
inline bool HasKey(const CardKey *slot)
{
    return slot && slot->object;
}
