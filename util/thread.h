// Detached POSIX threads. The console's busy spinner and the smart-card
// daemon's connections run on these; the daemon links this module without the
// rest of the console framework.
#pragma once

// A function run on a thread of its own with the starter's argument.
typedef void (*CliThreadFunction)(void *argument);

// Starts the function on a new detached thread; 0, or -1 when the thread
// cannot be created. Nobody joins the thread: the caller makes sure that the
// argument outlives it.
int Thread(CliThreadFunction function, void *argument);
