// What sync changed in GnuPG's option files, so that unsync can give the
// user's files back exactly.
//
// Each edit that sync makes to "gpg.conf" or "gpg-agent.conf" is recorded as
// one GpgFileEdit in the state file of the home directory (kGpgStateFile,
// beside the run stamp): the SHA-256 of the file before and after it, the
// lines it put at the top, and the old lines it dropped or commented out,
// each with its place in the old file. The record is written before the file
// is replaced, so that a sync cut short at any point leaves a record of every
// change it made; the digests tell a recorded edit that never reached the
// file from one that did. Unsync undoes the edits of a file newest first and
// removes them from the state.
//
// The state file is outside input on the next run: it is read bounded, and a
// file that does not follow the format is refused as a whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char *kGpgStateFile = ".orvaltscd-sync-state.txt";

// The largest state file read; a sync adds a few hundred bytes.
inline constexpr size_t kGpgStateLimit = 256 * 1024;

// One edit of one option file.
struct GpgFileEdit {
    std::string file;   // "gpg.conf" or "gpg-agent.conf"
    bool created = false;  // the file did not exist before the edit
    // The lines put at the top of the file, in order.
    std::vector<std::string> added;
    // The old lines left out, and those turned into comments ("# " + line):
    // the line's index in the old file and its text, indices increasing.
    std::vector<std::pair<size_t, std::string>> dropped;
    std::vector<std::pair<size_t, std::string>> commented;
    // GpgContentDigest of the content before and after the edit; both empty
    // in records of the first format, which kept none.
    std::string before, after;

    bool operator==(const GpgFileEdit &) const = default;
};

// The SHA-256 of a file's content in lower-case hex (64 digits).
std::string GpgContentDigest(std::string_view content);

// The state file's text for the edits (oldest first).
std::string FormatGpgState(const std::vector<GpgFileEdit> &edits);

// Reads the state file's text (either format). False, with the reason in why
// and edits empty, for any text that does not follow the format exactly.
bool ParseGpgState(std::string_view text, std::vector<GpgFileEdit> &edits, std::string &why);

// The file as it was before the edit, from its content after it, line by
// line: the added lines must stand at the top and the commented lines at
// their places; lines the user added at the end stay. Every restored line
// ends with a line feed. False when the content is not what the edit left.
bool UndoGpgFileEdit(std::string_view content, const GpgFileEdit &edit, std::string &restored);

// How TakeBackGpgFileEdit took an edit back.
enum class GpgUndo {
    Exact,    // restored is the file as the edit found it, byte for byte
    NotMade,  // the content is still what the edit found: it never replaced
              // the file (a sync cut short); restored is the content
    Kept,     // the file was changed since: the edit's own lines were taken
              // out where they still stand, everything else is kept
};
// Takes one edit back from the file's content: exactly when the content is
// what the edit left (or, for a record without digests, reads as it), else
// line by line as far as the edit's lines can still be found.
GpgUndo TakeBackGpgFileEdit(std::string_view content, const GpgFileEdit &edit, std::string &restored);
