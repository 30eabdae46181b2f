// Writing a record's settings through a format's table: values, comments, sections, lines.
#include "export_rows.h"

#include <cstdio>
#include <cstring>

namespace {

bool whole(uint64_t hundredths) { return hundredths % 100 == 0; }

std::string decimal(uint64_t n) { return std::to_string(n); }

// Whole seconds drop the fraction, so 400 gives "4". Otherwise two digits follow the point, padded
// with a zero: 405 gives "4.05", where an unpadded remainder would read as "4.5".
std::string seconds(uint64_t hundredths) {
  if (whole(hundredths)) return decimal(hundredths / 100);
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%02llu", static_cast<unsigned long long>(hundredths / 100),
                static_cast<unsigned long long>(hundredths % 100));
  return text;
}

// Expects a value that reason_left_out has passed: neither unknown nor out of range is checked
// here.
std::string spelt(const export_value &value, value_form form, const format_words &words) {
  switch (form) {
    case value_form::flag:
      return value.number ? words.on : words.off;
    case value_form::inverted_flag:
      return value.number ? words.off : words.on;
    case value_form::state:
      return pontil_export_value_text(value, export_kind::state);
    case value_form::hex:
      return pontil_export_value_text(value, export_kind::mask);
    case value_form::number:
    case value_form::hundredths:
      return decimal(value.number);
    case value_form::seconds:
      return seconds(value.number);
    // The division loses nothing, since reason_left_out has already refused a time with hundredths
    // in this form.
    case value_form::whole_seconds:
      return decimal(value.number / 100);
  }
  return {};
}

// Why value cannot be written by row, or "" where it can.
std::string reason_left_out(const key_row &row, const export_value &value,
                            const export_setting_info &info, const format_words &words) {
  // Tested first, so that the number of an unknown value is never compared or spelt.
  if (value.unknown) return value.unknown;
  if (!row.key) return concat({words.reader, " has no setting for it"});
  // Both bounds are inclusive: with the ip port cost row, 1 to 65535, a cost of 0 is left out and
  // 65535 is written.
  if (value.number < row.min || value.number > row.max) {
    if (row.note) return row.note;
    return concat({words.reader, " takes ", pontil_export_value_text({row.min, nullptr}, info.kind),
                   " to ", pontil_export_value_text({row.max, nullptr}, info.kind)});
  }
  // 200 passes and is written as "2"; 250 is left out rather than rounded.
  if (row.form == value_form::whole_seconds && !whole(value.number))
    return concat({words.reader, " takes whole seconds only"});
  return "";
}

std::string left_out_comment(const std::string &name, const export_value &value,
                             const export_setting_info &info, const std::string &reason) {
  std::string what = info.title;
  // An unknown value has no number to show, so the comment then names the setting alone.
  if (!value.unknown) what.append(" ").append(pontil_export_value_text(value, info.kind));
  std::string line = left_out_line(name, what, reason);
  // The renderers end each comment with a newline of their own; keeping this one would leave a
  // blank line after it.
  line.pop_back();
  return line;
}

// Compares the text, not the pointers. A null section matches nothing, not even another null.
bool same_section(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

}  // namespace

// rows, values and infos run in parallel and must each hold count entries. The results keep the
// section and key pointers of rows, so the table must outlive them.
std::vector<written_setting> write_settings(const std::string &name, const key_row *rows,
                                            const export_value *values,
                                            const export_setting_info *infos, int count, int part,
                                            const format_words &words) {
  std::vector<written_setting> out;
  for (int i = 0; i < count; ++i) {
    const key_row &row = rows[i];
    if (row.part != part) continue;
    const std::string reason = reason_left_out(row, values[i], infos[i], words);
    // A null key marks a comment for the renderers, which test it and never the comment's text.
    if (reason.empty())
      out.push_back({row.section, row.key, spelt(values[i], row.form, words), {}});
    else
      out.push_back(
          {row.section, nullptr, {}, left_out_comment(name, values[i], infos[i], reason)});
  }
  return out;
}

