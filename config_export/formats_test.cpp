// The export formats on records made here: what no reader may get wrong (names, values the
// model cannot tell), the install commands, and the files put into a directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "bridgelib.h"
#include "export_formats.h"

namespace {

// Checks the export formats through their public calls, mostly on records from bridge_named, whose
// numbers fill the settings in enum order. The tests on names and unknown values search the whole
// text of an export for what must and must not be there. One of them hangs a made-up bridge into
// bridge_list and reads it with pontil_export_read, so that the bridge layer's read and reported
// flags decide what becomes a comment. The ExportDir fixture gives each saving test a fresh parent
// directory and leaves the output directory itself unmade.
export_bridge bridge_named(const std::string &name, std::vector<std::string> ports = {}) {
  export_bridge br;
  br.name = name;
  // In enum order: STP on, priority 4096, forward delay 4 s, hello time 2 s, max age 12 s, ageing
  // time 300 s, up, snooping on, querier off, mask 0x8, and no link-local learning off.
  const uint64_t values[] = {1, 4096, 400, 200, 1200, 30000, 1, 1, 0, 0x8, 0};
  // A setting added to the enum stops the build here until it gets a value.
  static_assert(std::size(values) == export_bridge_setting_count);
  for (int i = 0; i < export_bridge_setting_count; ++i) br.settings[i].number = values[i];
  for (const std::string &p : ports) {
    export_port port;
    port.name = p;
    // Path cost 100, priority 16, up, then learning and the three floods on and the other seven
    // flags off.
    const uint64_t port_values[] = {100, 16, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    static_assert(std::size(port_values) == export_port_setting_count);
    for (int i = 0; i < export_port_setting_count; ++i) port.settings[i].number = port_values[i];
    br.ports.push_back(port);
  }
  return br;
}

std::string text(export_format format, const std::vector<export_bridge> &bridges) {
  return pontil_export_text(pontil_export_write(format, bridges));
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

std::string concat_line(const char *a, const char *b, const char *c) {
  return std::string(a).append(b).append(c);
}

struct name_case {
  export_format format;
  const char *name;
  const char *why;  // what the note says of a name left out; nullptr: taken
};

// What each reader would misread: ip -batch ends a line at '#' and has no quote for a name
// that starts with a quote and holds both; networkd refuses '%' and reads [Match] Name= as
// patterns, negated by a leading '!'. No reader gets bytes beyond printable ASCII. The rest
// each reader takes as it is, written in its own quoting (read back by the real readers in
// the consumers' test).
const name_case name_cases[] = {
    {export_format::ip, "a#b", "ip -batch ends a line at '#'"},
    {export_format::ip, "'q\"", "ip -batch cannot quote a name that holds both quotes"},
    {export_format::ip, "'q", nullptr},
    {export_format::ip, "x\\", nullptr},
    {export_format::ip, "a*b", nullptr},
    {export_format::ip, "!up", nullptr},
    {export_format::networkd, "!up", "networkd reads Name=!x as every interface but x"},
    {export_format::networkd, "a*b", "networkd reads '*', '?' and '[' in Name= as patterns"},
    {export_format::networkd, "b%1", "networkd refuses '%' in a name"},
    {export_format::networkd, "x\\", "networkd reads '\\' and quotes in Name= as escapes"},
    {export_format::networkd, "a#b", nullptr},
    {export_format::networkd, "a!b", nullptr},
    {export_format::nm, "a\\b", nullptr},
    {export_format::nm, "a#b", nullptr},
    {export_format::nm, "!up", nullptr},
    {export_format::networkd, "br\xc3\xa9", "its name holds bytes beyond printable ASCII"},
};

TEST(ExportFormats, ANameAReaderWouldMisreadLeavesItsBridgeOrPortOutWithANote) {
  for (const name_case &c : name_cases) {
    for (const bool as_port : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_port ? " as a port" : " as a bridge"));
      const export_bridge br = as_port ? bridge_named("br0", {c.name}) : bridge_named(c.name);
      const export_result result = pontil_export_write(c.format, {br});
      const std::string all = pontil_export_text(result);
      EXPECT_EQ(has(all, "# left out: "), c.why != nullptr) << all;
      if (!c.why) continue;
      EXPECT_TRUE(has(all, concat_line("# left out: ", as_port ? "port '" : "bridge '", "")) &&
                  has(all, concat_line("(", c.why, ")")))
          << all;
      // Nothing else of it is written, and the note shows the name as printable text.
      size_t named = 0;
      for (size_t at = all.find(c.name); at != std::string::npos; at = all.find(c.name, at + 1))
        ++named;
      EXPECT_LE(named, 1u) << all;
      if (std::string(c.name).find('\xc3') != std::string::npos) {
        EXPECT_TRUE(has(all, "br\\xc3\\xa9")) << all;
      }
      EXPECT_EQ(as_port, has(all, "br0")) << all;
    }
  }
}

// A keyfile's name joins the bridge's and the port's: a second link whose file would have
// the name of an earlier one's is left out, never written over it.
TEST(ExportFormats, ALinkWhoseFileWouldTakeAnothersNameIsLeftOut) {
  const export_result result = pontil_export_write(
      export_format::nm, {bridge_named("a", {"b-port-c", "b"}), bridge_named("a-port-b", {"c"}),
                          bridge_named("a-port-b-port-c")});
  std::vector<std::string> names;
  for (const export_file &file : result.files) names.push_back(file.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bridge-a.nmconnection",
                                             "bridge-a-port-b-port-c.nmconnection",
                                             "bridge-a-port-b.nmconnection"}));
  EXPECT_EQ(
      result.notes,
      (std::vector<std::string>{
          "# left out: bridge 'a-port-b' (its file would have the name of another's)",
          "# left out: bridge 'a-port-b-port-c' (its file would have the name of another's)"}));
}

