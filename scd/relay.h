// The relay: a second start of the daemon that finds an instance running on
// the socket becomes a pipe between its console and that instance.
#pragma once

#include <cstddef>

struct ScdConnection;

// 0 when no instance answers on the path; 1 when it relayed until the
// instance closed the connection (or the instance sent a wrong greeting).
int ProxyListen(const char *path);
// Thread body: sends the console's lines (the script in script mode) to the
// instance, then "BYE --quiet". The argument is the relay's shared record.
void HandleProxyInput(void *relay);
// Script mode: an "S ORVALTSCD-STATUS n [text]" line sets the exit status to
// n and shows the text on standard error.
void HandleOrvaltSCDStatus(const char *line, size_t length);
