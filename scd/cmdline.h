// The daemon's command line: the argument matcher, the path helpers, the
// usage and version texts, and the scripts of the one-shot commands.
#pragma once

#include <string>

// Whether argument number index matches name: leading '-' and '/' are
// skipped, the rest must begin with name (any case); exact: name ends at the
// end, ':' or '='. Then, in this order: matchOnly gives 1; a flag or counter
// is set; else a value is taken (after ':' or '=', else the next argument,
// which index then moves past) into text, else as decimal into integer, else
// boolean is whether it begins with valueText. 0 when it does not match; -1
// when it matches but the value is missing ("Missing argument for '%s'" is
// printed).
int CmdParserGetArgument(int argc, char **argv, int &index, const char *name, bool exact, const char *valueText,
                         std::string *text, int *integer, int *flag, int *counter, int *boolean, bool matchOnly);

// The part of argv0 after its last '/', inside a malloc'd copy handed out
// through copy (free it with FreeProgramName); null when memory runs out.
char *GetProgramName(const char *argv0, char **copy);
void FreeProgramName(char *copy);
// The running program's own path, from the kernel (never worked out from the
// current directory); malloc'd, null when it cannot be read.
char *GetProgramPath();

// directory, one '/', name (trailing '/' and '\' of directory dropped);
// empty for a null argument, or with mustExist when the path does not exist.
std::string AppendPath(const char *directory, const char *name, bool mustExist);
// The path the environment variable names when it exists (joined with
// subdirectory when given, which must exist as well); empty otherwise.
std::string CheckHome(const char *variable, const char *subdirectory);

// Usage text on standard output, naming an unrecognised option or followed
// by extra text when given.
void Usage(const char *unrecognised, const char *extra);
void PrintVersion();

// The script of "select"/"ser": the card by number (byIndex) or by text. The
// value is escaped by the protocol's rule, so it stays one argument of one
// request line.
std::string SelectionScript(const std::string &value, bool byIndex);
