// The formats by name, the export as one text, the commands that install it, and its files
// put into a directory.
#include "export_formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "export_formats_internal.h"
#include "export_rows.h"

namespace {

// Looks up a format in one table, runs its writer, and turns the resulting files and notes into
// text, shell commands or files on disk. The format's value is its row index, so the lookup by
// name, the writer and the install commands rest on the table's order. Saving makes the directory,
// checks the names unless overwriting, then writes the files in turn, passing errors back as errno
// values.
struct format_entry {
  const char *name;
  export_result (*write)(const std::vector<export_bridge> &bridges);
  // The command that installs the files (they follow it, then the destination), and the one
  // that makes the reader take them; nullptr where each file is run as it is, by its runner.
  const char *install;
  const char *destination;
  // Where install is nullptr this is the start of the one command, and the file paths are added to
  // it.
  const char *reload;
};

// Indexed by export_format.
const format_entry formats[] = {
    {"networkd", write_networkd, "install -m 0644", "/etc/systemd/network/", "networkctl reload"},
    {"nm", write_network_manager, "install -m 0600", "/etc/NetworkManager/system-connections/",
     "nmcli connection reload"},
    {"ip", write_iproute2, nullptr, nullptr, nullptr},
};
// Compares the number of rows only; their order has to be kept by hand, since export_format(i) and
// entry_of both go by position.
static_assert(std::size(formats) == size_t(export_format::ip) + 1);

const format_entry &entry_of(export_format format) { return formats[size_t(format)]; }

// The programs that run a file that is run as it is, by the file's ending, in the order the
// files are run.
struct batch_runner {
  const char *ending;
  const char *run;
};
constexpr batch_runner batch_runners[] = {{".ip", "ip -batch"}, {".bridge", "bridge -batch"}};

const char *runner_of(const std::string &file) {
  for (const batch_runner &runner : batch_runners) {
    const std::string_view ending = runner.ending;
    if (file.size() > ending.size() &&
        file.compare(file.size() - ending.size(), ending.size(), ending) == 0)
      return runner.run;
  }
  return nullptr;
}

// A word as the shell reads it back: quoted where it holds anything but these.
std::string shell_word(const std::string &word) {
  constexpr char plain[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!word.empty() && word.find_first_not_of(plain) == std::string::npos) return word;
  // Inside single quotes only the quote itself needs care: it closes the string, adds an escaped
  // quote and opens the string again, so it's becomes 'it'\''s'.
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

// A relative path as a command may take it: "./-x", never an option.
std::string as_argument(const std::string &path) {
  return path.empty() || path[0] == '/' ? path : concat({"./", path});
}

// The directory without the slashes after it: with them, even O_NOFOLLOW follows a link.
std::string without_trailing_slashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Whether a symbolic link stands at path; errno stays as it was.
bool is_link(const std::string &path) {
  const int failure = errno;
  struct stat st;
  const bool link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  errno = failure;
  return link;
}

// The directory, made with mode 0700 where it is missing, opened only if it is the user's
// own and no one else may write in it (a file put there by another could be installed by
// root); 0 with *fd, else an errno value or an export_dir refusal.
int open_dir(const std::string &dir, int *fd) {
  const std::string path = without_trailing_slashes(dir);
  const bool made = mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return errno;
  *fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link there fails as ENOTDIR, or ELOOP without O_DIRECTORY.
  if (*fd < 0) return is_link(path) ? export_dir_linked : errno;
  struct stat st;
  int failure = 0;
  if (made && fchmod(*fd, 0700) != 0)
    failure = errno;
  else if (fstat(*fd, &st) != 0)
    failure = errno;
  else if (st.st_uid != geteuid())
    failure = export_dir_not_owned;
  else if (st.st_mode & (S_IWGRP | S_IWOTH))
    failure = export_dir_shared;
  if (failure != 0) close(*fd);
  return failure;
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

// Written where nothing of that name is in the directory; never through a link.
int write_new(int dir, const std::string &name, const std::string &text) {
  const int fd =
      openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int failure = write_all(fd, text);
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) unlinkat(dir, name.c_str(), 0);
  return failure;
}

// Written beside it and renamed over it: whatever stood there, a link included, is replaced.
// The directory is the user's alone, so a file of the temporary's name is a leftover.
int write_over(int dir, const std::string &name, const std::string &text) {
  const std::string temporary = concat({".", name, ".pontil-new"});
  if (unlinkat(dir, temporary.c_str(), 0) != 0 && errno != ENOENT) return errno;
  int failure = write_new(dir, temporary, text);
  if (failure == 0 && renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    failure = errno;
    unlinkat(dir, temporary.c_str(), 0);
  }
  return failure;
}

int save_into(int dir, const std::string &path, const export_result &result, bool overwrite,
              std::string *failed) {
  if (!overwrite) {
    for (const export_file &file : result.files) {
      *failed = path_in(path, file.name);
      struct stat st;
      if (fstatat(dir, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
      if (errno != ENOENT) return errno;
    }
  }
  for (const export_file &file : result.files) {
    *failed = path_in(path, file.name);
    const int failure =
        overwrite ? write_over(dir, file.name, file.text) : write_new(dir, file.name, file.text);
    if (failure != 0) return failure;
  }
  failed->clear();
  return 0;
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

// Spelled out by hand, so a new row in formats needs its name here too.
const char *pontil_export_format_names(void) { return "networkd, nm or ip"; }

namespace {

// NetworkManager's file of port "b-port-c" of bridge "a" is also that of port "c" of bridge
// "a-port-b", and that of bridge "a-port-b-port-c": the second would take the first's place.
constexpr char name_taken[] = "its file would have the name of another's";

bool any_named_as(const std::vector<export_file> &files, const std::vector<export_file> &added) {
  return std::any_of(added.begin(), added.end(), [&](const export_file &file) {
    return std::any_of(files.begin(), files.end(),
                       [&](const export_file &other) { return other.name == file.name; });
  });
}

// The files of a bridge or a port unless its name is refused or one of them would take
// another's place: then a note, and false.
bool add_files(const char *what, const std::string &name, const char *why,
               const std::function<std::vector<export_file>()> &files, export_result *result) {
  std::vector<export_file> added;
  if (!why) added = files();
  if (!why && any_named_as(result->files, added)) why = name_taken;
  if (why) {
    result->notes.push_back(left_out_note(what, name, why));
    return false;
  }
  result->files.insert(result->files.end(), added.begin(), added.end());
  return true;
}

}  // namespace

export_result write_link_files(const std::vector<export_bridge> &bridges,
                               const link_file_writer &writer) {
  export_result result;
  for (const export_bridge &br : bridges) {
    const auto bridge_files = [&] {
      std::vector<export_file> files;
      writer.bridge_files(br, &files);
      return files;
    };
    if (!add_files("bridge", br.name, writer.name_refusal(br.name), bridge_files, &result))
      continue;
    for (const export_port &p : br.ports)
      add_files(
          "port", p.name, writer.name_refusal(p.name),
          [&] { return std::vector<export_file>{writer.port_file(br, p)}; }, &result);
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
    // A blank line parts each file from what precedes it; with no notes, the first file starts the
    // text.
    if (!text.empty()) text.append("\n");
    text.append("# ").append(file.name).append("\n").append(file.text);
  }
  return text;
}

std::vector<std::string> pontil_export_install_commands(export_format format,
                                                        const std::string &dir,
                                                        const export_result &result) {
  const format_entry &entry = entry_of(format);
  std::vector<std::string> commands;
  std::string files;
  for (const export_file &file : result.files) {
    const std::string path = shell_word(as_argument(path_in(dir, file.name)));
    if (entry.install)
      files.append(" ").append(path);
    else if (const char *run = runner_of(file.name))
      commands.push_back(concat({run, " ", path}));
  }
  if (!entry.install || files.empty()) return commands;
  std::string install = entry.install;
  return {install.append(files).append(" ").append(entry.destination), entry.reload};
}

int pontil_export_save(const std::string &dir, const export_result &result, bool overwrite,
                       std::string *failed) {
  *failed = dir;
  int fd = -1;
  if (const int failure = open_dir(dir, &fd)) return failure;
  const int failure = save_into(fd, dir, result, overwrite, failed);
  close(fd);
  return failure;
}

const char *pontil_export_save_failure(int failure) {
  if (failure == export_dir_linked) return "it is a symbolic link, not a directory";
  if (failure == export_dir_not_owned) return "the directory belongs to another user";
  if (failure == export_dir_shared) return "others than its owner may write in the directory";
  return std::strerror(failure);
}
