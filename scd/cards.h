// The virtual cards: the daemon shows each signing environment of the server
// as one OpenPGP card. The environment's public-key objects share one KeyId;
// their KeyContext says which key slot of the card each fills.
//
// Each discovery makes a new list. A connection's command works on the list
// that was the newest when the command began; that list stays valid until
// the command ends, even when another connection rediscovers the cards
// meanwhile. So no command keeps a card or slot pointer beyond its own run.
// Each connection has its own current card; the process's default card is
// the one chosen last, which new connections start with.
#pragma once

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
    // The card's serial number (DadAraCardSerial of the KeyId), and the one
    // earlier versions gave it, by which gpg-agent may still ask for it.
    char serial[33];
    char formerSerial[33];
    CardKey slots[CARD_SLOTS];
};

// The current card of the command that runs on this thread: the card of
// its connection (each connection is served by a thread of its own). The
// commands that walk the cards switch it for the moment.
extern thread_local VirtualCard *selectedCard;

// A connection's command begins: the newest list is held for it, and the
// connection's card (serial in/out: its own choice, else the default card)
// becomes current. True when that is another card than the serial named:
// the connection's card is gone, or there was none and now there is.
bool BeginCardUse(std::string &serial);
// The command ends: serial keeps the connection's current card, the list is
// let go.
void EndCardUse(std::string &serial);
// The serial of the process's default card, empty when there is none.
std::string DefaultCardSerial();
// The default card in this thread's list, or null.
VirtualCard *DefaultCard();
// The server still has objects being created (as the list's reply said).
int CardsPending();

// Builds a new card list from the server's public keys (of GPG
// environments, or of all with allEnvironments) and makes it the newest.
// fresh: always; otherwise only when this thread's list has no cards. 0 when
// the server could not be asked (the newest list is then empty) or memory
// ran out (the cards made so far stay). The command moves to the new list,
// whose first card becomes the default card and the command's current card;
// other connections keep their cards while the new list has them.
int discoverCards(int fresh);
// Drops the newest list and the default card; no card is current for this
// thread afterwards. Commands still running keep their lists.
void freeCards();
VirtualCard *getCards();
// Null text: the current card. "[label]": the card of that label (or of the
// text in the last brackets inside); other text: the card with that serial
// (or former serial), else the first whose name or label equals it
// (ignoring case).
VirtualCard *findCard(const char *text);
// Makes a card of this thread's list current, and the process's default:
// 1, else 0 (nothing changed).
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
