// Reading back what the export writes, by the formats' own tables of keys, and comparing.
#include "saved_config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "export_formats_internal.h"
#include "export_rows.h"

namespace {

// Turns a saved configuration and the running bridges into two records of the same type and lists
// where they differ. The saved side goes from a path to file texts, then through its format's
// reader into bridges and ports found by name. The running side is written out in that same format
// and read by the same reader, so both sides share one spelling. Settings are looked up in the
// writer's key rows, where a row's index is also the setting's index. Loading comes first, since
// it picks the format that the later steps use.
constexpr char not_written[] = "not a line that pontil --export writes";

bool decimal(const std::string &text, uint64_t *n) {
  // strtoull alone would take leading blanks and a sign ("-1" wraps to a huge number), so anything
  // but digits is refused before it.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull reports overflow through errno but does not reset it on success, so a value left by
  // an earlier call would look like a failure here.
  errno = 0;
  *n = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// "4" or "4.05" as 1/100 s.
bool seconds(const std::string &text, uint64_t *hundredths) {
  // Without a dot, substr(0, npos) is the whole text and part stays 0: "4" gives 400. "4.05" gives
  // 4 * 100 + 5 = 405.
  const size_t dot = text.find('.');
  uint64_t whole = 0, part = 0;
  if (!decimal(text.substr(0, dot), &whole)) return false;
  // The dot and what follows must be three characters, hence two digits. "4.5" is refused, since
  // its 5 would otherwise count as 5 hundredths instead of 50.
  if (dot != std::string::npos && (text.size() - dot != 3 || !decimal(text.substr(dot + 1), &part)))
    return false;
  *hundredths = whole * 100 + part;
  return true;
}

// The value as the row spells it, in the record's unit: the inverse of the writer's spelling.
bool read_value(const std::string &text, const key_row &row, const format_words &words,
                uint64_t *out) {
  // The spelling must match exactly, case included; any other word is a failure, not a 0.
  const auto one_of = [&](const char *yes, const char *no) {
    if (text == yes)
      *out = 1;
    else if (text == no)
      *out = 0;
    else
      return false;
    return true;
  };
  switch (row.form) {
    case value_form::flag:
      return one_of(words.on, words.off);
    case value_form::inverted_flag:
      // The words change places: networkd's UseBPDU=no is read as 1, the setting being on where
      // the key says no.
      return one_of(words.off, words.on);
    case value_form::state:
      return one_of("up", "down");
    case value_form::hex:
      // At least one digit must follow "0x". The digits are checked first, since strtoull would
      // stop at a bad one and return what came before it.
      if (text.size() < 3 || text.compare(0, 2, "0x") != 0 ||
          text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
        return false;
      *out = std::strtoull(text.c_str() + 2, nullptr, 16);
      return true;
    case value_form::number:
    case value_form::hundredths:
      return decimal(text, out);
    case value_form::seconds:
      return seconds(text, out);
    case value_form::whole_seconds:
      // The record counts in 1/100 s, so "15" becomes 1500, the same number that the seconds form
      // makes of "15.00".
      if (!decimal(text, out)) return false;
      *out *= 100;
      return true;
  }
  return false;
}

// A row's key is null where the format has no key for the setting. The null test keeps such a row
// from matching, and from being compared with a string, which a null pointer does not allow.
bool same(const char *a, const std::string &b) { return a && b == a; }

// The row of section and key among count rows, or -1.
int row_of(const key_row *rows, int count, const std::string &section, const std::string &key) {
  // The index found is used for the settings array as well, so rows must stay in the order of the
  // settings.
  for (int i = 0; i < count; ++i)
    if (same(rows[i].section, section) && same(rows[i].key, key)) return i;
  return -1;
}

// What one file's reader has at hand: where it is, to say so.
struct reading {
  // A reference, not a copy: a reading must not outlive the file it reports on.
  const saved_file &file;
  int line;
  saved_failure *failure;

  // Returns false, so that a reader can record the failure and leave in one statement.
  bool fail(const std::string &what) const {
    *failure = {file.path, line, what};
    return false;
  }
};

// Names and values are kept as a terminal may show them, whatever bytes a file holds.
saved_bridge &bridge_named(saved_config *config, const std::string &name) {
  // Names are stored in printable form, so a lookup has to convert its name the same way before
  // comparing.
  const std::string shown = printable(name);
  for (saved_bridge &br : config->bridges)
    if (br.name == shown) return br;
  // Adding a bridge may move the vector's elements, so a reference returned earlier must not be
  // used after a call that adds another.
  config->bridges.push_back({});
  config->bridges.back().name = shown;
  return config->bridges.back();
}

// Finds or adds the port. An empty bridge means that the caller does not know it, and leaves the
// one on record, so a port's settings and its attachment may come from different lines in either
// order. As with bridges, adding a port may invalidate references returned earlier.
saved_port &port_named(saved_config *config, const std::string &name, const std::string &bridge) {
  const std::string shown = printable(name);
  saved_port *port = nullptr;
  for (saved_port &p : config->ports)
    if (p.name == shown) port = &p;
  if (!port) {
    config->ports.push_back({});
    port = &config->ports.back();
    port->name = shown;
  }
  if (!bridge.empty()) port->bridge = printable(bridge);
  return *port;
}

// Sets the setting of section and key among rows into settings; a key that no row has is
// refused where strict, else left alone (a key-value file may hold keys of the user's own).
bool set_setting(const reading &r, const key_row *rows, int count, const format_words &words,
                 const std::string &section, const std::string &key, const std::string &value,
                 saved_value *settings, bool strict) {
  // A key that occurs twice sets the same element twice, so its last value stands.
  const int i = row_of(rows, count, section, key);
  if (i < 0) return strict ? r.fail(concat({"unknown setting '", printable(key), "'"})) : true;
  // The value is read into a local first, so a refused one leaves the setting as it was.
  uint64_t n = 0;
  if (!read_value(value, rows[i], words, &n))
    return r.fail(concat({"'", printable(value), "' is no value of ", key}));
  settings[i] = n;
  return true;
}

// ---- The ip form: ip -batch and bridge -batch lines.

// The words of a line as ip -batch reads them: a word that starts with a quote runs to the
// same quote; '#' ends the line.
bool batch_words(const std::string &line, std::vector<std::string> *words) {
  // Quotes and '#' count only where a word starts: in a#b or a"b they are plain characters. For
  // example, name "br 0" up gives the three words name, br 0 and up.
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"' || c == '\'') {
      const size_t end = line.find(c, i + 1);
      // Words found before the open quote stay in the list, so the caller must not use it after a
      // failure.
      if (end == std::string::npos) return false;
      words->push_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      // On the last word end is npos; substr then cuts its length to what is left, and i is set to
      // the line's end to stop the loop.
      const size_t end = line.find_first_of(" \t", i);
      words->push_back(line.substr(i, end - i));
      i = end == std::string::npos ? line.size() : end;
    }
  }
  return true;
}

bool starts(const std::vector<std::string> &w, std::initializer_list<const char *> head) {
  // The length is checked before any word is read. It covers the words of head alone, so callers
  // test the size again before they index further.
  if (w.size() < head.size()) return false;
  size_t i = 0;
  for (const char *word : head)
    if (w[i++] != word) return false;
  return true;
}

// The words after a link's name: its state, then "type KIND" and key-value pairs.
bool ip_settings(const reading &r, const std::vector<std::string> &w, size_t from, const char *kind,
                 const key_row *rows, int count, saved_value *settings) {
  const format_words &words = iproute2_tables.words;
  size_t i = from;
  // The state stands alone, without a key word.
  if (i < w.size() && w[i] != "type") {
    // The index is used unchecked, so the rows passed in must include the one for the state.
    const int state = row_of(rows, count, "state", "");
    uint64_t up = 0;
    if (!read_value(w[i], rows[state], words, &up)) return r.fail(not_written);
    settings[state] = up;
    ++i;
  }
  // A line may end after the name or the state, as "link set dev eth0 up" does; no type is needed
  // then.
  if (i == w.size()) return true;
  if (w[i] != "type" || i + 1 == w.size() || w[i + 1] != kind) return r.fail(not_written);
  const std::string section = concat({"type ", kind});
  // Skips "type" and the kind, then goes by pairs. An odd word at the end has no value and is
  // refused rather than read past the end of w.
  for (i += 2; i < w.size(); i += 2) {
    if (i + 1 == w.size()) return r.fail(concat({"'", printable(w[i]), "' has no value"}));
    // Strict, unlike the key-value forms: a word that no row knows is an error here.
    if (!set_setting(r, rows, count, words, section, w[i], w[i + 1], settings, true)) return false;
  }
  return true;
}

// Tests the line against each shape the export writes and passes its words to the record. Each
// test checks the word count before it indexes a word, and a line that fits no shape is refused.
bool ip_line(const reading &r, const std::vector<std::string> &w, saved_config *out) {
  const format_tables &t = iproute2_tables;
  // A blank line, or one that is a comment throughout, has no words.
  if (w.empty()) return true;
  if (starts(w, {"link", "add", "name"}) && w.size() > 3) {
    saved_bridge &br = bridge_named(out, w[3]);
    return ip_settings(r, w, 4, "bridge", t.bridge_rows, export_bridge_setting_count, br.settings);
  }
  if (starts(w, {"address", "add"}) && w.size() == 5 && w[3] == "dev") {
    bridge_named(out, w[4]).addresses.push_back(concat({"address ", printable(w[2])}));
    return true;
  }
  // Has to come before the general "link set dev" case, which would take "master" for a state and
  // refuse the line.
  if (starts(w, {"link", "set", "dev"}) && w.size() == 6 && w[4] == "master") {
    port_named(out, w[3], w[5]);
    return true;
  }
  if (starts(w, {"link", "set", "dev"}) && w.size() > 4)
    return ip_settings(r, w, 4, "bridge_slave", t.port_rows, export_port_setting_count,
                       port_named(out, w[3], "").settings);
  // The full form is "fdb add MAC dev PORT master static vlan ID", nine words, or seven without
  // the VLAN. The size test comes first so that w[7] exists.
  const bool vlan = w.size() == 9 && w[7] == "vlan";
  if (starts(w, {"fdb", "add"}) && (w.size() == 7 || vlan) && w[3] == "dev" && w[5] == "master" &&
      w[6] == "static") {
    // The text is the entry's identity when the two sides are compared, so a change in its wording
    // has to reach both.
    std::string entry = concat({"static entry ", printable(w[2])});
    if (vlan) entry.append(" vlan ").append(printable(w[8]));
    port_named(out, w[4], "").static_entries.push_back(entry);
    return true;
  }
  return r.fail(not_written);
}

bool read_ip(const saved_file &file, saved_config *out, saved_failure *failure) {
  std::istringstream text(file.text);
  std::string line;
  // Lines count from 1, since 0 in a failure stands for the whole file.
  for (int n = 1; std::getline(text, line); ++n) {
    const reading r{file, n, failure};
    // ip -batch joins a line that ends in '\' to the next; the export never writes one.
    if (!line.empty() && line.back() == '\\') return r.fail(not_written);
    std::vector<std::string> words;
    if (!batch_words(line, &words)) return r.fail("a quote is not closed");
    // The first bad line ends the reading. What earlier lines gave stays in out, so the record is
    // of no use after a failure.
    if (!ip_line(r, words, out)) return false;
  }
  return true;
}

// ---- The key-value forms: networkd's files and NetworkManager's keyfiles.

struct key_value {
  std::string section, key, value;
  int line;
};

// The "[Section]" and "key=value" lines of a file; comments and empty lines are left out.
bool key_values(const saved_file &file, std::vector<key_value> *out, saved_failure *failure) {
  std::istringstream text(file.text);
  std::string line, section;
  for (int n = 1; std::getline(text, line); ++n) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t equals = line.find('=');
    if (line[0] == '[' && line.back() == ']') {
      // The brackets are kept, because the key rows spell their sections with them, as in
      // "[Bridge]".
      section = line;
    } else if (equals != std::string::npos && equals > 0 && !section.empty()) {
      out->push_back({section, line.substr(0, equals), line.substr(equals + 1), n});
    } else {
      *failure = {file.path, n, "neither a [section] nor a key=value line"};
      return false;
    }
  }
  return true;
}

