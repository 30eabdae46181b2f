// The export formats: systemd-networkd files, NetworkManager keyfiles and an ip -batch file,
// each written from the export records, and the files put into a directory.
#pragma once

#include <string>
#include <vector>

#include "export_records.h"

enum class export_format { networkd, nm, ip };

struct export_file {
  std::string name;  // a plain file name, no directory
  std::string text;
};

// What one format makes of the records: its files, and a comment line for each bridge or
// port left out whole (one whose name the format cannot write), which no file holds.
struct export_result {
  std::vector<export_file> files;
  std::vector<std::string> notes;
};

// The format named "networkd", "nm" or "ip"; false for any other name.
bool pontil_export_format_by_name(const std::string &name, export_format *format);

// The names the formats go by, for messages: "networkd, nm or ip".
const char *pontil_export_format_names(void);

export_result pontil_export_write(export_format format, const std::vector<export_bridge> &bridges);

// The whole export as one text, as standard output and the preview show it: the notes, then
// every file preceded by a comment line naming it ("# 10-br0.netdev").
std::string pontil_export_text(const export_result &result);

// The commands that install the files once they are in dir, one a line, each word quoted
// for the shell where it must be, and a relative path after "./".
std::vector<std::string> pontil_export_install_commands(export_format format,
                                                        const std::string &dir,
                                                        const export_result &result);

// The refusals of a directory by pontil_export_save, beside errno values: a symbolic link,
// a directory of another user's, one that others than its owner may write in.
constexpr int export_dir_linked = -1;
constexpr int export_dir_not_owned = -2;
constexpr int export_dir_shared = -3;

// Writes every file into dir, made with mode 0700 where it is missing, and refused unless
// it is the user's own and no one else may write in it; every file is made anew there, never
// through a link. A file of the same name that exists is left as it is, and nothing is
// written, unless overwrite. 0, or the errno value or refusal of the first failure with what
// failed in *failed (a path).
int pontil_export_save(const std::string &dir, const export_result &result, bool overwrite,
                       std::string *failed);

// A failure of pontil_export_save in words: "the directory belongs to another user".
const char *pontil_export_save_failure(int failure);
