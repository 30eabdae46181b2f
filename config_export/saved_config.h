// A saved configuration read back: what pontil --export wrote in one of its forms, as the
// settings it holds, and the differences between two of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "export_formats.h"
#include "export_records.h"

// A setting the form holds, in the record's unit; none where the form has it as a comment
// or not at all.
using saved_value = std::optional<uint64_t>;

struct saved_port {
  std::string name;
  std::string bridge;  // the bridge it is attached to
  saved_value settings[export_port_setting_count];
  std::vector<std::string> static_entries;  // "static entry 02:00:00:00:00:01 vlan 5"
  bool static_entries_known = true;         // false where the kernel did not tell them
};

struct saved_bridge {
  std::string name;
  saved_value settings[export_bridge_setting_count];
  std::vector<std::string> addresses;  // "address 192.0.2.1/24", "DHCP for IPv4"
  bool addresses_known = true;         // false where the kernel did not tell them
};

struct saved_config {
  std::vector<saved_bridge> bridges;  // in the order the form names them
  std::vector<saved_port> ports;
};

// Where a saved configuration cannot be read: the file, its line (0 for the file itself)
// and what is wrong.
struct saved_failure {
  std::string file;
  int line = 0;
  std::string what;
};

// A file of the form with the path it is shown by.
struct saved_file {
  std::string path;
  std::string text;
};

// The files at path and their form, told by what path holds: a file is the ip form (with
// the static entries beside it, "static-entries.bridge", where there are any); a directory
// holds the ip form's files, networkd's .netdev and .network files, or NetworkManager's
// keyfiles. False with *failure where path cannot be read or holds none of them.
bool pontil_saved_load(const std::string &path, export_format *format,
                       std::vector<saved_file> *files, saved_failure *failure);

// The configuration that the files of format hold. False with *failure at the first line that
// is not as the export writes it.
bool pontil_saved_read(export_format format, const std::vector<saved_file> &files,
                       saved_config *out, saved_failure *failure);

// The files that format writes of bridges, read back: the running bridges as that form holds
// them, which a saved configuration in it is compared with.
bool pontil_saved_of(export_format format, const std::vector<export_bridge> &bridges,
                     saved_config *out, saved_failure *failure);

// One line a difference between the running configuration and the one saved at path:
// "br0: forward delay 4.00 s running, 15.00 s in PATH", "br1: running, not in PATH".
std::vector<std::string> pontil_saved_differences(const saved_config &running,
                                                  const saved_config &saved,
                                                  const std::string &path);

// What a check of the running bridges against the configuration saved at path found.
struct saved_check {
  int status;  // 0 equal, 1 different, 2 the saved configuration cannot be read
  std::vector<std::string> differences;
  std::string failure;  // where status is 2: "PATH: line 3: WHAT"
};
saved_check pontil_saved_check(const std::string &path, const std::vector<export_bridge> &running);