// The first entry of that name wins. The pointer is into entries and lasts as long as that vector
// is unchanged.
const key_value *find(const std::vector<key_value> &entries, const std::string &section,
                      const std::string &key) {
  for (const key_value &e : entries)
    if (e.section == section && e.key == key) return &e;
  return nullptr;
}

// A missing key and an empty value both give "", and callers treat the two alike.
std::string value_of(const std::vector<key_value> &entries, const std::string &section,
                     const std::string &key) {
  const key_value *e = find(entries, section, key);
  return e ? e->value : "";
}

// Every entry that a row of rows holds, into settings.
bool table_settings(const saved_file &file, const std::vector<key_value> &entries,
                    const key_row *rows, int count, const format_words &words,
                    saved_value *settings, saved_failure *failure) {
  // Entries that no row knows, such as Name= or Address=, pass without an error; the callers pick
  // those out themselves.
  for (const key_value &e : entries)
    if (!set_setting({file, e.line, failure}, rows, count, words, e.section, e.key, e.value,
                     settings, false))
      return false;
  return true;
}

bool ends_with(const std::string &text, const std::string &ending) {
  // The text must be longer than the ending, so a file named just ".network" does not count.
  return text.size() > ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// A .netdev of Kind=bridge makes a bridge; a .network with Bridge= is a port's, and one that
// matches a bridge of the files holds its state and addresses. Other links' files are the
// user's own and left alone.
bool read_networkd(const std::vector<saved_file> &files, saved_config *out,
                   saved_failure *failure) {
  const format_tables &t = networkd_tables;
  // The .network files wait here until every .netdev is read: whether one belongs to a bridge
  // depends on the bridges found, and the order of the files must not decide that. The pointers
  // are into files, which outlives this list.
  std::vector<std::pair<const saved_file *, std::vector<key_value>>> networks;
  for (const saved_file &file : files) {
    std::vector<key_value> entries;
    // Every file has to parse, another link's too, since its kind is known only from its entries.
    if (!key_values(file, &entries, failure)) return false;
    if (!ends_with(file.path, ".netdev")) {
      networks.emplace_back(&file, entries);
      continue;
    }
    if (value_of(entries, "[NetDev]", "Kind") != "bridge") continue;
    const std::string name = value_of(entries, "[NetDev]", "Name");
    if (name.empty()) {
      *failure = {file.path, 0, "a bridge without Name="};
      return false;
    }
    if (!table_settings(file, entries, t.bridge_rows, export_bridge_setting_count, t.words,
                        bridge_named(out, name).settings, failure))
      return false;
  }
  for (const auto &[file, entries] : networks) {
    const std::string name = value_of(entries, "[Match]", "Name");
    const std::string master = value_of(entries, "[Network]", "Bridge");
    // Bridge= is looked at before the name, so a link that has it is taken as a port even if a
    // bridge has the same name.
    if (!master.empty()) {
      saved_port &p = port_named(out, name, master);
      if (!table_settings(*file, entries, t.port_rows, export_port_setting_count, t.words,
                          p.settings, failure))
        return false;
      continue;
    }
    // The bridges hold printable names, so the name is converted before the comparison. Only known
    // bridges go on, and bridge_named below then finds one instead of adding it.
    const bool known =
        std::any_of(out->bridges.begin(), out->bridges.end(),
                    [&](const saved_bridge &b) { return b.name == printable(name); });
    if (!known) continue;
    saved_bridge &br = bridge_named(out, name);
    if (!table_settings(*file, entries, t.bridge_rows, export_bridge_setting_count, t.words,
                        br.settings, failure))
      return false;
    // Address= may occur many times and has no row among the settings, so each is collected here.
    // DHCP becomes an item of the same list and is compared like an address.
    for (const key_value &e : entries) {
      if (e.section == "[Network]" && e.key == "Address")
        br.addresses.push_back(concat({"address ", printable(e.value)}));
      if (e.section == "[Network]" && e.key == "DHCP" && e.value == "ipv4")
        br.addresses.push_back("DHCP for IPv4");
    }
  }
  return true;
}

// A keyfile's string with its escapes undone: "\\" a backslash, "\s" a space.
std::string keyfile_text(const std::string &text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      plain += text[i];
      continue;
    }
    // The escaped character is consumed together with its backslash. Two backslashes and an s thus
    // give a backslash and an s, not a space.
    const char next = text[++i];
    plain += next == 's' ? ' ' : next;
  }
  return plain;
}

