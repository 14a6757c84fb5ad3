// Allocation tracker for debugging builds.
//
// A tracked build force-includes this header (-include) into every source, so
// that malloc, calloc, realloc, free, strdup, memcpy, memset, DictCreate and
// DictDestroy carry the caller's file and line into the tracker, which records
// every live block, notices frees and reallocations of blocks it never handed
// out and copies or fills that run past the end of a block, and writes a leak
// and error report (ShutMemDown). The Unchecked_ calls bypass the tracking.
//
// The C and C++ standard headers that declare these functions, and the
// dictionary header, are included before the names are replaced, so their
// declarations stay intact; a header that a source includes later sees the
// replacements (the C++ library's own headers call the compiler's built-ins).
// The tracker itself, and code that must see the plain functions, define
// ALLOCWATCH_NO_MACROS.
#pragma once

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <wchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// By its path from here: sources without the library's include directory get
// this header too.
#include "../util/dict.h"

void *Malloc_Internal(size_t size, const char *file, int32_t line);
void *Calloc_Internal(size_t count, size_t size, const char *file, int32_t line);
void *Realloc_Internal(void *block, size_t size, const char *file, int32_t line);
void Free_Internal(void *block, const char *file, int32_t line);
char *Strdup_Internal(const char *text, const char *file, int32_t line);
void *Memcpy_Internal(void *destination, const void *source, size_t length, const char *file, int32_t line);
void *Memset_Internal(void *destination, int byte, size_t length, const char *file, int32_t line);
// The block changes owner: its record takes the caller's file and line.
void Reassign_Internal(void *block, const char *file, int32_t line);
Dict *DictCreate_Internal(const char *file, int32_t line);
void DictDestroy_Internal(Dict *dict, const char *file, int32_t line);

void Unchecked_free(void *block);
void *Unchecked_malloc(size_t size);
void *Unchecked_calloc(size_t count, size_t size);
void *Unchecked_memset(void *destination, int byte, size_t length);
void *Unchecked_memcpy(void *destination, const void *source, size_t length);

// Bytes held by the live tracked blocks.
size_t MuxxerInternGetMemory();

// Creates "/tmp/<prefix>-<pid><n>" exclusively with mode 0600 (prefix "xpl"
// when null; the first free n from 0 to 9999) and writes its name into the
// buffer. Null when the name does not fit into length - 1 characters or no
// file could be created.
char *GetTempFileBuf(const char *prefix, char *buffer, size_t length);

// Appends the report of every record to the file at path (created 0600 when
// missing), writes the summary there and, when to_stdout is set, also to
// standard output, hands back the counts (each pointer may be null) and empties
// the table. When the file cannot be opened the counts are -1, -2, -3 and -4
// and the table stays.
void ShutMemDownDetails(const char *path, int to_stdout, long *leaks, long *illegal_frees,
                        long *illegal_reallocs, long *overwrites);
// The same with the summary on standard output, followed by
// "Error details in     : <path>" without a line feed.
void ShutMemDown(const char *path);

#ifndef ALLOCWATCH_NO_MACROS

// Code that names the functions through std:: reaches the tracked calls too.
namespace std {
using ::Free_Internal;
using ::Malloc_Internal;
using ::Calloc_Internal;
using ::Realloc_Internal;
using ::Strdup_Internal;
using ::Memcpy_Internal;
using ::Memset_Internal;
}  // namespace std

#undef malloc
#undef calloc
#undef realloc
#undef free
#undef strdup
#undef memcpy
#undef memset
#define malloc(size) Malloc_Internal((size), __FILE__, __LINE__)
#define calloc(count, size) Calloc_Internal((count), (size), __FILE__, __LINE__)
#define realloc(block, size) Realloc_Internal((block), (size), __FILE__, __LINE__)
#define free(block) Free_Internal((block), __FILE__, __LINE__)
#define strdup(text) Strdup_Internal((text), __FILE__, __LINE__)
#define memcpy(destination, source, length) Memcpy_Internal((destination), (source), (length), __FILE__, __LINE__)
#define memset(destination, byte, length) Memset_Internal((destination), (byte), (length), __FILE__, __LINE__)
#define DictCreate() DictCreate_Internal(__FILE__, __LINE__)
#define DictDestroy(dict) DictDestroy_Internal((dict), __FILE__, __LINE__)

#endif
