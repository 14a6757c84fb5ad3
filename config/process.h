// Child processes of the configuration utility: the one way it runs other
// programs (gpg, gpgconf, the smart-card daemon, /bin/cat, which), plus three
// small helpers the GnuPG commands share.
//
// A child is started without a shell. Where its output goes is chosen by the
// output mode and the echo level together with the run's verbosity (the
// global `verbose`):
//
//   output mode            verbose < echo   echo <= verbose <= 2   verbose >= echo, >= 3
//   RUNCMD_CAPTURE (-1)    captured         console                console
//   RUNCMD_DISCARD (0)     /dev/null        /dev/null              console
//   any other value        console          console                console
//
// Captured output lands in a private temporary file ("/tmp/OrvaltConfigOutput-
// <pid><n>") that is shown on the console (through /bin/cat) only when the
// command fails, and is removed in every case. At verbosity >= echo level the
// command is echoed first as the information message "Executing: '...'".
//
// Every run returns the child's exit status (0 to 255), 128 + n for a child
// ended by signal n, 127 for a program that cannot be executed (not found,
// not executable, empty argument list), 255 when waiting for the child
// failed, or -1 when no child could be created. Callers treat 0 as success.
// The console is switched to its normal line mode ('B') while the child runs
// and put back into the mode it was in afterwards.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

enum : int {
    RUNCMD_CAPTURE = -1,
    RUNCMD_DISCARD = 0,
    RUNCMD_CONSOLE = 1,
};

// Runs args[0] (looked up in PATH when it holds no '/') with the whole vector
// as its arguments. Every element reaches the child as one unchanged
// argument, whatever it holds. This is the front for every command that
// carries a value (a path, a home directory, a file name, a label, a user ID,
// a fingerprint).
int RunCmdArgs(int outputMode, int echoLevel, const std::vector<std::string> &args);

// Runs the command with its standard output and error captured into output
// (at most limit bytes kept) instead of the console; nothing is shown. The
// status as for RunCmdArgs, or -1 when no capture file could be made.
int RunCmdOutput(int echoLevel, const std::vector<std::string> &args, std::string &output, size_t limit = 65536);

// Fronts for literal command lines only (fixed text written in the code): the
// line is split by SplitCommandLine, after every single quote has been turned
// into a double quote (in place, in RunCmd's buffer). Never format a value
// into them: use RunCmdArgs.
int RunCmd(int outputMode, int echoLevel, char *line);
// printf-style: formats into a line of at most 4094 characters (cut beyond);
// a null format returns -1 without running anything.
int RunCmdF(int outputMode, int echoLevel, const char *format, ...) __attribute__((format(printf, 3, 4)));
// As RunCmdF; a null format gives an empty line (status 127).
int RunCmdV(int outputMode, int echoLevel, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

// The tokenizer of the literal fronts: white space (blank, tab, vertical tab,
// form feed) separates words; a double or single quote switches quoting and
// is dropped; a line feed, carriage return or NUL ends the whole line, also
// inside quotes; a backslash escapes the next character (\\ \" \' give the
// character, \n \r \t \v the control character, \0 ends the word's text,
// any other pair, a line break included, is dropped). An empty word ends the
// list; at most 99 words are taken.
std::vector<std::string> SplitCommandLine(const char *line);

// The first character of text that is not white space (blank, tab, line
// feed, vertical tab, form feed, carriage return); null when text is null,
// empty or all white space.
const char *SkipSpace(const char *text);

// directory + '/' + name, where all trailing '/' and '\' of the directory are
// dropped first and one leading '/' or '\' of the name; a name that begins
// with '.' is appended without a separator (a suffix such as ".bak"). An
// empty name gives the directory with exactly one trailing '/'. Empty when
// directory or name is null, or (mustExist non-zero) when nothing exists at
// the result.
std::string AppendPath(const char *directory, const char *name, int mustExist);

// The whole regular file as text, cut at its first NUL and trimmed of white
// space at both ends. 1 on success; 0 with an error message on the console
// (also for an empty file).
int ReadDataFromFile(const char *path, std::string &data);
