// The command table of the daemon and its handlers. A handler runs with the
// command mutex held, gets the rest of the request line after the command
// word (writable, never null, possibly empty) and returns 0 to close the
// connection, otherwise the result of its last reply.
#pragma once

struct ScdConnection;

typedef int (*CommandHandler)(ScdConnection *connection, char *line);

struct CommandEntry {
    CommandHandler handler;
    const char *name;
    const char *argumentText;  // shown by HELP, or null
    const char *helpText;      // null hides the command from HELP
};

// Rows in the order HELP lists them; ended by a row of nulls.
extern const CommandEntry CommandTable[];

// Session and attribute commands (commands.cpp).
int HelpCmd(ScdConnection *connection, char *line);
int GetAttrCmd(ScdConnection *connection, char *line);
int SetAttrCmd(ScdConnection *connection, char *line);
int NopCmd(ScdConnection *connection, char *line);
int ByeCmd(ScdConnection *connection, char *line);
int ShutdownCmd(ScdConnection *connection, char *line);
int RecordCmd(ScdConnection *connection, char *line);

// Card commands (card_commands.cpp).
int SerialNoCmd(ScdConnection *connection, char *line);
int LearnCmd(ScdConnection *connection, char *line);
int KeyInfoCmd(ScdConnection *connection, char *line);

// Key commands (key_commands.cpp).
int SetDataCmd(ScdConnection *connection, char *line);
int ReadKeyCmd(ScdConnection *connection, char *line);
int WriteKeyCmd(ScdConnection *connection, char *line);
// Signing, verification and decryption (sign_commands.cpp).
int PKSignCmd(ScdConnection *connection, char *line);
int PKAuthCmd(ScdConnection *connection, char *line);
int PKVerifyCmd(ScdConnection *connection, char *line);
int PKDecryptCmd(ScdConnection *connection, char *line);
// OpenPGP public keys of the cards (export_command.cpp).
int ExportCmd(ScdConnection *connection, char *line);

// Attribute codes of SendAttr.
enum ScdAttribute : int {
    ATTR_KEY_ATTR = 1,
    ATTR_KEY_FPR = 2,
    ATTR_CERTINFO = 3,
    ATTR_KEYPAIRINFO = 4,
    ATTR_DISP_NAME = 5,
    ATTR_PUBKEY_URL = 6,
    ATTR_SERIALNO = 7,
    ATTR_CARD_LIST = 8,
    ATTR_CARD_LIST_HUMAN = 9,
    ATTR_OWNERTRUST = 10,
    ATTR_READER = 11,
    ATTR_APPTYPE = 12,
    ATTR_CHV_STATUS = 13,
    ATTR_EXTCAP = 14,
    ATTR_VERSION = 15,
    ATTR_PID = 16,
    ATTR_SOCKET_NAME = 17,
    ATTR_STATUS = 18,
    ATTR_KEYINFO = 19,
    ATTR_KEYINFO_DATA = 20,
    // What GnuPG asks any card: the reference of a standard key
    // ("$SIGNKEYID", "$ENCRKEYID", "$AUTHKEYID"), the serial number as a
    // card shows it ("$DISPSERIALNO"), and the creation time of a key.
    ATTR_KEY_REF = 21,
    ATTR_DISP_SERIALNO = 22,
    ATTR_KEY_TIME = 23,
    // Who made the card, by its number in the serial and by name.
    ATTR_MANUFACTURER = 24,
};

// Sends one attribute: slot 1 to 3 for one key, -2 for slots 1 to 3 in
// turn, -1 for none. 0 when the attribute is refused or a reply failed.
int SendAttr(ScdConnection *connection, int attribute, int slot);
