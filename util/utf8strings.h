// UTF-8 character arithmetic and display width. The console framework
// measures every text with these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

int Utf8CPSize(unsigned char first);
int Utf8CPLen(const char *text);
size_t Utf8Strlen(const char *text);
uint32_t Utf8ToCP(const unsigned char *bytes, int length);
// Writes the code point (at most U+10FFFF) as 1 to 4 bytes of UTF-8; returns
// the end of what it wrote.
char *Utf8PutCP(char *out, uint32_t cp);
// Display width of a text; limit is a byte limit, negative for none.
int Utf8DisplayLen(const char *text, long limit);
int Utf8CPDisplayLen(const char *text, int *byte_length);
// Width of one code point: 0 for unprintable ones, 2 for wide ones. Does not
// depend on the process locale.
int CodePointWidth(uint32_t cp);
// Code points that change how the text around them reads without showing
// anything themselves: the bidirectional embeddings, overrides and isolates
// and their marks, and the zero-width spaces and joiners. Text from outside
// shows them escaped, so that a label cannot pass for another.
bool IsHiddenFormatCodePoint(uint32_t cp);

// The text with every ill-formed UTF-8 sequence (each maximal part of one)
// replaced by U+FFFD, so that it can be sent where valid UTF-8 is required.
std::string Utf8ReplaceInvalid(std::string_view text);
// True when the whole text is well-formed UTF-8 (by the same rules).
bool Utf8IsValid(std::string_view text);
