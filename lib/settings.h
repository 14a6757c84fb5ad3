// Internal to the library: the steps of settings loading behind the calls of
// dadara/settings.h.
#pragma once

#include "config.h"
#include "dadara/settings.h"
#include "handle.h"

#include <cstdint>
#include <ctime>
#include <string>

// Reads the shared settings of one open file into the handle; `machine` says
// which file it is (for the traces). Returns 1.
int ReadSharedConfiguration(DadAraHandle *handle, int machine, ConfigHandle *config);
// Loads the configuration when the handle is not configured, without
// clearing the error stack; returns the configured flag.
int EnsureConfigured(DadAraHandle *handle);
// The grant an open own-scope file holds, read as loading reads it: the
// access token, the refresh token beside it and the expiry; empty texts and
// 0 for what is absent (a refresh token without an access token counts as
// none). False when a value could not be read.
bool ReadStoredGrant(DadAraHandle *handle, ConfigHandle *config, SecretString &access, SecretString &refresh,
                     int64_t &expiry);
