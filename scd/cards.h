// The virtual cards: one per signing environment of the server. The list,
// the current card and the server's object list are process-wide and used
// only under the command mutex (or during start-up and shut-down).
//
// Discovery from the server is not part of this build yet: the list stays
// empty, and the card and key commands answer that they are not available.
#pragma once

#include <atomic>

struct VirtualCard;

extern VirtualCard *cardsHead;
// The current card. Atomic so that a connection may note which card was
// current before it holds the command mutex (it never follows the pointer
// outside the mutex).
extern std::atomic<VirtualCard *> selectedCard;
// The server still has objects being created.
extern int cardsPending;

// Builds the card list from the server (fresh: drop the current list first).
// 0 when the server could not be asked; the list is then empty.
int discoverCards(int fresh);
// Frees every card and the object list; no card is current afterwards.
void freeCards();
VirtualCard *getCards();
// Null text: the current card. Otherwise the card named by serial number,
// name or label.
VirtualCard *findCard(const char *text);
// Makes a card of the list current: 1, else 0 (the current card unchanged).
int selectCard(VirtualCard *card);