void keyfile_addresses(const std::vector<key_value> &entries, saved_bridge *br) {
  for (const key_value &e : entries) {
    const bool ip = e.section == "[ipv4]" || e.section == "[ipv6]";
    // The writer numbers the keys address1, address2 and so on in each family, so the prefix is
    // matched. The number is dropped, and a different numbering makes no difference in the
    // comparison.
    if (ip && e.key.compare(0, 7, "address") == 0)
      br->addresses.push_back(concat({"address ", printable(e.value)}));
    // Just the [ipv4] section counts: there the writer puts method=auto for an address that DHCP
    // gave.
    if (e.section == "[ipv4]" && e.key == "method" && e.value == "auto")
      br->addresses.push_back("DHCP for IPv4");
  }
}

// A keyfile of type=bridge is a bridge's; one with slave-type=bridge is a port's.
bool read_network_manager(const std::vector<saved_file> &files, saved_config *out,
                          saved_failure *failure) {
  const format_tables &t = network_manager_tables;
  // One pass is enough, since each keyfile tells by itself whether it is a bridge or a port and
  // names the port's bridge.
  for (const saved_file &file : files) {
    std::vector<key_value> entries;
    if (!key_values(file, &entries, failure)) return false;
    const std::string name = keyfile_text(value_of(entries, "[connection]", "interface-name"));
    // A connection bound to no interface is none that the export writes.
    if (name.empty()) continue;
    if (value_of(entries, "[connection]", "type") == "bridge") {
      saved_bridge &br = bridge_named(out, name);
      keyfile_addresses(entries, &br);
      if (!table_settings(file, entries, t.bridge_rows, export_bridge_setting_count, t.words,
                          br.settings, failure))
        return false;
    } else if (value_of(entries, "[connection]", "slave-type") == "bridge") {
      // Both names were escaped by the writer and have to be undone alike, or the port's bridge
      // would not match the name of the bridge's own record.
      saved_port &p =
          port_named(out, name, keyfile_text(value_of(entries, "[connection]", "master")));
      if (!table_settings(file, entries, t.port_rows, export_port_setting_count, t.words,
                          p.settings, failure))
        return false;
    }
  }
  return true;
}

