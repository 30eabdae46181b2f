// pontil --check against what pontil --export saved in the case's own namespace, in each
// form: equal, then one change of each kind made in the kernel with ip, or in the saved text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gtest_main.h"
#include "sandbox.h"

namespace {

constexpr char pontil[] = PONTIL_BINARY;

// The form's --export name and the path that --check is given, under the case's directory.
struct form {
  const char *format;
  const char *path;
};
// The order matters: expect_in_every_form pairs these by index with the ip, networkd and nm
// columns of expected.
const form forms[] = {{"ip", "ip"}, {"networkd", "networkd"}, {"nm", "nm"}};

// Appends the parts in order. Each must be something std::string::append takes alone, so a number
// goes through std::to_string first.
template <typename... T>
std::string cat(const T &...parts) {
  std::string text;
  (text.append(parts), ...);
  return text;
}

struct outcome {
  int status;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, not as a failure.
std::string contents(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the first occurrence only. A missing text is a fatal failure and leaves the file
// untouched, but ASSERT_NE returns from this function alone, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop as well.
void replace_in(const std::string &path, const std::string &from, const std::string &to) {
  std::string text = contents(path);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << path << ":\n" << text;
  text.replace(at, from.size(), to);
  std::ofstream(path, std::ios::trunc) << text;
}

// What each form holds of a change, the saved path written as PATH.
struct expected {
  // Whole lines of standard output, newline included. An empty string means that the form shows no
  // difference, and so that the check exits with 0.
  const char *ip, *networkd, *nm;
};

// br0 with STP, two ports and an address and a static entry; br1 with one port.
constexpr char links[] =
    "ip link add br0 up type bridge stp_state 1 forward_delay 400 && "
    "ip link add br1 type bridge && "
    "ip addr add 192.0.2.1/24 dev br0 && "
    "for v in v1 v2 v3; do ip link add $v up type veth peer name ${v}p || exit 1; done && "
    "ip link set v1 master br0 && ip link set v2 master br0 && ip link set v3 master br1 && "
    "ip link set v1 type bridge_slave cost 100 hairpin on && "
    "bridge fdb add 02:00:00:00:00:05 dev v1 master static";

// Each case gets a fresh network namespace with the bridges of links and a temporary directory
// holding one export per form. The cases then change either the kernel or the saved text and run
// the program again as a separate process.
class Check : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox::enter_fresh_netns(), "");
    // mkdtemp writes the final name over the Xs, so this has to be a writable array.
    char dir[] = "/tmp/pontil-check-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set only once the directory exists, so that TearDown after an earlier failure has nothing to
    // remove.
    dir_ = dir;
    sandbox::must(links);
    // The exports are taken after links has run and before a case changes anything, which makes
    // them the saved state that every difference is measured against.
    for (const form &f : forms)
      sandbox::must(cat(pontil, " --export=", f.format, " --export-dir=", path(f), " >/dev/null"));
  }

  void TearDown() override {
    if (!dir_.empty()) sandbox::run("rm -rf '" + dir_ + "'");
  }

  std::string path(const form &f) const { return dir_ + "/" + f.path; }

  outcome check(const std::string &path) const {
    // Both files are overwritten by the next run, so their text is copied into the outcome at
    // once. They lie beside the exports, not inside a form's own directory.
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    const int status = sandbox::run(cat(pontil, " --check=", path, " >", out, " 2>", err));
    return {status, contents(out), contents(err)};
  }

  // Every form checked, each expected to show the lines of its column (PATH the form's path).
  void expect_in_every_form(const expected &lines) const {
    const char *const of_form[] = {lines.ip, lines.networkd, lines.nm};
    for (size_t i = 0; i < std::size(forms); ++i) {
      std::string want = of_form[i];
      // Each PATH becomes the form's own path, so one expected line serves all three: "up in PATH"
      // turns into "up in" followed by the directory's ip, networkd or nm.
      for (size_t at; (at = want.find("PATH")) != std::string::npos;)
        want.replace(at, 4, path(forms[i]));
      const outcome got = check(path(forms[i]));
      EXPECT_EQ(got.out, want) << forms[i].format;
      // The status follows from the expected text. With learning turned off on v2, the ip and
      // networkd columns hold a line and want 1, while the empty nm column wants 0.
      EXPECT_EQ(got.status, want.empty() ? 0 : 1) << forms[i].format << ": " << got.err;
      EXPECT_EQ(got.err, "") << forms[i].format;
    }
  }