TEST(ExportFormats, AValueTheModelCannotTellIsACommentInEveryFormat) {
  export_bridge br = bridge_named("br0");
  // The number 200 stays beside the reason, so a writer that overlooked unknown would write a
  // hello time of 2 s and fail the key check below.
  br.settings[EXPORT_BRIDGE_HELLO_TIME].unknown = "the kernel's clock rate could not be learnt";
  for (const export_format format :
       {export_format::networkd, export_format::nm, export_format::ip}) {
    const std::string all = text(format, {br});
    EXPECT_TRUE(has(all, "# br0: hello time left out: the kernel's clock rate could not be learnt"))
        << all;
    // These are the spellings of the key across the formats, followed by "=" in the files and by a
    // space on a command line. The comment says "hello time" with a space and matches none of
    // them.
    for (const char *key : {"HelloTimeSec", "hello-time", "hello_time"})
      EXPECT_FALSE(has(all, std::string(key) + "=") || has(all, std::string(key) + " ")) << all;
  }
}

// What the bridge layer could not read or the kernel did not report is no value in any
// format, but a comment with the reason. The port is lo, which every namespace has.
TEST(ExportFormats, SettingsTheKernelDidNotTellAreCommentsInEveryFormat) {
  static bridge br;
  static port p;
  // Statics keep their values when the tests are repeated in one process, so both are reset before
  // use.
  br = {};
  p = {};
  std::strcpy(br.ifname, "br0");
  br.ifindex = 1000;
  // Set for the bridge but left false for the port, so the port's state and flags all count as not
  // read.
  br.settings.read = true;
  br.settings.up = true;
  for (bool &reported : br.settings.reported) reported = true;
  // The one option left unreported, which gives the "does not report it" comment below.
  br.settings.reported[BR_OPT_MCAST_QUERIER] = false;
  br.settings.options[BR_OPT_GROUP_FWD_MASK] = 0x8;
  // read_port asks the running system for the name behind this index, so the port comes out as lo.
  p.ifindex = 1;
  p.parent = &br;
  br.first_port = &p;
  bridge *const before = bridge_list;
  bridge_list = &br;
  std::vector<export_bridge> read;
  std::string missing;
  const bool found = pontil_export_read({"br0"}, &read, &missing);
  // Put back before the first ASSERT, which may leave the test early and would otherwise leave
  // later tests with this made-up bridge in the list.
  bridge_list = before;
  ASSERT_TRUE(found) << missing;
  ASSERT_EQ(read.size(), 1u);
  ASSERT_EQ(read[0].ports.size(), 1u);
  EXPECT_EQ(read[0].settings[EXPORT_BRIDGE_UP].number, 1u);
  EXPECT_EQ(read[0].settings[EXPORT_BRIDGE_GROUP_FWD_MASK].number, 0x8u);

  // In each format: the comments, the keys that must not be written, and the key of the
  // administrative state, written for the bridge only.
  struct format_case {
    export_format format;
    std::vector<const char *> absent;
    const char *state;
  };
  // The port's unread state has the number 0, which would be spelt "down", so " down" in the ip
  // output shows that the reason was overlooked.
  const format_case cases[] = {
      {export_format::ip, {" mcast_querier ", " hairpin ", " down"}, " up "},
      {export_format::networkd, {"MulticastQuerier=", "HairPin="}, "ActivationPolicy="},
      {export_format::nm, {"multicast-querier=", "hairpin-mode="}, "autoconnect="},
  };
  for (const format_case &c : cases) {
    const std::string all = text(c.format, read);
    SCOPED_TRACE(all);
    EXPECT_TRUE(has(all, "# br0: multicast querier left out: the kernel does not report it"));
    for (const char *title : {"administrative state", "hairpin", "BPDU guard"})
      EXPECT_TRUE(has(all, concat_line("# lo: ", title,
                                       " left out: the kernel's link settings could not be read")))
          << title;
    int states = 0;
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
      // Comments name the very settings looked for, "hairpin" among them, so they must not count
      // as written keys.
      if (line.rfind("#", 0) == 0) continue;
      for (const char *key : c.absent) EXPECT_FALSE(has(line, key)) << key << " in " << line;
      // Adds 1 for each line that holds the key. The bridge's state is known and the port's is
      // not, so the sum must be 1.
      states += has(line, c.state);
    }
    EXPECT_EQ(states, 1) << c.state;
  }
}

