// The export's command line: its options, its messages and its exit statuses.
#include "export_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "bridgelib.h"
#include "export_formats.h"

// Carries out an export asked for on the command line. pontil_export_command looks for the
// request, read_request parses it into an export_request, and run turns that into bridge records
// and then an export_result, which is printed or handed to save. Each step yields an exit status,
// and say returns the status it is given, so a failing step reports and ends in one return.
// Standard output is written only once the result is complete, or once its files are saved.
const char pontil_export_help[] =
    "--export=FORMAT [BRIDGE...]  Print the configuration that recreates the bridges (all\n"
    "                             without names) for FORMAT: networkd, nm or ip.\n"
    "--export-dir=DIR             Write it into DIR instead, and print the commands that\n"
    "                             install it.\n"
    "--force                      Let --export-dir overwrite files of the same names.";

namespace {

constexpr int failed = 1;
constexpr int usage = 2;

// The has_ flags tell an empty value from an absent option: "--export=" sets has_format with an
// empty format, which run rejects as unknown, and "--export-dir=" is refused instead of falling
// back to standard output.
struct export_request {
  std::string format;
  bool has_format = false;
  std::string dir;
  bool has_dir = false;
  bool force = false;
  std::vector<std::string> bridges;
};

bool starts_with(const char *arg, const char *prefix) {
  return std::strncmp(arg, prefix, std::strlen(prefix)) == 0;
}

// Matches the bare prefix, so "--export" or "--exports" also counts and read_request then says
// what is wrong with it. An argument after "--" is an operand: "-- --export=ip" asks for nothing
// here.
bool asks_for_export(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (starts_with(argv[i], "--export")) return true;
  }
  return false;
}

// Says the message's parts on standard error, after the program's name.
int say(int status, std::initializer_list<std::string_view> message) {
  // No part may be a null pointer, since a string_view made from one has no defined length.
  std::string line = "pontil: ";
  for (const std::string_view part : message) line.append(part);
  std::fprintf(stderr, "%s\n", line.c_str());
  return status;
}

// 0, or the status of a command line that cannot be read, said on standard error.
int read_request(int argc, char **argv, export_request *r) {
  // Turns false at the first "--"; from there each argument is a bridge name, even one that starts
  // with a dash or a second "--".
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (options && std::strcmp(arg, "--") == 0) {
      options = false;
    } else if (options && starts_with(arg, "--export=")) {
      r->format = arg + std::strlen("--export=");
      r->has_format = true;
    } else if (options && starts_with(arg, "--export-dir=")) {
      r->dir = arg + std::strlen("--export-dir=");
      r->has_dir = true;
    } else if (options && std::strcmp(arg, "--export") == 0) {
      return say(usage, {"write --export=FORMAT in one word"});
    } else if (options && std::strcmp(arg, "--export-dir") == 0) {
      return say(usage, {"write --export-dir=DIR in one word"});
    } else if (options && std::strcmp(arg, "--force") == 0) {
      r->force = true;
    } else if (options && arg[0] == '-') {
      // Has to follow the known options, as it takes whatever else starts with a dash, a lone "-"
      // included.
      return say(usage, {"unknown option '", arg, "' with --export"});
    } else {
      r->bridges.emplace_back(arg);
    }
  }
  // Only --export-dir=DIR leads here: asks_for_export has seen an option starting with --export,
  // and its other spellings have returned above.
  if (!r->has_format)
    return say(usage, {"--export-dir needs --export=FORMAT (", pontil_export_format_names(), ")"});
  if (r->has_dir && r->dir.empty()) return say(usage, {"--export-dir needs a directory"});
  if (r->force && !r->has_dir) return say(usage, {"--force goes with --export-dir only"});
  return 0;
}

void print_lines(const std::vector<std::string> &lines) {
  for (const std::string &line : lines) std::printf("%s\n", line.c_str());
}

int save(export_format format, const export_request &r, const export_result &result) {
  std::string path;
  const int failure = pontil_export_save(r.dir, result, r.force, &path);
  if (failure == EEXIST) return say(failed, {path, " exists already; --force overwrites it"});
  if (failure != 0)
    return say(failed, {"cannot write ", path, ": ", pontil_export_save_failure(failure)});
  // The notes wait until the files are in place, so a failed save leaves standard output empty.
  print_lines(result.notes);
  print_lines(pontil_export_install_commands(format, r.dir, result));
  return 0;
}

int run(const export_request &r) {
  export_format format;
  if (!pontil_export_format_by_name(r.format, &format))
    return say(usage,
               {"unknown export format '", r.format, "' (", pontil_export_format_names(), ")"});
  // Must come before pontil_export_read, which looks the bridges up in the model. The format is
  // settled first, so a misspelt one is reported without reading any bridge.
  const int read = br_init();
  if (read != 0)
    return say(failed, {"cannot read the bridges: ", pontil_bridges_read_failure(read)});
  std::vector<export_bridge> bridges;
  std::string missing;
  if (!pontil_export_read(r.bridges, &bridges, &missing))
    return say(usage, {"no bridge named '", missing, "'"});
  // Reached only without names, as a name that is not found has returned above. It counts as
  // success, and no directory is made.
  if (bridges.empty()) return say(0, {"there are no bridges to export"});
  const export_result result = pontil_export_write(format, bridges);
  if (r.has_dir) return save(format, r, result);
  std::fputs(pontil_export_text(result).c_str(), stdout);
  return 0;
}

}  // namespace

const char *pontil_bridges_read_failure(int result) {
  // These two codes are tested before strerror, which would word 1 as the errno value EPERM.
  if (result == 12345) return "the kernel's bridge interface is not version 1";
  if (result == 1) return "a bridge's name or status could not be read";
  return std::strerror(result);
}

bool pontil_export_command(int argc, char **argv, int *status) {
  if (!asks_for_export(argc, argv)) return false;
  export_request r;
  *status = read_request(argc, argv, &r);
  if (*status == 0) *status = run(r);
  return true;
}
