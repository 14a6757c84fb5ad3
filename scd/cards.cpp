// The virtual card list: discovery from the server's public keys, the card
// names, serial numbers, keygrips and fingerprints of the slots, and the
// look-ups by which the commands find a card or a key.
#include "cards.h"

#include "dadara/cache.h"
#include "cards_internal.h"
#include "dadara/errors.h"
#include "dadara/filter.h"
#include "dadara/hsmapi.h"
#include "handles.h"
#include "keyconvert.h"
#include "mbedtls_compat.h"
#include "openpgp.h"
#include "scd.h"
#include "text.h"
#include "textutil.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

thread_local VirtualCard *selectedCard = nullptr;

namespace {

// One discovery's cards, in list order (the next links mirror it), and the
// server's reply they point into.
struct CardList {
    std::vector<std::unique_ptr<VirtualCard>> cards;
    HsmObject *objects = nullptr;
    int pending = 0;

    CardList() = default;
    CardList(const CardList &) = delete;
    CardList &operator=(const CardList &) = delete;
    // The last command that used the list may end on any thread, also
    // while another holds the library handle: the records are freed
    // without it (the list is the reply's own, never the object cache's).
    ~CardList() { FreeHsmObjectList(objects); }

    VirtualCard *head() const { return cards.empty() ? nullptr : cards.front().get(); }
    void Relink()
    {
        for (size_t i = 0; i < cards.size(); ++i)
            cards[i]->next = i + 1 < cards.size() ? cards[i + 1].get() : nullptr;
    }
    VirtualCard *BySerial(const std::string &serial) const
    {
        for (const auto &card : cards)
            if (serial == card->serial)
                return card.get();
        return nullptr;
    }
};

// Guards the newest list and the default card. Held only for a moment:
// never across a server request or a reply.
std::mutex listMutex;
std::shared_ptr<CardList> latest;
// The serial of the process's default card (kept by serial, so that it
// survives a rediscovery that finds the card again).
std::string defaultSerial;
// The list this thread's command works on. A connection's thread holds it
// from the start of a command to its end; threads outside a command (start-up,
// shut-down, the unit tests) see the newest list.
thread_local std::shared_ptr<CardList> pinned;
// Lists this thread's command moved away from by its own rediscovery: kept
// until the command ends, so that no pointer it took earlier dangles.
thread_local std::vector<std::shared_ptr<CardList>> retired;

CardList *View()
{
    return pinned ? pinned.get() : latest.get();
}

std::string DefaultSerial()
{
    std::lock_guard<std::mutex> lock(listMutex);
    return defaultSerial;
}

// Makes the list the newest. Its first card becomes the default card and
// this thread's current card; other connections keep theirs while the new
// list has them.
void Publish(std::shared_ptr<CardList> list)
{
    {
        std::lock_guard<std::mutex> lock(listMutex);
        defaultSerial = list->head() ? list->head()->serial : "";
        latest = list;
    }
    if (pinned) {
        retired.push_back(std::move(pinned));
        pinned = list;
    }
    selectedCard = list->head();
}

const char *const kContexts[CARD_SLOTS] = {"issuer", "signing", "encryption", "authentication"};

// Server text for a message on standard error.
std::string Printable(const char *text)
{
    std::string copy = text ? text : "";
    MakePrintable(copy.data());
    copy.resize(strlen(copy.c_str()));
    return copy;
}

void HexText(const unsigned char *bytes, size_t length, char *out)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    out[2 * length] = '\0';
}

std::string LibraryErrorLines(DadAraHandle *handle)
{
    char *text = nullptr;
    std::string result;
    if (handle && DadAraGetErrorText(handle, 1, "\n   ", &text) && text)
        result = text;
    DadAraFreeErrorText(text);
    return result;
}

