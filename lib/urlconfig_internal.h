// Internal to the three modules that bring the server settings into a
// handle: settings.cpp (loading from the configuration files), urls.cpp (the
// URL calls) and ishsm.cpp (detection and the connectivity checks). What
// they share: the contexts of their errors, the URL type table, reading a
// value of an open configuration file, URL text checks, and loading on
// first use.
#pragma once

#include "config.h"
#include "handle.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace urlconfig {

inline constexpr const char *kCtxSetUrl = "DadAraSetUrl";
inline constexpr const char *kCtxSetUrls = "DadAraSetUrls";

struct UrlTypeDetails {
    const char *value_name;
    const char *display_name;
    const char *scheme;
    const char *path_segment;
};

// Indexed by DadAraUrlType - 1.
inline constexpr UrlTypeDetails kUrlTypes[DADARA_URL_COUNT] = {
    {"Auth Server Url", "Auth Server Url", "https", "vavared"},
    {"Hsm Server Url", "Hsm Server Url", "https", "dezeve"},
    {"Timestamp Server Url", "Timestamping Service Url", "https", "timestamp"},
    {"Pks Server Url", "GPG Public Key Server Url", "http", "pks"},
    {"LRX Server Url", "Client Distribution Url", "https", "lrx"},
};

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// Frees a configuration handle, pushing what the store reports.
using OpenConfig = ConfigHandlePtr;

// settings.cpp
OpenConfig Open(DadAraHandle *h, ConfigHandle *config);
// A plain value of the file; false when absent.
bool ReadText(ConfigHandle *config, const char *name, std::string &out);
// Loads the configuration; on running out of memory pushes error 1 and
// leaves the handle not configured. Returns the configured flag.
int LoadConfigurationChecked(DadAraHandle *h);
// Loads when the handle is not configured; the error stack is not cleared.
void LoadWhenNotConfigured(DadAraHandle *h);

// urls.cpp
// Pushes an error and gives the failure result.
int Fail(DadAraHandle *h, const char *context, uint32_t code, const char *message);
// URLs go into request lines and onto the console: none may hold a control
// character.
bool HasControlCharacter(std::string_view text);
// The text with "/" appended unless it already ends in one.
std::string SlashifiedText(std::string_view url);

// ishsm.cpp
// Detection (DadAraSetUrl with type 0): asks the host's signing server what
// it is and stores what it says.
int DetectUrls(DadAraHandle *h, const char *text);

}  // namespace urlconfig
