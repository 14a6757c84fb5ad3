// The command table: every command the daemon knows, in the order HELP
// lists them.
#include "commands.h"

// Maps each request name to its handler, argument summary and help text; HelpCmd walks the rows
// until the null name, so a new row must stand before the last one. A null help text hides a
// command: HELP leaves it out of the list, and "HELP RESTART" answers "Unknown command". A null
// argument text only drops the blank and the summary after the name. Several names may share a
// handler, which is not told which one was used: GETINFO and GETATTR both run GetAttrCmd, so
// either accepts every attribute name, "pid" as well as "KEY-FPR".
const CommandEntry CommandTable[] = {
    {HelpCmd, "HELP", "[<name>]",
     "Display a list of available commands, or usage details about a specific command"},
    {GetAttrCmd, "GETINFO", "<what>",
     "Display information about the running Orvolt Smart Card Daemon.\n\nPossible values of what include:\n"
     "    version        - The version of the server.\n"
     "    pid            - The pid of the server.\n"
     "    socket_name    - The full path to the socket.\n"},
    {SerialNoCmd, "SERIALNO", "[<apptype>]", "Return a serial number that represents the virtual card"},
    {KeyInfoCmd, "KEYINFO", "[--list[=auth|encr|sign]] [--data] <hexstring>",
     "Return information about the specified key."},
    {LearnCmd, "LEARN", "[--force] [--keypairinfo]", "Learn all useful information about the virtual card"},
    {ReadKeyCmd, "READKEY", "[--advanced] <keyid>", "Return the public key that matches the specified key ID."},
    {WriteKeyCmd, "WRITEKEY", "[--force] <keyid>",
     "Store a new secret key, replacing the specified key ID. The keydata must be available in an unprotected "
     "form via an inquiry of \"KEYDATA\"."},
    {GetAttrCmd, "GETATTR", "<name>", "Returns named attributes of the card."},
    {SetAttrCmd, "SETATTR", "<name> <value>", "Modify attributes of the card."},
    {SetDataCmd, "SETDATA", "[--append] <hexstring>", "Set data to be used by a future command."},
    {PKSignCmd, "PKSIGN", "[--hash=rmd160|sha{1,224,256,384,512}|md5] <keyid>",
     "Sign the data previously set with SETDATA using the specified key."},
    {PKVerifyCmd, "PKVERIFY", "<hash length> <signature length> <keyid>",
     "Verify the data previously set with SETDATA using the specified key where the first <hash length> bytes "
     "are of data is the digest and the next <signature length> bytes are the signature."},
    {PKAuthCmd, "PKAUTH", "<keyid>", "Sign the data previously set with SETDATA using the specified key."},
    {PKDecryptCmd, "PKDECRYPT", "[--hash=rmd160|sha{1,224,256,384,512}|md5] <keyid>",
     "Decrypt the data previously set with SETDATA using the specified key."},
    {ExportCmd, "EXPORT", nullptr, nullptr},
    {RecordCmd, "RECORD", nullptr, nullptr},
    {NopCmd, "NOP", nullptr, "No op"},
    {NopCmd, "RESTART", nullptr, nullptr},
    {NopCmd, "OPTION", nullptr, nullptr},
    {NopCmd, "CHECKPIN", nullptr, nullptr},
    {ByeCmd, "BYE", nullptr, "Close the connection"},
    {ByeCmd, "QUIT", nullptr, nullptr},
    {ByeCmd, "EXIT", nullptr, nullptr},
    {ShutdownCmd, "KILLSCD", nullptr, "Stop the OrvaltSCD service"},
    {ShutdownCmd, "SHUTDOWN", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