// The card of a serial in the list being built, made and put in its place
// when there is none.
VirtualCard *CardFor(CardList &list, const char serial[33], const char *keyId)
{
    size_t at = 0;
    for (; at < list.cards.size(); ++at) {
        int order = memcmp(list.cards[at]->serial, serial, 32);
        if (order == 0)
            return list.cards[at].get();
        if (order > 0)
            break;
    }
    try {
        auto card = std::make_unique<VirtualCard>();
        memcpy(card->serial, serial, 33);
        DadAraFormerCardSerial(keyId, card->formerSerial);
        VirtualCard *made = card.get();
        list.cards.insert(list.cards.begin() + static_cast<std::ptrdiff_t>(at), std::move(card));
        list.Relink();
        return made;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The name from a Label: "Build Key [prod]" gives the name "Build Key" and
// the label "prod".
void SetName(VirtualCard *card, const char *labelText)
{
    std::string name = labelText ? labelText : "";
    std::optional<std::string> label;
    size_t open = name.rfind('[');
    if (open != std::string::npos) {
        size_t close = name.find(']', open + 1);
        if (close != std::string::npos) {
            label = name.substr(open + 1, close - open - 1);
            size_t end = open;
            while (end > 0 && isspace(static_cast<unsigned char>(name[end - 1])))
                --end;
            name.resize(end);
        }
    }
    card->name = std::move(name);
    card->label = std::move(label);
}

bool HasName(const VirtualCard *card)
{
    return !card->name.empty() || card->label;
}

void Announce(const CardKey &slot)
{
    const VirtualCard *card = slot.card;
    const std::string &shown = card->label ? *card->label : card->name;
    char keyId[17];
    HexText(slot.keyId, sizeof slot.keyId, keyId);
    fprintf(stderr, "Loaded %s for %s\n", purposeName(slot.purpose), Printable(shown.c_str()).c_str());
    if (card->label && !card->name.empty())
        fprintf(stderr, "\tUID:   %s\n", Printable(card->name.c_str()).c_str());
    fprintf(stderr, "\tKEYID: %s\n", keyId);
    fprintf(stderr, "\tFPR:   %s\n", slot.fingerprintText);
    fprintf(stderr, "\tGrip:  %s\n", slot.keygrip);
}

// One public-key object into its card's slot.
bool AddKey(CardList &list, HsmObject *object, int purpose)
{
    if (!object->KeyId)
        return true;
    char serial[33];
    DadAraCardSerial(object->KeyId, serial);
    VirtualCard *card = CardFor(list, serial, object->KeyId);
    if (!card)
        return false;
    if (purpose == CARD_SIGNING || !HasName(card)) {
        try {
            SetName(card, object->Label);
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    for (const CardKey &slot : card->slots)
        if (slot.object == object)
            return true;

    CardKey key{};
    key.purpose = purpose;
    key.card = card;
    unsigned char grip[20];
    if (!ComputeKeygrip(object, grip)) {
        fprintf(stderr, "Failed to calculate a keygrip for %s\n", Printable(object->Label).c_str());
        return true;
    }
    HexText(grip, sizeof grip, key.keygrip);
    key.created = object->CreatedOn ? parseISO8601datetime(object->CreatedOn) : 0;
    key.expires = 0;
    key.object = object;
    if (!GetFingerprint(&key)) {
        key.object = nullptr;
        fprintf(stderr, "Failed to calculate a fingerprint for %s\n", Printable(object->Label).c_str());
    }
    CardKey &slot = card->slots[purpose];
    slot = key;
    // The same key is shown once: encryption and authentication slots that
    // repeat the signing key stay empty (the issuer slot may equal it).
    if (HasKey(&slot)) {
        for (int other = CARD_SIGNING; other <= CARD_AUTHENTICATION; ++other) {
            const CardKey &o = card->slots[other];
            if (other != purpose && HasKey(&o) && o.object != object &&
                memcmp(o.fingerprint, slot.fingerprint, sizeof slot.fingerprint) == 0) {
                slot = CardKey{};
                break;
            }
        }
    }
    if (verbose && HasKey(&slot))
        Announce(slot);
    return true;
}

}  // namespace

int BuildCards(HsmObject *objects, int pending)
{
    std::shared_ptr<CardList> list;
    try {
        list = std::make_shared<CardList>();
    } catch (const std::bad_alloc &) {
        FreeHsmObjectList(objects);
        return 0;
    }
    list->objects = objects;
    list->pending = pending;
    int result = 1;
    for (int purpose = CARD_ISSUER; purpose <= CARD_AUTHENTICATION && result; ++purpose) {
        for (HsmObject *o = objects; o; o = o->Next) {
            if (o->ObjectType != HSM_CLASS_PUBLIC_KEY || !o->KeyContext ||
                strcasecmp(o->KeyContext, kContexts[purpose]) != 0)
                continue;
            if (!AddKey(*list, o, purpose)) {
                result = 0;  // the cards made so far stay
                break;
            }
        }
    }
    Publish(std::move(list));
    return result;
}

int discoverCards(int fresh)
{
    if (!fresh && getCards())
        return 1;
    DadAraFilterHandle *filter = nullptr;
    DadAraError *error = nullptr;
    bool made = DadAraFilterCreate(&filter, &error) &&
                DadAraFilterAddObjectType(filter, HSM_CLASS_PUBLIC_KEY, &error) &&
                (allEnvironments || DadAraFilterAddEnvironmentType(filter, HSM_ENV_GPG, &error));
    int pending = 0;
    HsmObject *list = nullptr;
    int ok = 0;
    if (!made) {
        fprintf(stderr, "ERROR: Failed to retrieve %sobjects. [%s]\n", allEnvironments ? "" : "GPG ",
                error && error->message ? error->message : "");
        DadAraFreeError(error);
    } else {
        HandleUse server;
        ok = server.held() && DadAraApiGetObjects(server.handle(), filter, 0, 0, &pending, nullptr, &list);
        if (!ok)
            fprintf(stderr, "ERROR: Failed to retrieve %sobjects. [%s]\n", allEnvironments ? "" : "GPG ",
                    LibraryErrorLines(server.handle()).c_str());
    }
    DadAraFilterFree(filter);
    if (!ok) {
        // The server could not be asked: no cards until it can.
        Publish(std::make_shared<CardList>());
        return 0;
    }
    return BuildCards(list, pending);
}

void freeCards()
{
    {
        std::lock_guard<std::mutex> lock(listMutex);
        latest.reset();
        defaultSerial.clear();
    }
    pinned.reset();
    selectedCard = nullptr;
}

VirtualCard *getCards()
{
    CardList *list = View();
    return list ? list->head() : nullptr;
}

int CardsPending()
{
    CardList *list = View();
    return list ? list->pending : 0;
}

int selectCard(VirtualCard *card)
{
    if (!card)
        return 0;
    for (VirtualCard *c = getCards(); c; c = c->next) {
        if (c == card) {
            selectedCard = card;
            std::lock_guard<std::mutex> lock(listMutex);
            defaultSerial = card->serial;
            return 1;
        }
    }
    return 0;
}

VirtualCard *DefaultCard()
{
    CardList *list = View();
    return list ? list->BySerial(DefaultSerial()) : nullptr;
}

std::string DefaultCardSerial()
{
    return DefaultSerial();
}

bool BeginCardUse(std::string &serial)
{
    std::string fallback;
    {
        std::lock_guard<std::mutex> lock(listMutex);
        pinned = latest;
        fallback = defaultSerial;
    }
    VirtualCard *card = pinned ? pinned->BySerial(serial) : nullptr;
    if (!card && pinned)
        card = pinned->BySerial(fallback);
    selectedCard = card;
    std::string now = card ? card->serial : "";
    bool changed = now != serial;
    serial = std::move(now);
    return changed;
}

void EndCardUse(std::string &serial)
{
    serial = selectedCard ? selectedCard->serial : "";
    selectedCard = nullptr;
    pinned.reset();
    retired.clear();
}

VirtualCard *findCard(const char *text)
{
    if (!text)
        return selectedCard;
    VirtualCard *const cardsHead = getCards();
    size_t length = strlen(text);
    if (length == 0)
        return nullptr;
    if (length >= 2 && text[0] == '[' && text[length - 1] == ']') {
        std::string_view inner(text + 1, length - 2);
        auto byLabel = [](std::string_view wanted) -> VirtualCard * {
            for (VirtualCard *c = getCards(); c; c = c->next)
                if (c->label && c->label->size() == wanted.size() &&
                    strncasecmp(c->label->data(), wanted.data(), wanted.size()) == 0)
                    return c;
            return nullptr;
        };
        if (VirtualCard *card = byLabel(inner))
            return card;
        size_t open = inner.rfind('[');
        size_t close = open == std::string_view::npos ? open : inner.find(']', open + 1);
        if (close != std::string_view::npos)
            if (VirtualCard *card = byLabel(inner.substr(open + 1, close - open - 1)))
                return card;
        // A whole label without a bracketed part (the configuration utility
        // selects an environment by its full label): the card that has no
        // label and carries it as its name.
        for (VirtualCard *c = cardsHead; c; c = c->next)
            if (!c->label && c->name.size() == inner.size() &&
                strncasecmp(c->name.data(), inner.data(), inner.size()) == 0)
                return c;
        return nullptr;
    }
    for (VirtualCard *c = cardsHead; c; c = c->next)
        if (strcasecmp(c->serial, text) == 0 || strcasecmp(c->formerSerial, text) == 0)
            return c;
    for (VirtualCard *c = cardsHead; c; c = c->next)
        if (text && (EqualsIgnoreCase(c->name, text) || (c->label && EqualsIgnoreCase(*c->label, text))))
            return c;
    return nullptr;
}

CardKey *findKey(const char *text)
{
    if (!text)
        return nullptr;
    if (strlen(text) == 40) {
        for (VirtualCard *c = getCards(); c; c = c->next)
            for (int n = CARD_SIGNING; n <= CARD_AUTHENTICATION; ++n)
                if (c->slots[n].keygrip[0] && strcasecmp(c->slots[n].keygrip, text) == 0)
                    return &c->slots[n];
    }
    VirtualCard *card = selectedCard;
    if (!card)
        return nullptr;
    const char *dash = strrchr(text, '-');
    const char *tail = dash ? dash + 1 : text;
    static const char *const kRefs[][2] = {{"OPENPGP.1", "1"}, {"OPENPGP.2", "2"}, {"OPENPGP.3", "3"}};
    for (int n = 0; n < 3; ++n)
        if (strcasecmp(tail, kRefs[n][0]) == 0 || strcmp(tail, kRefs[n][1]) == 0 ||
            strcmp(text, StandardKeyName(n + 1)) == 0)
            return &card->slots[n + 1];
    return nullptr;
}

const char *StandardKeyName(int purpose)
{
    static const char *const kNames[CARD_SLOTS] = {nullptr, "$SIGNKEYID", "$ENCRKEYID", "$AUTHKEYID"};
    return purpose >= CARD_SIGNING && purpose <= CARD_AUTHENTICATION ? kNames[purpose] : nullptr;
}

CardKey *getKey(VirtualCard *card, int purpose)
{
    if (!card || purpose < CARD_ISSUER || purpose > CARD_AUTHENTICATION)
        return nullptr;
    return &card->slots[purpose];
}

bool LocateSlot(const CardKey *slot, VirtualCard **card, int *number)
{
    for (VirtualCard *c = getCards(); c; c = c->next) {
        for (int n = 0; n < CARD_SLOTS; ++n) {
            if (slot == &c->slots[n]) {
                *card = c;
                *number = n;
                return true;
            }
        }
    }
    return false;
}
