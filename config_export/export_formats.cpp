// The formats by name, the export as one text, the commands that install it, and its files
// put into a directory.
#include "export_formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "export_formats_internal.h"
#include "export_rows.h"

namespace {

struct format_entry {
  const char *name;
  export_result (*write)(const std::vector<export_bridge> &bridges);
  // The command that installs the files (they follow it, then the destination), and the one
  // that makes the reader take them; nullptr where the file is run as it is.
  const char *install;
  const char *destination;
  const char *reload;
};

// Indexed by export_format.
const format_entry formats[] = {
    {"networkd", write_networkd, "install -m 0644", "/etc/systemd/network/", "networkctl reload"},
    {"nm", write_network_manager, "install -m 0600", "/etc/NetworkManager/system-connections/",
     "nmcli connection reload"},
    {"ip", write_iproute2, nullptr, nullptr, "ip -batch"},
};
static_assert(std::size(formats) == size_t(export_format::ip) + 1);

const format_entry &entry_of(export_format format) { return formats[size_t(format)]; }

// A word as the shell reads it back: quoted where it holds anything but these.
std::string shell_word(const std::string &word) {
  constexpr char plain[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'')
      quoted.append("'\\''");
    else
      quoted += c;
  }
  return quoted.append("'");
}

std::string path_in(const std::string &dir, const std::string &name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path.append(name);
}

int make_dir(const std::string &dir) {
  if (mkdir(dir.c_str(), 0700) == 0) return chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
  if (errno != EEXIST) return errno;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int write_all(int fd, const std::string &text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += size_t(n);
  }
  return 0;
}

// Written where nothing of that name is; never through a link that stands there.
int write_new(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int failure = write_all(fd, text);
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) unlink(path.c_str());
  return failure;
}

// Written beside it and renamed over it: whatever stood there, a link included, is replaced.
int write_over(const std::string &dir, const std::string &path, const std::string &text) {
  std::string temporary = path_in(dir, ".pontil-export-XXXXXX");
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int failure = write_all(fd, text);
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) unlink(temporary.c_str());
  return failure;
}

}  // namespace

bool pontil_export_format_by_name(const std::string &name, export_format *format) {
  for (size_t i = 0; i < std::size(formats); ++i) {
    if (name != formats[i].name) continue;
    *format = export_format(i);
    return true;
  }
  return false;
}

const char *pontil_export_format_names(void) { return "networkd, nm or ip"; }

export_result write_link_files(const std::vector<export_bridge> &bridges,
                               const link_file_writer &writer) {
  export_result result;
  for (const export_bridge &br : bridges) {
    if (const char *why = writer.name_refusal(br.name)) {
      result.notes.push_back(left_out_note("bridge", br.name, why));
      continue;
    }
    writer.bridge_files(br, &result.files);
    for (const export_port &p : br.ports) {
      if (const char *why = writer.name_refusal(p.name))
        result.notes.push_back(left_out_note("port", p.name, why));
      else
        result.files.push_back(writer.port_file(br, p));
    }
  }
  return result;
}

export_result pontil_export_write(export_format format, const std::vector<export_bridge> &bridges) {
  return entry_of(format).write(bridges);
}

std::string pontil_export_text(const export_result &result) {
  std::string text;
  for (const std::string &note : result.notes) text.append(note).append("\n");
  for (const export_file &file : result.files) {
    if (!text.empty()) text.append("\n");
    text.append("# ").append(file.name).append("\n").append(file.text);
  }
  return text;
}

std::vector<std::string> pontil_export_install_commands(export_format format,
                                                        const std::string &dir,
                                                        const export_result &result) {
  const format_entry &entry = entry_of(format);
  std::string files;
  for (const export_file &file : result.files)
    files.append(" ").append(shell_word(path_in(dir, file.name)));
  if (files.empty()) return {};
  if (!entry.install) return {std::string(entry.reload).append(files)};
  std::string install = entry.install;
  return {install.append(files).append(" ").append(entry.destination), entry.reload};
}

int pontil_export_save(const std::string &dir, const export_result &result, bool overwrite,
                       std::string *failed) {
  *failed = dir;
  if (const int failure = make_dir(dir)) return failure;
  if (!overwrite) {
    for (const export_file &file : result.files) {
      *failed = path_in(dir, file.name);
      struct stat st;
      if (lstat(failed->c_str(), &st) == 0) return EEXIST;
      if (errno != ENOENT) return errno;
    }
  }
  for (const export_file &file : result.files) {
    *failed = path_in(dir, file.name);
    const int failure =
        overwrite ? write_over(dir, *failed, file.text) : write_new(*failed, file.text);
    if (failure != 0) return failure;
  }
  failed->clear();
  return 0;
}
