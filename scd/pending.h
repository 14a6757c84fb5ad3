// Commands whose handlers this build does not provide yet. Each stays in the
// command table (and in HELP) and answers error 69 naming itself, never a
// success; a command's real handler replaces its line here.
#pragma once

#include "protocol.h"

#define SCD_NOT_BUILT(handler, word) \
    inline int handler(ScdConnection *connection, char *) { return SendNotBuilt(connection, word); }

// Key commands.
SCD_NOT_BUILT(WriteKeyCmd, "WRITEKEY")
SCD_NOT_BUILT(PKSignCmd, "PKSIGN")
SCD_NOT_BUILT(PKVerifyCmd, "PKVERIFY")
SCD_NOT_BUILT(PKAuthCmd, "PKAUTH")
SCD_NOT_BUILT(PKDecryptCmd, "PKDECRYPT")
SCD_NOT_BUILT(ExportCmd, "EXPORT")

#undef SCD_NOT_BUILT
