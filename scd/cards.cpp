// The virtual card list. Discovery from the server comes with the card
// module; until then the list is always empty, so look-ups find nothing.
#include "cards.h"

#include "errors.h"
#include "scd.h"

VirtualCard *cardsHead = nullptr;
std::atomic<VirtualCard *> selectedCard{nullptr};
int cardsPending = 0;

int discoverCards(int fresh)
{
    if (fresh)
        freeCards();
    DadAraSetError(dadara, DADARA_ERR_NOT_IMPLEMENTED,
                   "Virtual card discovery is not available in this version of the smart card daemon");
    return 0;
}

void freeCards()
{
    cardsHead = nullptr;
    cardsPending = 0;
    selectedCard = nullptr;
}

VirtualCard *getCards()
{
    return cardsHead;
}

VirtualCard *findCard(const char *text)
{
    if (!text)
        return selectedCard;
    return nullptr;  // the list is empty
}

int selectCard(VirtualCard *)
{
    return 0;  // no card is in the (empty) list
}
