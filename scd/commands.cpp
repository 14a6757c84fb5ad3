// Session and attribute commands: HELP, GETINFO/GETATTR, SETATTR, the
// commands that only answer (NOP and its aliases), close (BYE and its
// aliases) or stop the daemon (KILLSCD, SHUTDOWN), and RECORD.
#include "commands.h"

#include "listener.h"
#include "protocol.h"
#include "scd.h"
#include "text.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

namespace {

int SendOk(ScdConnection *connection)
{
    return Send(connection, "OK\n", 3, 1);
}

struct AttributeName {
    const char *name;
    int code;
    bool needsCards;  // answered from the card list
};

const AttributeName kAttributes[] = {
    {"KEY-ATTR", ATTR_KEY_ATTR, true},
    {"KEY-FPR", ATTR_KEY_FPR, true},
    {"PUBKEY-URL", ATTR_PUBKEY_URL, false},
    {"CERTINFO", ATTR_CERTINFO, false},
    {"KEYPAIRINFO", ATTR_KEYPAIRINFO, true},
    {"DISP-NAME", ATTR_DISP_NAME, true},
    {"SERIALNO", ATTR_SERIALNO, true},
    {"CARD_LIST", ATTR_CARD_LIST, true},
    {"CARD_LIST_HUMAN", ATTR_CARD_LIST_HUMAN, true},
    {"OWNERTRUST", ATTR_OWNERTRUST, true},
    {"READER", ATTR_READER, false},
    {"APPTYPE", ATTR_APPTYPE, false},
    {"CHV-STATUS", ATTR_CHV_STATUS, false},
    {"EXTCAP", ATTR_EXTCAP, false},
    {"version", ATTR_VERSION, false},
    {"pid", ATTR_PID, false},
    {"socket_name", ATTR_SOCKET_NAME, false},
    {"status", ATTR_STATUS, false},
};

}  // namespace

int HelpCmd(ScdConnection *connection, char *line)
{
    char *rest = nullptr;
    char *name = Next(line, &rest, 0);
    if (name && rest)
        return SendErr(connection, SCD_ERR_PARAMETER, "Unexpected argument\n");
    if (!name) {
        for (const CommandEntry *e = CommandTable; e->name; ++e) {
            if (!e->helpText)
                continue;
            if (!SendF(connection, "# %s%s%s\n", e->name, e->argumentText ? " " : "",
                       e->argumentText ? e->argumentText : ""))
                return 0;
        }
        return SendOk(connection);
    }
    for (const CommandEntry *e = CommandTable; e->name; ++e) {
        if (!e->helpText || strcasecmp(e->name, name) != 0)
            continue;
        if (!SendF(connection, "# %s%s%s\n", e->name, e->argumentText ? " " : "",
                   e->argumentText ? e->argumentText : "") ||
            !Send(connection, "#\n", 2, 1) || !SendComment(connection, e->helpText))
            return 0;
        return SendOk(connection);
    }
    return SendErr(connection, SCD_ERR_UNKNOWN_COMMAND, "Unknown command\n");
}

int SendAttr(ScdConnection *connection, int attribute, int)
{
    switch (attribute) {
    case ATTR_CERTINFO:
        return 1;
    case ATTR_READER:
        return SendF(connection, "S READER Orvalt\n");
    case ATTR_APPTYPE:
        return SendF(connection, "S APPTYPE PKCS11\n");
    case ATTR_CHV_STATUS:
        return SendF(connection, "S CHV-STATUS 1 1 1 1 1 1 1\n");
    case ATTR_EXTCAP:
        return SendF(connection,
                     "S EXTCAP gc=%d ki=%d fc=%d pd=%d mcl3=%u aac=%d sm=%d si=%u dec=%d bt=%d kdf=%d\n", 0, 1, 0,
                     0, 8192u, 1, 0, 0u, 1, 0, 1);
    case ATTR_VERSION:
        return SendF(connection, "D %d.%d.%d\n", SCD_VERSION_MAJOR, SCD_VERSION_MINOR, SCD_VERSION_PATCH);
    case ATTR_PID:
        return SendF(connection, "D %d\n", static_cast<int>(getpid()));
    case ATTR_SOCKET_NAME:
        // Only a socket that is really listened on is named.
        if (socketname.empty() || listener < 0)
            return 0;
        return SendData(connection, reinterpret_cast<const unsigned char *>(socketname.data()), socketname.size(),
                        1);
    case ATTR_STATUS:
        return SendF(connection, "D u\n");
    default:
        // PUBKEY-URL is refused; the card attributes come with the card list.
        return 0;
    }
}

int GetAttrCmd(ScdConnection *connection, char *line)
{
    char *rest = nullptr;
    char *name = Next(line, &rest, 0);
    if (!name)
        return SendErr(connection, SCD_ERR_PARAMETER, "Missing required argument\n");
    if (rest)
        return SendErr(connection, SCD_ERR_PARAMETER, "Unexpected argument\n");
    const AttributeName *found = nullptr;
    for (const AttributeName &a : kAttributes)
        if (strcasecmp(a.name, name) == 0)
            found = &a;
    if (!found)
        return SendErr(connection, SCD_ERR_PARAMETER, "Unknown attribute\n");
    if (found->needsCards) {
        std::string what = std::string("the attribute ") + found->name;
        return SendNotBuilt(connection, what.c_str());
    }
    int slot = found->code == ATTR_KEY_ATTR || found->code == ATTR_KEY_FPR ? -2 : -1;
    if (!SendAttr(connection, found->code, slot))
        return SendErr(connection, SCD_ERR_PARAMETER, "Unsupported attribute\n");
    return SendOk(connection);
}

int SetAttrCmd(ScdConnection *connection, char *line)
{
    char *rest = nullptr;
    char *name = Next(line, &rest, 0);
    if (!name || !rest || !*rest)
        return SendErr(connection, SCD_ERR_PARAMETER, "Missing required argument\n");
    if (strcasecmp(name, "CHV-STATUS") != 0)
        return SendErr(connection, SCD_ERR_PARAMETER, "Unsupported attribute\n");
    return SendOk(connection);
}

int NopCmd(ScdConnection *connection, char *)
{
    return SendOk(connection);
}

int ByeCmd(ScdConnection *connection, char *line)
{
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcasecmp(word, "--quiet") != 0)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown option\n");
    }
    return 0;
}

int ShutdownCmd(ScdConnection *connection, char *)
{
    if (!InScriptMode())
        SendOk(connection);
    CloseIPCListener();
    return 0;
}

int RecordCmd(ScdConnection *connection, char *)
{
    return SendErr(connection, SCD_ERR_PARAMETER, "Command not available\n");
}