TEST(ExportFormats, InstallCommandsQuoteWhatTheShellWouldRead) {
  const export_result result = pontil_export_write(export_format::networkd, {bridge_named("br0")});
  EXPECT_EQ(pontil_export_install_commands(export_format::networkd, "/tmp/it's here", result),
            (std::vector<std::string>{"install -m 0644 '/tmp/it'\\''s here/10-br0.netdev' "
                                      "'/tmp/it'\\''s here/10-br0.network' /etc/systemd/network/",
                                      "networkctl reload"}));
  const export_result keyfiles = pontil_export_write(export_format::nm, {bridge_named("br0")});
  EXPECT_EQ(pontil_export_install_commands(export_format::nm, "/root/x/", keyfiles),
            (std::vector<std::string>{"install -m 0600 /root/x/bridge-br0.nmconnection "
                                      "/etc/NetworkManager/system-connections/",
                                      "nmcli connection reload"}));
  const export_result batch = pontil_export_write(export_format::ip, {bridge_named("br0")});
  EXPECT_EQ(pontil_export_install_commands(export_format::ip, "/root/x", batch),
            (std::vector<std::string>{"ip -batch /root/x/bridges.ip"}));
  // A relative path that starts with '-' would be an option of the command.
  EXPECT_EQ(pontil_export_install_commands(export_format::ip, "-rf", batch),
            (std::vector<std::string>{"ip -batch ./-rf/bridges.ip"}));
}

// A file that cannot be opened gives "", which fails the comparison with any file text that is not
// empty.
std::string contents(const std::string &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class ExportDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/pontil-export-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    parent_ = dir;
    dir_ = parent_ + "/out";
  }
  void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + parent_ + "'").c_str()), 0); }

  // Whether nothing was written into dir.
  static bool empty(const std::string &dir) {
    return std::system(("test -z \"$(ls -A '" + dir + "')\"").c_str()) == 0;
  }

  std::string parent_, dir_;
};

const export_result some_files =
    pontil_export_write(export_format::networkd, {bridge_named("br0", {"v1"})});

