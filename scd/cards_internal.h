// What the card module offers its tests beside its interface.
#pragma once

#include "dadara/cardserial.h"
#include "cards.h"

// Builds a card list from an object list (as discovery does with the
// server's reply), which the list then owns, and makes it the newest. 1, or
// 0 when memory ran out.
int BuildCards(HsmObject *objects, int pending);

