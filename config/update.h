// The update and health commands: the distribution service's update
// metadata, the choice of package, its download, check and hand-over to the
// system's package tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One package of the update metadata; a node of a singly linked list. Texts
// are null when the metadata does not give them.
struct UpdatePackage {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;
    char *path = nullptr;      // a whole URL, or a path below the service's "clients/"
    char *filename = nullptr;
    char *format = nullptr;    // "rpm", "deb", ...
    char *arch = nullptr;      // "x86_64", ...
    uint32_t notNewer = 0;     // 1 when not above the client's own version
    UpdatePackage *next = nullptr;
};

// The name under which the client is packaged; a downloaded package must
// carry it.
inline constexpr const char *kClientPackageName = "orvalt-larkspire-client";

// Unlinks the list's first package and frees it; null or empty: nothing.
void FreeUpdatePkgStruct(UpdatePackage **list);
// Frees the whole list and sets it to null.
void FreeUpdatePkgList(UpdatePackage **list);
// major * 1000000 + minor * 1000 + patch, in 64 bits; 0 for null.
int64_t NormalizeVersionUpdatePkg(const UpdatePackage *package);
// The packages of a metadata document in document order (null when none);
// reading stops at the first token that does not fit the layout, keeping
// what was read until then.
UpdatePackage *ParseUpdateMetadata(const char *json, size_t length);
// Sorts newest first; of equal versions the one later in the list comes first.
void SortUpdatePackages(UpdatePackage **list);
// The download URL, or null (no path, no memory). Free with free().
char *UpdatePkgUrl(const UpdatePackage *package, const char *serviceUrl);
// The file name a package is saved under: the text after the last '/',
// without leading dots; empty when nothing is left, or when it holds a
// character that is not printable ASCII.
std::string UpdatePkgFileName(const char *filename);

// Handlers and their bodies.
int DoUpdate();
int DoHealth();
int doUpdate(UpdatePackage **list);
int HealthCheckUpdate();
int GetPkgFormat(const char **format);
int DoInstallUnknown(const char *path);
void UpdateDownloadCB(void *data, int32_t status, const char *statusText, const char *piece, size_t length,
                      int64_t total);
