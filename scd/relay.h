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
// n and shows the text on standard error. True when the line was one; *status
// (when given) is then n.
bool HandleOrvaltSCDStatus(const char *line, size_t length, long *status = nullptr);
// Script mode: what one reply line (of this process or of the instance the
// relay talks to) means for the exit status. A status line sets it; an error
// line makes it -1, unless a status line of the same reply already named a
// failure, which then stands (the status says what failed, the error only
// that the command did).
void NoteScriptReply(const char *line, size_t length);
