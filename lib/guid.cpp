// GUID texts (libuuid).
#include "sysutil.h"

#include <uuid/uuid.h>

#include <cstdlib>

char *GuidCreate()
{
    // 36 characters of GUID text plus the terminator, which uuid_unparse writes without checking
    // the room.
    auto *text = static_cast<char *>(malloc(37));
    if (!text)
        return nullptr;
    uuid_t id;
    uuid_generate(id);
    uuid_unparse(id, text);
    return text;
}

void GuidFree(char *guid)
{
    free(guid);
}
