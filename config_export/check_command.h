// pontil --check=PATH: the running bridges compared with a configuration that --export saved,
// without the toolkit.
#pragma once

// Whether the command line asks for a check (an option that starts with --check). If it does,
// the check is made and *status is the program's exit status: 0 when the running bridges are as
// saved, 1 when they differ (a line a difference on standard output) or cannot be read, 2 when
// the command line or the saved configuration cannot be read (said on standard error, with the
// file and line).
bool pontil_check_command(int argc, char **argv, int *status);

// The options above, for the program's --help.
extern const char pontil_check_help[];