// ---- Finding the files.

bool read_file(const std::string &path, std::vector<saved_file> *files, saved_failure *failure) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // Tests the input stream alone. Copying an empty file sets the fail bit of the output stream, so
  // an empty file is still read, as empty text. EIO stands in where errno holds no reason.
  if (!in || in.bad()) {
    *failure = {path, 0, std::strerror(errno ? errno : EIO)};
    return false;
  }
  files->push_back({path, text.str()});
  return true;
}

std::string joined(const std::string &dir, const std::string &name) {
  // A directory given as "conf/" gets no second slash: both "conf" and "conf/" lead to
  // "conf/a.ip".
  return dir.empty() || dir.back() == '/' ? concat({dir, name}) : concat({dir, "/", name});
}

std::string dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

constexpr char static_entries_file[] = "static-entries.bridge";

bool is_file(const std::string &path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts, while a directory with a
  // fitting name does not. A path that cannot be examined is no file.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The forms a directory may hold, by the endings of their files, in the order looked for.
struct dir_form {
  export_format format;
  std::vector<const char *> endings;
};
// The order decides where a directory holds files of more than one form: the first form found is
// read and the rest are ignored.
const dir_form dir_forms[] = {
    {export_format::ip, {".ip", ".bridge"}},
    {export_format::networkd, {".netdev", ".network"}},
    {export_format::nm, {".nmconnection"}},
};

bool any_ending(const std::string &name, const std::vector<const char *> &endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [&](const char *ending) { return ends_with(name, ending); });
}

