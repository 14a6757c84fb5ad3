// Server URLs of a handle: the table of URL types behind every URL
// operation, building URLs, and reading and storing the handle's URLs. The
// loading of the configuration is settings.h's; detection from a host name
// and the connectivity checks are ishsm.h's.
#pragma once

#include "handle.h"

#include <string>

// The table behind every URL operation. 1 for types 1 to 5, each output
// optional; 0 otherwise, with value name, display name and slot set to null.
// The slot is the handle's URL field (null without a handle).
int DadAraGetUrlTypeDetails(DadAraHandle *handle, DadAraUrlType type, const char **value_name,
                            const char **display_name, std::string **slot, const char **scheme,
                            const char **path_segment);
// "scheme://host/segment/suffix" (an empty suffix when null, so the URL ends
// in "/"); null for an unknown type, a null host or no memory. Free the
// result with DadAraFreeResult.
char *DadAraBuildUrl(DadAraUrlType type, const char *host, const char *suffix);
// A copy that ends in "/"; null in, null out. Free with DadAraFreeResult.
char *Slashify(const char *url);

// The handle's URL of a type (owned by the handle) or null; loads the
// configuration first when the handle is not configured.
const char *DadAraGetUrl(DadAraHandle *handle, DadAraUrlType type);
const char *DadAraGetHsmUrl(DadAraHandle *handle);
const char *DadAraGetAuthUrl(DadAraHandle *handle);
// Types 1 to 5: stores one URL in the own-scope file (a null or empty URL
// removes it). Type 0: detects all URLs from a host name.
int DadAraSetUrl(DadAraHandle *handle, DadAraUrlType type, const char *url);
// Stores both main URLs; either may be null or empty, not both.
int DadAraSetUrls(DadAraHandle *handle, const char *auth_url, const char *hsm_url);
