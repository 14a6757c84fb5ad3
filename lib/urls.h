// Internal to the library: the table of URL types behind every URL
// operation (dadara/urls.h has the calls). The loading of the configuration
// is settings.h's; detection from a host name and the connectivity checks
// are ishsm.h's.
#pragma once

#include "dadara/urls.h"
#include "handle.h"

#include <string>

// The table behind every URL operation. 1 for types 1 to 5, each output
// optional; 0 otherwise, with value name, display name and slot set to null.
// The slot is the handle's URL field (null without a handle), which is why
// the table is not public.
int DadAraGetUrlTypeDetails(DadAraHandle *handle, DadAraUrlType type, const char **value_name,
                            const char **display_name, std::string **slot, const char **scheme,
                            const char **path_segment);
// A copy that ends in "/"; null in, null out. Free with DadAraFreeResult.
char *Slashify(const char *url);