bool load_dir(const std::string &path, export_format *format, std::vector<saved_file> *files,
              saved_failure *failure) {
  DIR *dir = opendir(path.c_str());
  if (!dir) {
    *failure = {path, 0, std::strerror(errno)};
    return false;
  }
  // All names are gathered before any file is opened, so the directory is closed again before the
  // returns below.
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir)) names.emplace_back(entry->d_name);
  closedir(dir);
  // readdir gives names in no fixed order. Sorting makes the order of reading, and which failure
  // is met first, the same at each run.
  std::sort(names.begin(), names.end());
  for (const dir_form &form : dir_forms) {
    // The ip form is its one file; the static entries come with it.
    const auto first = [&](const std::string &name) {
      // A .bridge file does not make the ip form by itself, but once a .ip file has chosen that
      // form, both endings are read below.
      return form.format == export_format::ip ? ends_with(name, ".ip")
                                              : any_ending(name, form.endings);
    };
    if (std::none_of(names.begin(), names.end(), first)) continue;
    *format = form.format;
    for (const std::string &name : names)
      if (any_ending(name, form.endings) && is_file(joined(path, name)) &&
          !read_file(joined(path, name), files, failure))
        return false;
    return true;
  }
  *failure = {path, 0, "holds no configuration that pontil --export writes"};
  return false;
}

