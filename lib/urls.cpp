// Server URLs of a handle: the table of URL types, building URLs, and the
// calls that read and store them. Detection from a host name (type 0) is
// ishsm.cpp's.
#include "urls.h"

#include "urlconfig_internal.h"

#include "errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

using namespace urlconfig;

namespace {

bool KnownType(uint32_t type)
{
    return type >= 1 && type <= DADARA_URL_COUNT;
}

// Whether the handle's URL follows a value stored in machine scope: only
// when the handle holds what the machine file holds, so that a value the
// handle did not take from that file is not replaced behind its back; when
// the file cannot be read it follows.
bool FollowsMachineValue(DadAraHandle *h, const char *value_name, const std::string &held)
{
    ConfigHandle *raw = nullptr;
    DadAraError *error = nullptr;
    if (!ConfigLoadSnapshot(h->instance_name.c_str(), 1, &raw, 0, &error)) {
        AddError(h, error);
        return true;
    }
    OpenConfig machine = Open(h, raw);
    std::string value;
    return ReadText(machine.get(), value_name, value) && !value.empty() && SlashifiedText(value) == held;
}

int StoreUrl(DadAraHandle *h, uint32_t type, const char *url)
{
    LoadWhenNotConfigured(h);
    if (!KnownType(type))
        return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, "Unknown URL type");
    const UrlTypeDetails &d = kUrlTypes[type - 1];
    std::string &slot = h->urls[type - 1];
    bool removing = !url || !*url;
    std::string value;
    if (!removing) {
        // URLs go into request lines and onto the console.
        if (HasControlCharacter(url))
            return Fail(h, kCtxSetUrl, DADARA_ERR_INVALID_ARGUMENT, "URL must not contain control characters");
        MallocText slashified(Slashify(url));
        if (!slashified)
            return Fail(h, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to allocate the URL");
        value = slashified.get();
    }

    bool follows = h->scope == 0 || FollowsMachineValue(h, d.value_name, slot);

    ConfigHandle *raw = nullptr;
    DadAraError *error = nullptr;
    if (!DadAraConfLoadCreate(h->instance_name.c_str(), static_cast<int>(h->scope), &raw, 1, &error)) {
        AddError(h, error);
        return Fail(h, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to load or create the configuration");
    }
    OpenConfig own = Open(h, raw);
    if (removing) {
        DadAraConfDeleteValue(own.get(), d.value_name);
    } else if (!DadAraConfSetValueString(own.get(), d.value_name, value.c_str(), &error)) {
        AddError(h, error);
        return Fail(h, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to set the URL");
    }
    if (!DadAraConfSave(own.get(), &error)) {
        AddError(h, error);
        return Fail(h, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to save the configuration");
    }
    own.reset();
    if (follows && !removing)
        slot = value;
    return 1;
}

}  // namespace

namespace urlconfig {

// Pushes an error and gives the failure result.
int Fail(DadAraHandle *h, const char *context, uint32_t code, const char *message)
{
    SetError(h, context, code, message);
    return 0;
}

bool HasControlCharacter(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string SlashifiedText(std::string_view url)
{
    std::string out(url);
    if (out.empty() || out.back() != '/')
        out += '/';
    return out;
}

}  // namespace urlconfig

int DadAraGetUrlTypeDetails(DadAraHandle *handle, DadAraUrlType type, const char **value_name,
                            const char **display_name, std::string **slot, const char **scheme,
                            const char **path_segment)
{
    if (handle && !DadAraHandleValid(handle))
        return 0;
    if (!KnownType(type)) {
        if (value_name)
            *value_name = nullptr;
        if (display_name)
            *display_name = nullptr;
        if (slot)
            *slot = nullptr;
        return 0;
    }
    const UrlTypeDetails &d = kUrlTypes[type - 1];
    if (value_name)
        *value_name = d.value_name;
    if (display_name)
        *display_name = d.display_name;
    if (slot)
        *slot = handle ? &handle->urls[type - 1] : nullptr;
    if (scheme)
        *scheme = d.scheme;
    if (path_segment)
        *path_segment = d.path_segment;
    return 1;
}

char *DadAraBuildUrl(DadAraUrlType type, const char *host, const char *suffix)
{
    if (!KnownType(type) || !host)
        return nullptr;
    const UrlTypeDetails &d = kUrlTypes[type - 1];
    if (!suffix)
        suffix = "";
    size_t size = strlen(d.scheme) + strlen(host) + strlen(d.path_segment) + strlen(suffix) + 6;
    auto *out = static_cast<char *>(malloc(size));
    if (!out)
        return nullptr;
    snprintf(out, size, "%s://%s/%s/%s", d.scheme, host, d.path_segment, suffix);
    return out;
}

char *Slashify(const char *url)
{
    if (!url)
        return nullptr;
    size_t n = strlen(url);
    bool add = n == 0 || url[n - 1] != '/';
    auto *out = static_cast<char *>(malloc(n + (add ? 2 : 1)));
    if (!out)
        return nullptr;
    memcpy(out, url, n);
    if (add)
        out[n++] = '/';
    out[n] = '\0';
    return out;
}

const char *DadAraGetUrl(DadAraHandle *handle, DadAraUrlType type)
{
    if (!DadAraHandleValid(handle))
        return nullptr;
    LoadWhenNotConfigured(handle);
    if (!KnownType(type))
        return nullptr;
    const std::string &url = handle->urls[type - 1];
    return url.empty() ? nullptr : url.c_str();
}

const char *DadAraGetHsmUrl(DadAraHandle *handle)
{
    return DadAraGetUrl(handle, DadAraUrlTypeHsm);
}

const char *DadAraGetAuthUrl(DadAraHandle *handle)
{
    return DadAraGetUrl(handle, DadAraUrlTypeAuth);
}

int DadAraSetUrl(DadAraHandle *handle, DadAraUrlType type, const char *url)
{
    if (!DadAraHandleValid(handle))
        return 0;
    ClearErrors(handle);
    try {
        if (type == DadAraUrlTypeDetect)
            return DetectUrls(handle, url);
        return StoreUrl(handle, type, url);
    } catch (const std::bad_alloc &) {
        SetError(handle, kCtxSetUrl, DADARA_ERR_FAILED, "Failed to allocate the URL");
        return 0;
    }
}

int DadAraSetUrls(DadAraHandle *handle, const char *auth_url, const char *hsm_url)
{
    if (!DadAraHandleValid(handle))
        return 0;
    DadAraHandle *h = handle;
    ClearErrors(h);
    try {
        LoadWhenNotConfigured(h);
        bool auth_given = auth_url && *auth_url;
        bool hsm_given = hsm_url && *hsm_url;
        if (!auth_given && !hsm_given)
            return Fail(h, kCtxSetUrls, DADARA_ERR_INVALID_ARGUMENT,
                            "auth_url and hsm_url cannot both be NULL or empty");
        if ((auth_given && HasControlCharacter(auth_url)) || (hsm_given && HasControlCharacter(hsm_url)))
            return Fail(h, kCtxSetUrls, DADARA_ERR_INVALID_ARGUMENT, "URL must not contain control characters");
        const UrlTypeDetails &auth = kUrlTypes[DadAraUrlTypeAuth - 1];
        const UrlTypeDetails &hsm = kUrlTypes[DadAraUrlTypeHsm - 1];
        std::string &auth_slot = h->urls[DadAraUrlTypeAuth - 1];
        std::string &hsm_slot = h->urls[DadAraUrlTypeHsm - 1];

        bool auth_follows = true, hsm_follows = true;
        if (h->scope == 1) {
            ConfigHandle *raw = nullptr;
            DadAraError *error = nullptr;
            if (ConfigLoadSnapshot(h->instance_name.c_str(), 1, &raw, 0, &error)) {
                OpenConfig machine = Open(h, raw);
                std::string value;
                auth_follows = ReadText(machine.get(), auth.value_name, value) && !value.empty() &&
                               SlashifiedText(value) == auth_slot;
                hsm_follows = ReadText(machine.get(), hsm.value_name, value) && !value.empty() &&
                              SlashifiedText(value) == hsm_slot;
            } else {
                AddError(h, error);
            }
        }

        ConfigHandle *raw = nullptr;
        DadAraError *error = nullptr;
        if (!DadAraConfLoadCreate(h->instance_name.c_str(), static_cast<int>(h->scope), &raw, 1, &error)) {
            AddError(h, error);
            return Fail(h, kCtxSetUrls, DADARA_ERR_FAILED, "Failed to load or create the configuration");
        }
        OpenConfig own = Open(h, raw);
        if (auth_given && !DadAraConfSetValueString(own.get(), auth.value_name, auth_url, &error)) {
            AddError(h, error);
            return Fail(h, kCtxSetUrls, DADARA_ERR_FAILED, "Failed to set the Auth Server URL");
        }
        if (hsm_given && !DadAraConfSetValueString(own.get(), hsm.value_name, hsm_url, &error)) {
            AddError(h, error);
            return Fail(h, kCtxSetUrls, DADARA_ERR_FAILED, "Failed to set the Hsm Server URL");
        }
        if (!DadAraConfSave(own.get(), &error)) {
            AddError(h, error);
            return Fail(h, kCtxSetUrls, DADARA_ERR_FAILED, "Failed to save the configuration");
        }
        own.reset();
        // The file keeps the texts as given; the handle's copies end in "/"
        // like every URL it holds, since request paths are appended to them.
        if (auth_given && auth_follows) {
            try {
                auth_slot = SlashifiedText(auth_url);
            } catch (const std::bad_alloc &) {
                return Fail(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate auth url");
            }
        }
        if (hsm_given && hsm_follows) {
            try {
                hsm_slot = SlashifiedText(hsm_url);
            } catch (const std::bad_alloc &) {
                return Fail(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate hsm url");
            }
        }
        return 1;
    } catch (const std::bad_alloc &) {
        SetError(h, kCtxSetUrls, DADARA_ERR_NO_MEMORY, "Could not allocate URL");
        return 0;
    }
}
