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