using form_reader = bool (*)(const std::vector<saved_file> &, saved_config *, saved_failure *);

bool read_ip_files(const std::vector<saved_file> &files, saved_config *out,
                   saved_failure *failure) {
  // The files add to one record, so static entries in a second file join the ports of the first.
  // Reading stops at the first file that fails.
  return std::all_of(files.begin(), files.end(),
                     [&](const saved_file &file) { return read_ip(file, out, failure); });
}

// Indexed by export_format.
const form_reader form_readers[] = {read_networkd, read_network_manager, read_ip_files};

// ---- The differences.

std::string setting_line(const std::string &name, const export_setting_info &info, uint64_t running,
                         uint64_t saved, const std::string &path) {
  return concat({name, ": ", info.title, " ",
                 pontil_export_value_text({running, nullptr}, info.kind), " running, ",
                 pontil_export_value_text({saved, nullptr}, info.kind), " in ", path});
}

void compare_settings(const std::string &name, const saved_value *running, const saved_value *saved,
                      const export_setting_info *infos, int count, const std::string &path,
                      std::vector<std::string> *out) {
  // A setting that either side leaves unset is passed over: a format without a key for it, or a
  // file that omits it, makes no difference.
  for (int i = 0; i < count; ++i)
    if (running[i] && saved[i] && *running[i] != *saved[i])
      out->push_back(setting_line(name, infos[i], *running[i], *saved[i], path));
}

// The items of one list that the other lacks, each way.
void compare_items(const std::string &name, const std::vector<std::string> &running,
                   const std::vector<std::string> &saved, const std::string &path,
                   std::vector<std::string> *out) {
  // The lists are compared as sets: order does not matter, and an item held twice on one side and
  // once on the other is no difference.
  for (const std::string &item : running)
    if (std::find(saved.begin(), saved.end(), item) == saved.end())
      out->push_back(concat({name, ": ", item, " running, not in ", path}));
  for (const std::string &item : saved)
    if (std::find(running.begin(), running.end(), item) == running.end())
      out->push_back(concat({name, ": ", item, " in ", path, ", not running"}));
}

// Finds a bridge or a port by name; null if the list has none. The pointer is into the list.
template <typename T>
const T *named(const std::vector<T> &list, const std::string &name) {
  for (const T &item : list)
    if (item.name == name) return &item;
  return nullptr;
}

void compare_bridges(const saved_config &running, const saved_config &saved,
                     const std::string &path, std::vector<std::string> *out) {
  for (const saved_bridge &br : running.bridges) {
    const saved_bridge *other = named(saved.bridges, br.name);
    if (!other) {
      // One line stands for the whole bridge; its settings and addresses are not listed as well.
      out->push_back(concat({br.name, ": running, not in ", path}));
      continue;
    }
    compare_settings(br.name, br.settings, other->settings, export_bridge_settings,
                     export_bridge_setting_count, path, out);
    // Both sides must know their addresses, or an empty list that means "not known" would report
    // every address of the other side.
    if (br.addresses_known && other->addresses_known)
      compare_items(br.name, br.addresses, other->addresses, path, out);
  }
  // The way back looks just for bridges missing from the running side; those on both were compared
  // above.
  for (const saved_bridge &br : saved.bridges)
    if (!named(running.bridges, br.name))
      out->push_back(concat({br.name, ": in ", path, ", not running"}));
}

// A port of a bridge that only one side has goes with that bridge's own line.
void compare_ports(const saved_config &running, const saved_config &saved, const std::string &path,
                   std::vector<std::string> *out) {
  for (const saved_port &p : running.ports) {
    const saved_port *other = named(saved.ports, p.name);
    if (!other) {
      // If the saved side lacks the bridge too, compare_bridges has already reported it, and a
      // line for each port would repeat that.
      if (named(saved.bridges, p.bridge))
        out->push_back(concat({p.name, ": attached to ", p.bridge, " running, not in ", path}));
      continue;
    }
    // A port that moved gets this one line, and its settings under the two bridges are not
    // compared.
    if (other->bridge != p.bridge) {
      out->push_back(concat(
          {p.name, ": attached to ", p.bridge, " running, to ", other->bridge, " in ", path}));
      continue;
    }
    compare_settings(p.name, p.settings, other->settings, export_port_settings,
                     export_port_setting_count, path, out);
    // Of the readers, just the ip one fills static entries. In the other forms both lists are
    // empty and nothing is reported.
    if (p.static_entries_known && other->static_entries_known)
      compare_items(p.name, p.static_entries, other->static_entries, path, out);
  }
  for (const saved_port &p : saved.ports)
    if (!named(running.ports, p.name) && named(running.bridges, p.bridge))
      out->push_back(concat({p.name, ": attached to ", p.bridge, " in ", path, ", not running"}));
}