TEST_F(ExportDir, IsMadePrivateAndTakesEveryFile) {
  // With an empty umask the 0700 checked below must come from the save itself; under a umask of
  // 077, a directory asked for with 0777 would pass as well.
  const mode_t before = umask(0);
  const export_result result =
      pontil_export_write(export_format::networkd, {bridge_named("br0", {"v1"})});
  std::string failed;
  EXPECT_EQ(pontil_export_save(dir_, result, false, &failed), 0) << failed;
  // Restored before the first ASSERT, so an early return cannot leave the whole process with an
  // empty umask.
  umask(before);
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const export_file &file : result.files)
    EXPECT_EQ(contents(dir_ + "/" + file.name), file.text);
}

TEST_F(ExportDir, WritesNothingWhereAFileExistsUnlessOverwriting) {
  const export_result result =
      pontil_export_write(export_format::nm, {bridge_named("br0", {"v1"})});
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  // The second file's name is the one taken, so a save that checked and wrote file by file would
  // already have left the first behind, which the access check below would show.
  const std::string taken = dir_ + "/" + result.files[1].name;
  // A link where a file goes is replaced, never written through.
  const std::string target = parent_ + "/target";
  std::ofstream(target) << "kept\n";
  // The link points to an existing file outside dir_, so writing through it would change "kept".
  ASSERT_EQ(symlink(target.c_str(), taken.c_str()), 0);
  std::string failed;
  // Without overwrite a link counts as an existing file, and failed holds its path under dir_, not
  // the target's.
  EXPECT_EQ(pontil_export_save(dir_, result, false, &failed), EEXIST);
  EXPECT_EQ(failed, taken);
  EXPECT_NE(access((dir_ + "/" + result.files[0].name).c_str(), F_OK), 0) << "nothing written";
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "a directory that exists keeps its mode";

  EXPECT_EQ(pontil_export_save(dir_, result, true, &failed), 0) << failed;
  for (const export_file &file : result.files)
    EXPECT_EQ(contents(dir_ + "/" + file.name), file.text);
  EXPECT_EQ(contents(target), "kept\n");
  // lstat looks at the entry itself. stat would follow a link left in place and report the regular
  // file behind it.
  ASSERT_EQ(lstat(taken.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A directory that others may write in, or a link given as the directory, is refused with
// nothing written; any user can make these of their own.
TEST_F(ExportDir, RefusesALinkOrADirectoryOthersMayWriteIn) {
  const std::string real = parent_ + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(symlink(real.c_str(), dir_.c_str()), 0);
  std::string failed;
  for (const std::string &given : {dir_, dir_ + "/", dir_ + "//"}) {
    EXPECT_EQ(pontil_export_save(given, some_files, false, &failed), export_dir_linked) << given;
    EXPECT_EQ(failed, given);
  }
  EXPECT_TRUE(empty(real));
  for (const mode_t mode : {0770, 0707, 01777}) {
    ASSERT_EQ(chmod(real.c_str(), mode), 0);
    for (const bool overwrite : {false, true})
      EXPECT_EQ(pontil_export_save(real, some_files, overwrite, &failed), export_dir_shared)
          << std::oct << mode;
    EXPECT_TRUE(empty(real));
  }
  EXPECT_STREQ(pontil_export_save_failure(export_dir_shared),
               "others than its owner may write in the directory");
}

// The attacks of another user (nobody) on a directory shared with root, such as /tmp: a
// directory of theirs, and a link of theirs to it, where root would write.
TEST_F(ExportDir, RefusesWhatAnotherUserMadeThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user than nobody";
  ASSERT_EQ(chmod(parent_.c_str(), 01777), 0);
  const std::string theirs = parent_ + "/theirs";
  const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups -- ";
  ASSERT_EQ(std::system((as_nobody + "mkdir -m 0755 '" + theirs + "'").c_str()), 0);
  ASSERT_EQ(std::system((as_nobody + "ln -s '" + theirs + "' '" + dir_ + "'").c_str()), 0);
  std::string failed;
  EXPECT_EQ(pontil_export_save(theirs, some_files, false, &failed), export_dir_not_owned);
  EXPECT_EQ(pontil_export_save(theirs, some_files, true, &failed), export_dir_not_owned);
  EXPECT_EQ(pontil_export_save(dir_, some_files, false, &failed), export_dir_linked);
  EXPECT_TRUE(empty(theirs));
  EXPECT_STREQ(pontil_export_save_failure(export_dir_not_owned),
               "the directory belongs to another user");
}

}  // namespace
