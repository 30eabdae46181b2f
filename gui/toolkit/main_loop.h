// The toolkit's start and its main loop: the standard command line, then events until the end.
// Part of the platform layer over Qt.
#pragma once

// What the command line tells of the program.
struct app_identity {
  const char *name;
  const char *version;
  const char *description;
};

// Initialises the toolkit with the program's command line and answers its standard options
// (--help and --version, and an unknown option, which ends the program, also without a
// display), then calls
// start and runs the main loop until main_quit. Without a display to open windows on it says so
// in one line and ends the program with status 1 before the toolkit starts.
void app_main(int argc, char **argv, const app_identity &identity, void (*start)());

// Ends the main loop at once; the windows still open end with the program.
void main_quit();