  std::string dir_;
};

TEST_F(Check, EqualInEveryForm) { expect_in_every_form({"", "", ""}); }

TEST_F(Check, TheIpFormOnStandardOutputWithItsStaticEntries) {
  const std::string file = dir_ + "/saved.ip";
  sandbox::must(cat(pontil, " --export=ip >", file));
  // The second check runs only when the comparison fails, to show the differences in the message.
  EXPECT_EQ(check(file).status, 0) << check(file).out;
  sandbox::must("bridge fdb del 02:00:00:00:00:05 dev v1 master static");
  EXPECT_EQ(check(file).out,
            cat("v1: static entry 02:00:00:00:00:05 in ", file, ", not running\n"));
}

// A change in the kernel and what each form shows of it; a form that cannot hold a setting
// shows no difference in it.
struct kernel_change {
  const char *what, *command;
  expected lines;
};

// One expected line for all three columns, for a change that each form can hold.
#define SAME(line) \
  { line, line, line }
// Each change is expected to give a single line, even where it touches more. Deleting br1 also
// releases its port v3, yet only the bridge is reported; moving v3 to br0 is one line naming both
// bridges, not a loss and a gain. Delays are given to ip in hundredths of a second, so 1500 shows
// as 15.00 s.
const kernel_change kernel_changes[] = {
    {"a bridge setting", "ip link set br0 type bridge forward_delay 1500",
     SAME("br0: forward delay 15.00 s running, 4.00 s in PATH\n")},
    {"a bridge's state", "ip link set br0 down",
     SAME("br0: administrative state down running, up in PATH\n")},
    {"a port setting", "ip link set v1 type bridge_slave cost 7",
     SAME("v1: path cost 7 running, 100 in PATH\n")},
    {"a flag", "ip link set v1 type bridge_slave hairpin off",
     SAME("v1: hairpin off running, on in PATH\n")},
    {"a flag that NetworkManager cannot hold",
     "ip link set v2 type bridge_slave learning off",
     {"v2: learning off running, on in PATH\n", "v2: learning off running, on in PATH\n", ""}},
    {"a missing bridge", "ip link del br1", SAME("br1: in PATH, not running\n")},
    {"an extra bridge", "ip link add br9 type bridge", SAME("br9: running, not in PATH\n")},
    {"a port attached elsewhere", "ip link set v3 master br0",
     SAME("v3: attached to br0 running, to br1 in PATH\n")},
    {"a port detached", "ip link set v2 nomaster",
     SAME("v2: attached to br0 in PATH, not running\n")},
    {"an extra port", "ip link add v4 type veth peer name v4p && ip link set v4 master br1",
     SAME("v4: attached to br1 running, not in PATH\n")},
    {"an address", "ip addr del 192.0.2.1/24 dev br0",
     SAME("br0: address 192.0.2.1/24 in PATH, not running\n")},
    {"a static entry, which only the ip form holds",
     "bridge fdb add 02:00:00:00:00:06 dev v2 master static",
     {"v2: static entry 02:00:00:00:00:06 running, not in PATH\n", "", ""}},
};
#undef SAME

TEST_F(Check, OneChangeInTheKernel) {
  for (const kernel_change &change : kernel_changes) {
    SCOPED_TRACE(change.what);
    // SetUp has already run once for the test, so its state is dropped and rebuilt before each
    // change. Without this the changes would pile up and earlier differences would appear in later
    // output. The framework's own TearDown removes the last directory.
    ASSERT_NO_FATAL_FAILURE(TearDown());
    ASSERT_NO_FATAL_FAILURE(SetUp());
    sandbox::must(change.command);
    expect_in_every_form(change.lines);
  }
}

