// Text helpers shared by the daemon's modules: the protocol tokenizer, line
// splitting, formatted appending, hex dumps to the trace, ISO 8601 times and
// the display names of OpenPGP packets, subpackets and key purposes.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// The next token of a request line, decoded and terminated in place. Leading
// white space is skipped; the token ends at the end of the text, a line feed
// or a carriage return, and (unless keepBlanks) at white space. "%XX" with
// two hex digits becomes that byte; any other '%' stays as typed. When the
// token ended at white space, *rest is the first non-blank after it (null
// when only blanks follow); otherwise *rest is null. Null for an empty token.
char *Next(char *text, char **rest, int keepBlanks);

// The next line after leading white space (so empty lines are skipped), not
// terminated: *length is its length without the line end, *rest what follows
// the line end and the white space after it. Null when no line is left.
const char *NextLine(const char *text, const char **rest, size_t *length);

// The byte of two hex digits (either case) with *count 2; 0 with *count 0
// when either character is not a hex digit.
unsigned char DecodeChar(const char *two, int *count);

// Appends at most 4094 formatted characters to text; a longer result is
// refused whole (text unchanged) and gives 0.
int AppendF(std::string &text, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Traces bytes as lines of at most 32 bytes in upper-case hex, the first
// behind the label (80 blanks when null), the others behind as many blanks.
void DumpData(const char *label, const unsigned char *bytes, size_t length);

// Seconds since 1970 (UTC) of "Y-M-DTh:m:s" with an optional fraction; 0
// unless all six numbers were read.
time_t parseISO8601datetime(const char *text);
// "YYYY-MM-DDThh:mm:ssZ" (UTC) into buffer: 1 when it was written whole.
int buildISO8601datetime(time_t seconds, char *buffer, size_t size);

const char *packetName(int type);
const char *subpacketName(int type);
const char *purposeName(int purpose);

