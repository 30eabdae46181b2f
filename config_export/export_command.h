// pontil --export=FORMAT [--export-dir=DIR [--force]] [BRIDGE...]: the configuration of the
// running bridges on standard output or into a directory, without the toolkit.
#pragma once

// Whether the command line asks for an export (an option that starts with --export). If it does,
// the export is made and *status is the program's exit status: 0, 1 when the bridges cannot be read
// or a file cannot be written, 2 for a command line that names an unknown format, bridge or option,
// with nothing on standard output.
bool pontil_export_command(int argc, char **argv, int *status);

// The options above, for the program's --help.
extern const char pontil_export_help[];

// A failure of br_init in words, for the commands that read the bridges without the toolkit.
const char *pontil_bridges_read_failure(int result);