// A change made in the saved text instead: the running value comes first.
struct text_change {
  const char *file, *from, *to;
};

TEST_F(Check, OneChangeInTheSavedText) {
  const text_change changes[] = {
      {"ip/bridges.ip", "forward_delay 400 ", "forward_delay 1500 "},
      {"networkd/10-br0.netdev", "ForwardDelaySec=4\n", "ForwardDelaySec=15\n"},
      {"nm/bridge-br0.nmconnection", "forward-delay=4\n", "forward-delay=15\n"},
  };
  // The three files belong to different forms, so all can be edited first and then checked in one
  // pass without affecting each other.
  for (const text_change &change : changes)
    ASSERT_NO_FATAL_FAILURE(replace_in(dir_ + "/" + change.file, change.from, change.to));
  // The kernel still has 400, which is 4.00 s, so the edited 15.00 s stands on the saved side, the
  // reverse of the forward delay case in kernel_changes.
  expect_in_every_form({"br0: forward delay 4.00 s running, 15.00 s in PATH\n",
                        "br0: forward delay 4.00 s running, 15.00 s in PATH\n",
                        "br0: forward delay 4.00 s running, 15.00 s in PATH\n"});
}

TEST_F(Check, UnreadableSaysWhatAndWhere) {
  const std::string missing = dir_ + "/none";
  const std::string ip = dir_ + "/ip/bridges.ip";
  std::ofstream(ip, std::ios::app) << "link set dev v1 master\n";
  const std::string ip_lines = contents(ip);
  // The appended line ends in a newline, so the count of newlines is its line number, however many
  // lines the export wrote.
  const auto last_line = std::count(ip_lines.begin(), ip_lines.end(), '\n');
  const std::string netdev = dir_ + "/networkd/10-br0.netdev";
  ASSERT_NO_FATAL_FAILURE(replace_in(netdev, "ForwardDelaySec=4\n", "ForwardDelaySec=soon\n"));
  // The path given and the path reported can differ: for a directory, the message names the file
  // inside it that could not be read.
  const struct {
    std::string path, err;
  } cases[] = {
      {missing, cat("pontil: cannot read ", missing, ": No such file or directory\n")},
      {dir_ + "/ip", cat("pontil: cannot read ", ip, ": line ", std::to_string(last_line),
                         ": not a line that pontil --export writes\n")},
      {dir_ + "/networkd",
       cat("pontil: cannot read ", netdev, ": line 8: 'soon' is no value of ForwardDelaySec\n")},
  };
  for (const auto &c : cases) {
    const outcome got = check(c.path);
    EXPECT_EQ(got.status, 2) << c.path;
    EXPECT_EQ(got.err, c.err);
    // Nothing may reach standard output, where a line would pass for a difference.
    EXPECT_EQ(got.out, "");
  }
}

// Refused before anything is read: another host (none can be reached yet), a split option.
TEST_F(Check, TheCommandLineRefused) {
  // --host is tried on both sides of --check=, since the search for --check covers the whole line
  // but the arguments are then read from left to right. In the split form the refusal comes at
  // --check itself, before the path behind it is looked at.
  const struct {
    std::string arguments, err;
  } cases[] = {
      {cat("--check=", dir_, "/ip --host=example"),
       "pontil: --host is not supported yet: --check compares this host's bridges\n"},
      {cat("--host example --check=", dir_, "/ip"),
       "pontil: --host is not supported yet: --check compares this host's bridges\n"},
      {cat("--check ", dir_, "/ip"), "pontil: write --check=PATH in one word\n"},
      {"--check=", "pontil: --check needs a file or directory\n"},
  };
  for (const auto &c : cases) {
    const std::string err = dir_ + "/err";
    EXPECT_EQ(sandbox::run(cat(pontil, " ", c.arguments, " >/dev/null 2>", err)), 2) << c.arguments;
    EXPECT_EQ(contents(err), c.err);
  }
}

}  // namespace

int main(int argc, char **argv) { return sandbox::gtest_main(argc, argv); }
