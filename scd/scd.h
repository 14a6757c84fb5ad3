// The smart-card daemon's process-wide state: one daemon per process, set up
// by main and read by the connection, command and card modules. Commands of
// different connections run side by side: the card lists they read do not
// change (cards.h), the library handles are taken in turns (handles.h), and
// the little that is shared and changes is under commandMutex.
#pragma once

#include "dadara/handle.h"

#include <atomic>
#include <string>

inline constexpr int SCD_VERSION_MAJOR = 24;
inline constexpr int SCD_VERSION_MINOR = 3;
inline constexpr int SCD_VERSION_PATCH = 0;

// The library handle for instance "scd": used only inside a HandleUse.
extern DadAraHandle *dadara;
// The process exit status; script mode sets it from the status and error
// replies (the last one wins).
extern std::atomic<int> exitCode;
// Data-only output: protocol replies are suppressed on the console and only
// payload bytes are written, raw.
extern std::atomic<int> dataonly;
// The one-shot script that the console connection reads instead of standard
// input; consumed from the front. Only the console connection (or the relay's
// input thread) reads it.
extern std::string scriptLines;
// Set once at start-up when there is a script; never changes afterwards.
extern bool scriptMode;
// The "--out" file; console output goes there instead of the saved standard
// output. -1 when none.
extern int outfd;
// Standard output as it was at start (standard output itself then points at
// standard error, so stray output cannot corrupt the protocol). -1 when none.
extern int CONSOLE_FILENO;
extern int verbose;
extern int clientonly;
// "scdalltypes" is "on": cards are made from keys of every environment type.
extern int allEnvironments;
// GnuPG home directory and the socket path in it; empty when unknown.
extern std::string homedir;
extern std::string socketname;
// Held for a moment while a command finds its connection's card, while the
// configuration is written, and while shut-down stops the daemon; never
// across a server request or a reply. Made once and never destroyed, so that
// a connection thread still waiting for it at shut-down never touches a
// destroyed mutex.
extern void *commandMutex;
// Cleared at shut-down, under commandMutex; a connection that obtains the
// mutex checks it before touching anything shared.
extern std::atomic<int> running;

// GnuPG error numbers sent in "ERR" replies.
enum ScdErrorCode : int {
    SCD_ERR_GENERAL = 1,
    SCD_ERR_BAD_SIGNATURE = 8,
    SCD_ERR_NO_SECKEY = 17,
    SCD_ERR_UNKNOWN_KEY = 19,
    SCD_ERR_NOT_FOUND = 27,
    SCD_ERR_PUBKEY_ALGO = 41,
    SCD_ERR_NETWORK = 48,
    SCD_ERR_BAD_SECKEY = 58,
    SCD_ERR_TOO_LARGE = 67,
    SCD_ERR_NOT_IMPLEMENTED = 69,
    SCD_ERR_INV_DATA = 79,
    SCD_ERR_OPERATION_FAILED = 108,
    SCD_ERR_CARD_NOT_PRESENT = 112,
    SCD_ERR_CONFIGURATION = 115,
    SCD_ERR_TRY_LATER = 131,
    SCD_ERR_SERVER_FAILED = 219,
    SCD_ERR_IPC_UNEXPECTED = 274,
    SCD_ERR_UNKNOWN_COMMAND = 275,
    SCD_ERR_IPC_SYNTAX = 276,
    SCD_ERR_IPC_CANCELED = 277,
    SCD_ERR_PARAMETER = 280,
    SCD_ERR_NOT_AUTHENTICATED = 314,
    SCD_ERR_NO_MEMORY = 32854,
};

// Whether the process serves a one-shot script.
inline bool InScriptMode()
{
    return scriptMode;
}
