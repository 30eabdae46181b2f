// The readers of the saved forms on records made here: every form read back as written, a
// value a form cannot hold no difference, other links' files and keys left alone, and each
// line the export never writes refused with its file and line. No kernel, any user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "export_formats.h"
#include "saved_config.h"

namespace {

constexpr export_format every_format[] = {export_format::networkd, export_format::nm,
                                          export_format::ip};

// br0 with STP, a forward delay of 4 s, an address and a port v1 with a static entry.
export_bridge bridge_with_port() {
  export_bridge br;
  br.name = "br0";
  const uint64_t values[] = {1, 4096, 400, 200, 1200, 30000, 1, 1, 0, 0x8, 0};
  static_assert(std::size(values) == export_bridge_setting_count);
  for (int i = 0; i < export_bridge_setting_count; ++i) br.settings[i].number = values[i];
  export_port port;
  port.name = "v1";
  const uint64_t port_values[] = {100, 16, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  static_assert(std::size(port_values) == export_port_setting_count);
  for (int i = 0; i < export_port_setting_count; ++i) port.settings[i].number = port_values[i];
  br.ports.push_back(port);
  br.addresses.push_back({"192.0.2.1/24", false, false});
  br.static_entries.push_back({"v1", "02:00:00:00:00:05", 0});
  return br;
}

// The files of the export as a reader is given them.
std::vector<saved_file> files_of(export_format format, const std::vector<export_bridge> &bridges) {
  std::vector<saved_file> files;
  for (const export_file &file : pontil_export_write(format, bridges).files)
    files.push_back({file.name, file.text});
  return files;
}

std::vector<std::string> differences(export_format format, const export_bridge &running,
                                     const std::vector<saved_file> &saved) {
  saved_config now, then;
  saved_failure failure;
  EXPECT_TRUE(pontil_saved_of(format, {running}, &now, &failure)) << failure.what;
  EXPECT_TRUE(pontil_saved_read(format, saved, &then, &failure))
      << failure.file << ":" << failure.line << ": " << failure.what;
  return pontil_saved_differences(now, then, "PATH");
}

using lines = std::vector<std::string>;

TEST(SavedConfig, EveryFormReadsBackWhatItWrote) {
  const export_bridge br = bridge_with_port();
  for (const export_format format : every_format) {
    saved_config read;
    saved_failure failure;
    ASSERT_TRUE(pontil_saved_read(format, files_of(format, {br}), &read, &failure))
        << failure.file << ":" << failure.line << ": " << failure.what;
    ASSERT_EQ(read.bridges.size(), 1u);
    EXPECT_EQ(read.bridges[0].name, "br0");
    EXPECT_EQ(read.bridges[0].settings[EXPORT_BRIDGE_FORWARD_DELAY], 400u);
    EXPECT_EQ(read.bridges[0].settings[EXPORT_BRIDGE_PRIORITY], 4096u);
    EXPECT_EQ(read.bridges[0].settings[EXPORT_BRIDGE_UP], 1u);
    EXPECT_EQ(read.bridges[0].addresses, lines{"address 192.0.2.1/24"});
    ASSERT_EQ(read.ports.size(), 1u);
    EXPECT_EQ(read.ports[0].bridge, "br0");
    EXPECT_EQ(read.ports[0].settings[EXPORT_PORT_PATH_COST], 100u);
    EXPECT_EQ(read.ports[0].settings[EXPORT_PORT_HAIRPIN], 1u);
    // Only the ip form holds static entries; the others write a comment.
    const lines entries =
        format == export_format::ip ? lines{"static entry 02:00:00:00:00:05"} : lines{};
    EXPECT_EQ(read.ports[0].static_entries, entries);
  }
}

// A running value that the form cannot write (NetworkManager's whole seconds, networkd's
// missing broadcast flood) is a comment there and no difference; where it can, it is one.
TEST(SavedConfig, AValueTheFormCannotHoldIsNoDifference) {
  const export_bridge saved = bridge_with_port();
  export_bridge running = saved;
  running.settings[EXPORT_BRIDGE_FORWARD_DELAY].number = 405;
  running.ports[0].settings[EXPORT_PORT_BCAST_FLOOD].number = 0;
  EXPECT_EQ(differences(export_format::nm, running, files_of(export_format::nm, {saved})), lines{});
  EXPECT_EQ(
      differences(export_format::networkd, running, files_of(export_format::networkd, {saved})),
      lines{"br0: forward delay 4.05 s running, 4.00 s in PATH"});
  EXPECT_EQ(differences(export_format::ip, running, files_of(export_format::ip, {saved})),
            (lines{"br0: forward delay 4.05 s running, 4.00 s in PATH",
                   "v1: broadcast flood off running, on in PATH"}));
  // An address that DHCP gave is networkd's and NetworkManager's DHCP client, and a comment
  // in the ip form.
  running = saved;
  running.addresses.push_back({"198.51.100.7/24", false, true});
  for (const export_format format : {export_format::networkd, export_format::nm})
    EXPECT_EQ(differences(format, running, files_of(format, {saved})),
              lines{"br0: DHCP for IPv4 running, not in PATH"});
  EXPECT_EQ(differences(export_format::ip, running, files_of(export_format::ip, {saved})), lines{});
  // What the kernel did not tell is no difference either.
  running = saved;
  running.addresses.clear();
  running.addresses_unknown = "the kernel's addresses could not be read";
  running.settings[EXPORT_BRIDGE_PRIORITY].unknown = "the kernel does not report it";
  for (const export_format format : every_format)
    EXPECT_EQ(differences(format, running, files_of(format, {saved})), lines{});
}

// What a user keeps beside the export in the same directory: other links' files, keys the
// export does not write, comments.
TEST(SavedConfig, OtherLinksAndKeysAreLeftAlone) {
  const export_bridge br = bridge_with_port();
  std::vector<saved_file> networkd = files_of(export_format::networkd, {br});
  networkd[0].text.append("\n# mine\n[Peer]\nMACAddress=02:00:00:00:00:09\n");
  networkd.push_back({"50-eth0.network", "[Match]\nName=eth0\n\n[Network]\nDHCP=yes\n"});
  networkd.push_back({"60-tun.netdev", "[NetDev]\nName=tun0\nKind=tun\n"});
  EXPECT_EQ(differences(export_format::networkd, br, networkd), lines{});
  std::vector<saved_file> nm = files_of(export_format::nm, {br});
  nm.push_back({"wifi.nmconnection", "[connection]\nid=home\ntype=wifi\ninterface-name=wl0\n"});
  EXPECT_EQ(differences(export_format::nm, br, nm), lines{});
}

struct malformed_case {
  export_format format;
  const char *file, *text;
  int line;
  const char *what;
};

const malformed_case malformed_cases[] = {
    {export_format::ip, "a.ip", "# x\nlink add name br0 up type bridge stp_state\n", 2,
     "'stp_state' has no value"},
    {export_format::ip, "a.ip", "link add name br0 sideways type bridge\n", 1,
     "not a line that pontil --export writes"},
    {export_format::ip, "a.ip", "link add name br0 type bridge speed 9\n", 1,
     "unknown setting 'speed'"},
    {export_format::ip, "a.ip", "link set dev v1 type bridge_slave learning maybe\n", 1,
     "'maybe' is no value of learning"},
    {export_format::ip, "a.ip", "link add name \"br0 type bridge\n", 1, "a quote is not closed"},
    // What a file holds is said as a terminal may show it.
    {export_format::ip, "a.ip", "link add name br0 type bridge stp_state \x1b[2J\n", 1,
     "'\\x1b[2J' is no value of stp_state"},
    {export_format::ip, "a.ip", "route add default via 192.0.2.9\n", 1,
     "not a line that pontil --export writes"},
    {export_format::ip, "a.bridge", "fdb add 02:00:00:00:00:05 dev v1 master\n", 1,
     "not a line that pontil --export writes"},
    {export_format::networkd, "10-br0.netdev",
     "[NetDev]\nName=br0\nKind=bridge\n\n[Bridge]\nForwardDelaySec=4.5\n", 6,
     "'4.5' is no value of ForwardDelaySec"},
    {export_format::networkd, "10-br0.netdev", "[NetDev]\nName=br0\nKind=bridge\nSTP\n", 4,
     "neither a [section] nor a key=value line"},
    {export_format::networkd, "20-v1.network",
     "[Match]\nName=v1\n\n[Network]\nBridge=br0\n\n[Bridge]\nUseBPDU=sometimes\n", 8,
     "'sometimes' is no value of UseBPDU"},
    {export_format::nm, "bridge-br0.nmconnection",
     "[connection]\ntype=bridge\ninterface-name=br0\n\n[bridge]\nstp=yes\n", 6,
     "'yes' is no value of stp"},
};

TEST(SavedConfig, ALineTheExportNeverWritesIsNamed) {
  for (const malformed_case &c : malformed_cases) {
    SCOPED_TRACE(c.text);
    saved_config read;
    saved_failure failure;
    EXPECT_FALSE(pontil_saved_read(c.format, {{c.file, c.text}}, &read, &failure));
    EXPECT_EQ(failure.file, c.file);
    EXPECT_EQ(failure.line, c.line);
    EXPECT_EQ(failure.what, c.what);
  }
}

// The form told by what the path holds: a file is the ip form, with its static entries
// beside it; a directory holds one form's files.
class SavedPath : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/pontil-saved-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (const std::string &file : made_) unlink(file.c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) rmdir(it->c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    made_.push_back(path);
    return path;
  }
  std::string subdir(const std::string &name) {
    const std::string path = dir_ + "/" + name;
    mkdir(path.c_str(), 0700);
    dirs_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> made_, dirs_;
};

TEST_F(SavedPath, TheFormIsToldByWhatThePathHolds) {
  const std::string ip = write("bridges.ip", "link add name br0 type bridge\n");
  write("static-entries.bridge", "fdb add 02:00:00:00:00:05 dev v1 master static\n");
  subdir("nd");
  write("nd/10-br0.netdev", "[NetDev]\nName=br0\nKind=bridge\n");
  write("nd/notes.txt", "not read\n");
  subdir("nm");
  write("nm/bridge-br0.nmconnection", "[connection]\ntype=bridge\ninterface-name=br0\n");
  subdir("empty");
  const struct {
    std::string path;
    export_format format;
    std::vector<std::string> files;
  } cases[] = {
      {ip, export_format::ip, {ip, dir_ + "/static-entries.bridge"}},
      {dir_, export_format::ip, {ip, dir_ + "/static-entries.bridge"}},
      {dir_ + "/nd", export_format::networkd, {dir_ + "/nd/10-br0.netdev"}},
      {dir_ + "/nm/", export_format::nm, {dir_ + "/nm/bridge-br0.nmconnection"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    export_format format;
    std::vector<saved_file> files;
    saved_failure failure;
    ASSERT_TRUE(pontil_saved_load(c.path, &format, &files, &failure)) << failure.what;
    EXPECT_EQ(format, c.format);
    std::vector<std::string> paths;
    for (const saved_file &file : files) paths.push_back(file.path);
    EXPECT_EQ(paths, c.files);
  }
  export_format format;
  std::vector<saved_file> files;
  saved_failure failure;
  EXPECT_FALSE(pontil_saved_load(dir_ + "/empty", &format, &files, &failure));
  EXPECT_EQ(failure.what, "holds no configuration that pontil --export writes");
  EXPECT_FALSE(pontil_saved_load(dir_ + "/none", &format, &files, &failure));
  EXPECT_EQ(failure.file, dir_ + "/none");
  EXPECT_EQ(failure.what, "No such file or directory");
}

}  // namespace
