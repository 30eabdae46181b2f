// How the formats write a record: a table row per setting gives its key and what the reader
// takes, and two renderers lay the written settings out as key-value sections or as the
// words of a command line. Internal to the formats.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export_records.h"

// How a setting's value is spelt.
enum class value_form {
  flag,           // the format's words for on and off
  inverted_flag,  // the format's word for on where the value is off, and the other way round
  state,          // "up" or "down"
  hex,            // hexadecimal: "0xfff8"
  number,         // decimal
  seconds,        // seconds, with the hundredths where there are any: "4", "4.05"
  whole_seconds,  // seconds only: a time with hundredths cannot be written
  hundredths,     // the time's 1/100 s as a whole number: "405"
};

// One setting in one format. A row without a key is a setting the format has no word for.
struct key_row {
  int part;             // which of the record's files or lines it goes into, by the format
  const char *section;  // "[Bridge]", or the words a command line starts with
  const char *key;
  value_form form;
  uint64_t min, max;  // what the reader takes, in the record's unit
  const char *note;   // why a value beyond them cannot be written; nullptr: say the range
};

struct format_words {
  const char *reader;  // "networkd", in comments
  const char *on, *off;
};

// One setting as written: a key and its value, or a comment saying why it is left out.
struct written_setting {
  const char *section;
  const char *key;
  std::string value;
  std::string comment;  // "# ..." where the setting is left out
};

// The settings of one part of the record of that name, in the order of the table.
std::vector<written_setting> write_settings(const std::string &name, const key_row *rows,
                                            const export_value *values,
                                            const export_setting_info *infos, int count, int part,
                                            const format_words &words);

// "[Section]" lines with "key=value" under them, in the order the sections first appear;
// a comment goes into its setting's section, or before every section without one.
std::string key_value_sections(const std::vector<written_setting> &settings);

// The "key=value" lines of one section's written settings, its comments among them.
std::string section_lines(const std::vector<written_setting> &settings, const char *section);

// The " key value" pairs of one section's written settings, for a command line; a setting
// without a key word ("") as its value alone.
std::string section_words(const std::vector<written_setting> &settings, const char *section);

// The comment lines of the settings left out, each with its newline.
std::string comment_lines(const std::vector<written_setting> &settings);

// A rule of the names a reader takes as they are: none of bytes in the name (at its start
// only, where first), which the reader reads as why says.
struct name_rule {
  const char *bytes;
  bool first;
  const char *why;
};

// Why a reader would not take name as it is: the first of rules that it breaks, or nullptr.
// No reader is given bytes beyond printable ASCII.
const char *broken_name_rule(const std::string &name, std::span<const name_rule> rules);

// "# left out: bridge 'b%1' (networkd refuses '%' in a name)", the name printable.
std::string left_out_note(const char *what, const std::string &name, const char *why);

// "# NAME: WHAT left out: WHY", with its newline, the name printable.
std::string left_out_line(const std::string &name, const std::string &what,
                          const std::string &why);

// A comment line for each static entry of br that forwards to port, which the reader
// cannot hold for why.
std::string static_entry_comments(const export_bridge &br, const std::string &port,
                                  const char *why);

// The comment lines for what of br's the kernel did not tell: its addresses, its static
// entries.
std::string unread_comments(const export_bridge &br);

// A name as a comment may show it: any byte that is no printable ASCII as \xHH.
std::string printable(const std::string &name);

// The parts one after another (appended: GCC 12 at -O3 warns falsely on "x" + std::string).
std::string concat(std::initializer_list<std::string_view> parts);