std::string where(const saved_failure &failure) {
  std::string text = failure.file;
  if (failure.line > 0) text.append(": line ").append(std::to_string(failure.line));
  return text.append(": ").append(failure.what);
}

}  // namespace

// Fills format and files for pontil_saved_read. A directory's form comes from the endings of its
// files; a path to a single file is taken as the ip form, whatever its name.
bool pontil_saved_load(const std::string &path, export_format *format,
                       std::vector<saved_file> *files, saved_failure *failure) {
  files->clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *failure = {path, 0, std::strerror(errno)};
    return false;
  }
  if (S_ISDIR(st.st_mode)) return load_dir(path, format, files, failure);
  *format = export_format::ip;
  if (!read_file(path, files, failure)) return false;
  const std::string entries = concat({dir_of(path), static_entries_file});
  const bool beside = !ends_with(path, concat({"/", static_entries_file})) &&
                      path != static_entries_file && is_file(entries);
  return !beside || read_file(entries, files, failure);
}

bool pontil_saved_read(export_format format, const std::vector<saved_file> &files,
                       saved_config *out, saved_failure *failure) {
  *out = {};
  // The format is an unchecked index, so it must be a real one, and the readers must stay in the
  // order of export_format.
  return form_readers[size_t(format)](files, out, failure);
}

// Makes the running side's record by writing the bridges in the given format and reading that text
// back. A setting that the writer leaves out is thus unset here, and compare_settings passes over
// it.
bool pontil_saved_of(export_format format, const std::vector<export_bridge> &bridges,
                     saved_config *out, saved_failure *failure) {
  std::vector<saved_file> files;
  for (const export_file &file : pontil_export_write(format, bridges).files)
    files.push_back({file.name, file.text});
  if (!pontil_saved_read(format, files, out, failure)) return false;
  // What the kernel did not tell is no difference from what is saved.
  for (const export_bridge &br : bridges) {
    // The text read back cannot tell an empty list from one that the kernel did not give, so the
    // flags are set here from the bridges themselves. Names are matched in printable form, as the
    // record keeps them.
    for (saved_bridge &b : out->bridges)
      if (b.name == printable(br.name) && br.addresses_unknown) b.addresses_known = false;
    for (saved_port &p : out->ports)
      if (p.bridge == printable(br.name) && br.static_entries_unknown)
        p.static_entries_known = false;
  }
  return true;
}

std::vector<std::string> pontil_saved_differences(const saved_config &running,
                                                  const saved_config &saved,
                                                  const std::string &path) {
  // Bridges come before ports, each in the order of its record. An empty result means that no
  // difference was found.
  std::vector<std::string> out;
  compare_bridges(running, saved, path, &out);
  compare_ports(running, saved, path, &out);
  return out;
}

// Compares the running bridges with what is saved at path. The result starts with a status: 0 for
// no difference, 1 for differences, which are listed, and 2 for a failure, with its text in the
// last field.
saved_check pontil_saved_check(const std::string &path, const std::vector<export_bridge> &running) {
  export_format format;
  std::vector<saved_file> files;
  saved_failure failure;
  saved_config saved, now;
  // The order matters: loading sets the format and the files that reading needs, and || skips the
  // reading when the loading fails.
  if (!pontil_saved_load(path, &format, &files, &failure) ||
      !pontil_saved_read(format, files, &saved, &failure))
    return {2, {}, where(failure)};
  // The export's own text read back: a failure here is the reader's fault, never the user's.
  if (!pontil_saved_of(format, running, &now, &failure))
    return {2, {}, concat({"the running bridges' export: ", where(failure)})};
  std::vector<std::string> differences = pontil_saved_differences(now, saved, path);
  return {differences.empty() ? 0 : 1, differences, {}};
}
