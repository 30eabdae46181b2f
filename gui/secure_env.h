// Keeps pontil, when it holds a raised capability, from loading code its caller chose.
#pragma once

// Whether the kernel started this process with raised privileges (its secure-execution
// flag, set for instance when the binary carries a file capability the caller lacks).
bool pontil_running_secure(void);

// Removes the environment variables and the Qt command-line options through which Qt and
// the libraries it starts would load plugins or modules from places the caller chooses.
// argc and argv are edited in place; every dropped option is reported on stderr.
void pontil_scrub_environment(int *argc, char **argv);

// Call first thing in main, before the QApplication exists: scrubs when running secure.
void pontil_secure_environment(int *argc, char **argv);
