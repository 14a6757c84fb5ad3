// Key commands: the data of the next operation (SETDATA). The operations that
// use it come with the key module (see pending.h).
#include "commands.h"

#include "protocol.h"
#include "scd.h"
#include "text.h"

#include <strings.h>

#include <cstring>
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