std::string key_value_sections(const std::vector<written_setting> &settings) {
  std::string text;
  std::vector<const char *> sections;
  for (const written_setting &s : settings) {
    // Goes straight into the text, ahead of all headings, which are written only after this loop.
    if (!s.section) {
      text.append(s.comment).append("\n");
      continue;
    }
    bool seen = false;
    for (const char *section : sections) seen = seen || same_section(section, s.section);
    if (!seen) sections.push_back(s.section);
  }
  // The second pass gathers a section's settings even where the table has them apart: rows in A,
  // B, A give A with two lines, then B. A section with nothing but comments still gets its
  // heading.
  for (const char *section : sections)
    text.append("\n").append(section).append("\n").append(section_lines(settings, section));
  return text;
}

std::string section_lines(const std::vector<written_setting> &settings, const char *section) {
  std::string text;
  for (const written_setting &s : settings) {
    if (!same_section(s.section, section)) continue;
    if (s.key)
      text.append(s.key).append("=").append(s.value).append("\n");
    else
      text.append(s.comment).append("\n");
  }
  return text;
}

// Each pair brings its leading space, as in " cost 100 priority 16", so the result can be appended
// directly to a command. It is empty where nothing is written, by which port_lines can tell that
// no second command is needed.
std::string section_words(const std::vector<written_setting> &settings, const char *section) {
  std::string words;
  for (const written_setting &s : settings) {
    if (!s.key || !same_section(s.section, section)) continue;
    words.append(" ");
    // An empty key still counts as written, unlike a null one: the state row gives just " up".
    if (*s.key) words.append(s.key).append(" ");
    words.append(s.value);
  }
  return words;
}

std::string comment_lines(const std::vector<written_setting> &settings) {
  std::string text;
  for (const written_setting &s : settings)
    if (!s.key) text.append(s.comment).append("\n");
  return text;
}

const char *broken_name_rule(const std::string &name, std::span<const name_rule> rules) {
  if (name.empty()) return "it has no name";
  // Holds whether char is signed or not: a byte above 0x7f is either negative or greater than '~'.
  // Space is refused too.
  for (const char c : name)
    if (c <= ' ' || c > '~') return "its name holds bytes beyond printable ASCII";
  for (const name_rule &rule : rules) {
    // The name is not empty here and has no NUL byte, which strchr would find at the end of any
    // rule's bytes.
    if (rule.first && std::strchr(rule.bytes, name[0])) return rule.why;
    if (!rule.first && name.find_first_of(rule.bytes) != std::string::npos) return rule.why;
  }
  return nullptr;
}

// Has no newline, unlike left_out_line, so it can serve as a note by itself; a caller writing it
// into a file adds one.
std::string left_out_note(const char *what, const std::string &name, const char *why) {
  std::string note = "# left out: ";
  return note.append(what)
      .append(" '")
      .append(printable(name))
      .append("' (")
      .append(why)
      .append(")");
}

// Only the name is escaped; what and why are copied as they are and must not hold a newline.
std::string left_out_line(const std::string &name, const std::string &what,
                          const std::string &why) {
  return concat({"# ", printable(name), ": ", what, " left out: ", why, "\n"});
}

std::string static_entry_comments(const export_bridge &br, const std::string &port,
                                  const char *why) {
  std::string text;
  for (const export_static_entry &entry : br.static_entries) {
    if (entry.port != port) continue;
    std::string what = concat({"static entry ", entry.mac});
    // VLAN 0 stands for an entry without one.
    if (entry.vlan) what.append(" vlan ").append(std::to_string(entry.vlan));
    text.append(left_out_line(port, what, why));
  }
  return text;
}

std::string unread_comments(const export_bridge &br) {
  std::string text;
  if (br.addresses_unknown) text.append(left_out_line(br.name, "addresses", br.addresses_unknown));
  if (br.static_entries_unknown)
    text.append(left_out_line(br.name, "static entries", br.static_entries_unknown));
  return text;
}

std::string printable(const std::string &name) {
  std::string text;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Space falls outside the range and becomes \x20. A newline becomes \x0a, so a name cannot
    // break out of its comment line.
    if (byte > ' ' && byte <= '~') {
      text += c;
      continue;
    }
    char escaped[8];
    // Takes the unsigned byte, as a negative char would be widened and print as ffffffc3 instead
    // of c3. Four characters and the terminator fit the buffer.
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    text.append(escaped);
  }
  return text;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}
