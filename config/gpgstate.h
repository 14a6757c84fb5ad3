// What sync changed in GnuPG's option files, so that unsync can give the
// user's files back exactly.
//
// Each edit that sync makes to "gpg.conf" or "gpg-agent.conf" is recorded as
// one GpgFileEdit in the state file of the home directory (kGpgStateFile,
// beside the run stamp): the lines it put at the top, and the old lines it
// dropped or commented out, each with its place in the old file. Unsync
// undoes the edits of a file newest first and removes them from the state.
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

    bool operator==(const GpgFileEdit &) const = default;
};

// The state file's text for the edits (oldest first).
std::string FormatGpgState(const std::vector<GpgFileEdit> &edits);

// Reads the state file's text. False, with the reason in why and edits
// empty, for any text that does not follow the format exactly.
bool ParseGpgState(std::string_view text, std::vector<GpgFileEdit> &edits, std::string &why);

// The file as it was before the edit, from its content after it. False when
// the content is not what the edit left (the file was changed since).
bool UndoGpgFileEdit(std::string_view content, const GpgFileEdit &edit, std::string &restored);
