// The daemon's process-wide values (see scd.h).
#include "scd.h"

// Defines the process-wide variables that scd.h declares, with their values before start-up code
// runs: no handle, no script, descriptors unset.
DadAraHandle *dadara = nullptr;
std::atomic<int> exitCode{0};
std::atomic<int> dataonly{0};
std::string scriptLines;
bool scriptMode = false;
int outfd = -1;
int CONSOLE_FILENO = -1;
int verbose = 0;
int clientonly = 0;
int allEnvironments = 0;
std::string homedir;
std::string socketname;
void *commandMutex = nullptr;
std::atomic<int> running{1};
