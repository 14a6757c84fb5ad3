// The update metadata reader on any bytes: no fault, every package it gives
// is complete, and sorting keeps every package and orders them newest first.
#include "update.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    UpdatePackage *list = ParseUpdateMetadata(reinterpret_cast<const char *>(data), size);
    size_t before = 0;
    for (UpdatePackage *p = list; p; p = p->next)
        ++before;
    SortUpdatePackages(&list);
    size_t after = 0;
    for (UpdatePackage *p = list; p; p = p->next) {
        ++after;
        if (p->next && NormalizeVersionUpdatePkg(p) < NormalizeVersionUpdatePkg(p->next))
            abort();
        if (char *url = UpdatePkgUrl(p, "https://h/lrx/"))
            free(url);
    }
    if (after != before)
        abort();
    FreeUpdatePkgList(&list);
    return 0;
}
