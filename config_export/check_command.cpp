// The check's command line: its options, its messages and its exit statuses.
#include "check_command.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "export_command.h"
#include "export_rows.h"
#include "saved_config.h"

const char pontil_check_help[] =
    "--check=PATH                 Compare the running bridges with the configuration that\n"
    "                             --export saved at PATH (an ip file, or a directory of\n"
    "                             networkd files or NetworkManager keyfiles).";

namespace {

// pontil_saved_check reports with these same numbers: run compares its status with unreadable and
// otherwise returns it unchanged as the exit status, so the values have to agree.
constexpr int different = 1;
constexpr int unreadable = 2;

bool starts_with(const char *arg, const char *prefix) {
  return std::strncmp(arg, prefix, std::strlen(prefix)) == 0;
}

// A bare -- ends the search, so a --check behind it is not a request. The prefix match also takes
// --check alone and misspellings such as --checks, which read_request then refuses with a message.
bool asks_for_check(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (starts_with(argv[i], "--check")) return true;
  }
  return false;
}

// Hands the status back so that a caller can report and return in one statement.
int say(int status, const std::string &message) {
  std::fprintf(stderr, "pontil: %s\n", message.c_str());
  return status;
}

// The path to check, or the status of a command line that cannot be read, said on standard
// error. --host will name the host whose bridges are checked; only this one's can be read yet.
int read_request(int argc, char **argv, std::string *path) {
  bool has_path = false;
  // The first argument that is not --check=PATH ends the reading with a refusal; when --check= is
  // repeated, the last path wins.
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (starts_with(arg, "--check=")) {
      *path = arg + std::strlen("--check=");
      has_path = true;
    } else if (std::strcmp(arg, "--check") == 0) {
      return say(unreadable, "write --check=PATH in one word");
    } else if (std::strcmp(arg, "--host") == 0 || starts_with(arg, "--host=")) {
      return say(unreadable, "--host is not supported yet: --check compares this host's bridges");
    } else {
      return say(unreadable, concat({"unknown argument '", arg, "' with --check"}));
    }
  }
  if (!has_path || path->empty()) return say(unreadable, "--check needs a file or directory");
  return 0;
}

int run(const std::string &path) {
  const int read = br_init();
  // A failure to read the running side shares status 1 with a difference; the message on standard
  // error tells the two apart.
  if (read != 0)
    return say(different, concat({"cannot read the bridges: ", pontil_bridges_read_failure(read)}));
  std::vector<export_bridge> running;
  std::string missing;
  pontil_export_read({}, &running, &missing);
  const saved_check check = pontil_saved_check(path, running);
  if (check.status == unreadable) return say(unreadable, concat({"cannot read ", check.failure}));
  for (const std::string &line : check.differences) std::printf("%s\n", line.c_str());
  return check.status;
}

}  // namespace

bool pontil_check_command(int argc, char **argv, int *status) {
  if (!asks_for_check(argc, argv)) return false;
  std::string path;
  *status = read_request(argc, argv, &path);
  // read_request returns 0 only with a non-empty path, so run never starts on a refused command
  // line.
  if (*status == 0) *status = run(path);
  return true;
}
