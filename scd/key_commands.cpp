// Key commands: the data of the next operation (SETDATA) and the public key
// of a slot (READKEY). The operations that use the data come with the key
// module (see pending.h).
#include "commands.h"

#include "cards.h"
#include "csexp.h"
#include "hsmapi.h"
#include "protocol.h"
#include "scd.h"
#include "sysutil.h"
#include "text.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

int SetDataCmd(ScdConnection *connection, char *line)
{
    bool append = false;
    char *text = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcmp(word, "--") == 0)
            continue;
        if (strcasecmp(word, "--append") == 0) {
            append = true;
            continue;
        }
        if (text)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown argument\n");
        text = word;
    }
    if (!text)
        return SendErr(connection, SCD_ERR_PARAMETER, "Missing required argument\n");
    size_t kept = append && connection->data ? connection->data->size() : 0;
    size_t length = strlen(text);
    if (length > SCD_MAX_DATA_TEXT - kept)
        return SendErr(connection, SCD_ERR_TOO_LARGE, "Data too large\n");
    try {
        if (append && connection->data)
            connection->data->append(text, length);
        else
            connection->data.emplace(text, length);
    } catch (const std::bad_alloc &) {
        return SendErr(connection, SCD_ERR_NO_MEMORY, "Allocation failure\n");
    }
    return Send(connection, "OK\n", 3, 1);
}

int ReadKeyCmd(ScdConnection *connection, char *line)
{
    char *key = nullptr;
    char *rest = line;
    while (char *word = Next(rest, &rest, 0)) {
        if (strcmp(word, "--") == 0 || strcasecmp(word, "--info") == 0)
            continue;
        if (strcasecmp(word, "--advanced") == 0)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unsupported option\n");
        if (strncmp(word, "--", 2) == 0)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown option\n");
        if (key)
            return SendErr(connection, SCD_ERR_PARAMETER, "Unknown argument\n");
        key = word;
    }
    if (!key)
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Unknown key\n");
    CardKey *slot = findKey(key);
    if (!slot)
        return SendErr(connection, SCD_ERR_NOT_FOUND, "Key not found\n");
    if (!HasKey(slot))
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Unknown key\n");
    int flags = slot->object->PublicKey.KeyType == HSM_KEY_RSA ? CSEXP_STANDARD : 0;
    std::unique_ptr<CSExp, int (*)(CSExp *)> tree(CSExpFromHsmObject(slot->object, flags), CSExpFree);
    size_t length = 0;
    MallocPtr<unsigned char> text(tree ? CSExpOut(tree.get(), &length) : nullptr);
    if (!text)
        return SendErr(connection, SCD_ERR_UNKNOWN_KEY, "Invalid key\n");
    if (!SendData(connection, text.get(), length, 1))
        return 0;
    return Send(connection, "OK\n", 3, 1);
}
