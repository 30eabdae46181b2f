// Tests of pontil-bridge-helper as its file capabilities start it for an ordinary user, on
// real bridges in a network namespace of the test's own with a system log of its own, with
// iproute2 and sysfs as oracle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest_main.h"
#include "kernel_view.h"
#include "privilege.h"
#include "protocol.h"

namespace {

using namespace bridge_helper;
using kernel_view::sysfs;

std::string capable_helper;  // with the capabilities the package gives it

// A helper started as the test user, talking on fd.
struct running_helper {
  pid_t pid = -1;
  int fd = -1;
  int error_fd = -1;  // its standard error
};

// Starts program as the test user (a member of its group unless member is false), with a
// hostile environment and a stray descriptor, as a careless caller might leave them, and
// at most descriptors open descriptors where that is not 0. The bytes waiting are in its
// input before it starts: a helper that refuses to start may be gone before any later write.
running_helper start(const std::string &program, bool member = true, rlim_t descriptors = 0,
                     const std::string &waiting = {}) {
  int channel[2], errors[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 ||
      pipe2(errors, O_CLOEXEC) != 0)
    return {};
  if (write(channel[0], waiting.data(), waiting.size()) != ssize_t(waiting.size())) return {};
  const int stray = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: reaches the helper
  pid_t pid = fork();
  if (pid == 0) {
    dup2(channel[1], 0);
    dup2(channel[1], 1);
    dup2(errors[1], 2);
    if (!sandbox::become_user(member).empty()) _exit(120);
    const rlimit limit = {descriptors, descriptors};
    if (descriptors && setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(121);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    char *environment[] = {const_cast<char *>("LD_PRELOAD=/tmp/evil.so"),
                           const_cast<char *>("GLIBC_TUNABLES=glibc.malloc.check=3"), nullptr};
    execve(program.c_str(), argv, environment);
    _exit(127);
  }
  close(stray);
  close(channel[1]);
  close(errors[1]);
  return {pid, channel[0], errors[0]};
}

bool greeted(const running_helper &h) {
  unsigned char frame[reply_size];
  if (!sandbox::read_exactly(h.fd, frame, sizeof frame)) return false;
  const reply r = decode_reply(frame);
  return r.version == protocol_version && r.kind == greeting && r.error == 0 && r.text_length == 0;
}

request make(uint8_t kind, int bridge, int member = 0, uint32_t value = 0) {
  return request{protocol_version, kind, 0, {}, uint32_t(bridge), uint32_t(member), value, {}};
}

request named(uint8_t kind, const std::string &name) {
  request r = make(kind, 0);
  r.name_length = uint8_t(name.size());
  std::memcpy(r.name, name.data(), std::min(name.size(), name_capacity));
  return r;
}

request entry(uint8_t kind, int bridge, int member, const unsigned char address[6]) {
  request r = make(kind, bridge, member);
  std::memcpy(r.address, address, address_size);
  return r;
}

std::string frame_of(const request &r) {
  unsigned char frame[request_size];
  encode(r, frame);
  return std::string(reinterpret_cast<char *>(frame), sizeof frame);
}

// Without SIGPIPE, which would end a test's child unseen where the helper has gone.
void send_bytes(const running_helper &h, const std::string &bytes) {
  ASSERT_EQ(send(h.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()))
      << std::strerror(errno);
}

// A reply's errno value (-1 when the helper ended instead of replying) and words.
struct answer {
  int error;
  std::string words;
  bool operator==(const answer &) const = default;
};

void PrintTo(const answer &a, std::ostream *out) { *out << a.error << " \"" << a.words << '"'; }

answer reply_to(const running_helper &h, uint8_t kind) {
  unsigned char frame[reply_size];
  if (!sandbox::read_exactly(h.fd, frame, sizeof frame)) return {-1, ""};
  const reply r = decode_reply(frame);
  EXPECT_EQ(r.version, protocol_version);
  EXPECT_EQ(r.kind, kind);
  EXPECT_TRUE(sound_text(r));
  return {r.error, std::string(r.text, std::min<size_t>(r.text_length, text_capacity))};
}

answer ask(const running_helper &h, const request &r) {
  send_bytes(h, frame_of(r));
  return reply_to(h, r.kind);
}

int error_of(const running_helper &h, const request &r) { return ask(h, r).error; }

// How the helper ended: its exit status, or 128 + the signal that killed it.
int ending(running_helper *h) {
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
  int status = 0;
  if (h->pid > 0) waitpid(h->pid, &status, 0);
  h->pid = -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string error_text(running_helper *h) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(h->error_fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  close(h->error_fd);
  h->error_fd = -1;
  return text;
}

void finish(running_helper *h) {
  if (h->pid > 0) ending(h);
  if (h->error_fd >= 0) close(h->error_fd);
  h->error_fd = -1;
}

// Everything the kernel says about this namespace's links, bridges, ports and entries.
std::string kernel_state() {
  return sandbox::capture("ip -d -j link show; bridge -d -j link show; bridge -j fdb show");
}

// A name with a number, built by appending: GCC 12 at -O3 reports a false overlap in
// "d" + std::to_string(i) (its bug 105651).
std::string numbered(const char *prefix, int number) {
  std::string name = prefix;
  return name += std::to_string(number);
}

int ifindex_of(const std::string &name) {
  return int(kernel_view::sysfs_number(name + "/ifindex"));
}

// Every datagram the log holds now, a line each.
std::string datagrams(int listener) {
  std::string lines;
  char buffer[1024];
  ssize_t n;
  while ((n = recv(listener, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
    lines.append(buffer, size_t(n)) += '\n';
  return lines;
}

// The lines without their priority and the helper's tag: "uid 64211: ...".
std::vector<std::string> messages(const std::string &lines) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(sandbox::log_message(lines.substr(at, end - at)));
  return out;
}

using sandbox::log_reader;

// Runs what in a child with a private /dev/log; the text it gives back is "" when all went
// as the test expects.
std::string with_log(const std::function<std::string(int listener)> &what) {
  return sandbox::in_test_child([&] {
    int listener = -1;
    const std::string failure = sandbox::private_dev_log(&listener);
    return failure.empty() ? what(listener) : failure;
  });
}

// br0 with port v0, v1 on no bridge.
class Helper : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox::enter_fresh_netns(), "");
    sandbox::must("ip link add br0 type bridge");
    sandbox::make_veth({"v0", "v0p", "br0"});
    sandbox::make_veth({"v1", "v1p"});
  }

  // Runs steps with a helper started and greeted in a child with a log of its own, which a
  // reader empties meanwhile.
  static std::string with_helper(const std::function<void(running_helper &, log_reader &)> &steps) {
    return with_log([&](int listener) {
      log_reader log(listener);
      running_helper h = start(capable_helper);
      if (!greeted(h)) return "no greeting: " + error_text(&h);
      steps(h, log);
      finish(&h);
      return std::string();
    });
  }
};

// Waiting for its input, it holds CAP_NET_ADMIN and CAP_AUDIT_WRITE permitted and nothing
// effective.
TEST_F(Helper, WaitsWithItsCapabilityPermittedOnly) {
  EXPECT_EQ(with_helper([](running_helper &h, log_reader &) {
              const struct {
                const char *field, *value;
              } expected[] = {
                  {"State", "S (sleeping)"},
                  {"Uid", "64211\t64211\t64211\t64211"},
                  {"Gid", "64211\t64211\t64211\t64211"},
                  {"CapInh", "0000000000000000"},
                  {"CapPrm", "0000000020001000"},
                  {"CapEff", "0000000000000000"},
                  {"CapAmb", "0000000000000000"},
                  {"NoNewPrivs", "1"},
                  {"Seccomp", "2"},
              };
              // Right after its greeting it may not be back in its read yet.
              sandbox::wait_until([&] { return sandbox::status_field(h.pid, "State")[0] == 'S'; });
              for (const auto &e : expected)
                EXPECT_EQ(sandbox::status_field(h.pid, e.field), e.value) << e.field;
              // Its input and output, standard error, the log, its netlink socket and its
              // audit socket; the stray descriptor is gone.
              const std::string fds = sandbox::capture("ls /proc/" + std::to_string(h.pid) + "/fd");
              EXPECT_EQ(fds, "0\n1\n2\n3\n4\n5\n");
              // And again after a change: the capabilities were raised for it only.
              EXPECT_EQ(error_of(h, make(set_hello_time, ifindex_of("br0"), 0, 300)), 0);
              EXPECT_EQ(sandbox::status_field(h.pid, "CapEff"), "0000000000000000");
            }),
            "");
}

struct start_case {
  const char *label;
  const char *caps;
  bool log;
  rlim_t descriptors;
  const char *says;
};

// Started without CAP_NET_ADMIN, without a system log, or with so few descriptors that the
// log, its netlink socket or its audit socket cannot be opened (the caller's ulimit -n), it says
// why and exits 1 without reading a request, and the change waiting in its input is not made.
TEST_F(Helper, RefusesToStartWithoutWhatItNeeds) {
  const start_case cases[] = {
      {"no capability", "", true, 0,
       "needs the capability cap_net_admin (its file carries " PONTIL_HELPER_CAPABILITIES ")"},
      {"no system log", nullptr, false, 0,
       "cannot open the system log at /dev/log, and makes no change it cannot log: No such file"},
      {"three descriptors", nullptr, true, 3,
       "cannot open the system log at /dev/log, and makes no change it cannot log: Too many open "
       "files"},
      {"four descriptors", nullptr, true, 4,
       "cannot open a netlink socket for its requests: Too many open files"},
      // The caller's limit must not take its audit records away.
      {"five descriptors", nullptr, true, 5,
       "cannot open the audit socket for its records: Too many open files"},
  };
  const std::string before = kernel_state();
  for (const start_case &c : cases) {
    EXPECT_EQ(with_log([&](int) {
                std::string copy = capable_helper, why;
                if (c.caps) copy = sandbox::capable_copy(HELPER_BINARY, c.caps, &why);
                if (copy.empty()) return why;
                if (!c.log) unlink("/dev/log");
                running_helper h =
                    start(copy, true, c.descriptors, frame_of(named(add_bridge, "made0")));
                EXPECT_FALSE(greeted(h));
                EXPECT_EQ(ending(&h), 1);
                const std::string said = error_text(&h);
                EXPECT_NE(said.find(c.says), std::string::npos) << said;
                if (c.caps) sandbox::remove_copy(copy);
                return std::string();
              }),
              "")
        << c.label;
  }
  EXPECT_EQ(kernel_state(), before);
}

// A file that gives more than CAP_NET_ADMIN (an older install gave cap_setpcap with the
// effective bit) leaves the helper with CAP_NET_ADMIN permitted alone.
TEST_F(Helper, KeepsOnlyItsOneCapabilityWhateverItsFileGives) {
  EXPECT_EQ(with_log([](int) {
              std::string why;
              const std::string copy =
                  sandbox::capable_copy(HELPER_BINARY, "cap_net_admin,cap_setpcap=ep", &why);
              if (copy.empty()) return why;
              running_helper h = start(copy);
              EXPECT_TRUE(greeted(h));
              EXPECT_EQ(sandbox::status_field(h.pid, "CapPrm"), "0000000000001000");
              EXPECT_EQ(sandbox::status_field(h.pid, "CapEff"), "0000000000000000");
              EXPECT_EQ(error_of(h, make(set_hello_time, ifindex_of("br0"), 0, 300)), 0);
              finish(&h);
              sandbox::remove_copy(copy);
              return std::string();
            }),
            "");
  EXPECT_EQ(sysfs("br0/bridge/hello_time"), "300");
}

TEST_F(Helper, IsNotForUsersOutsideItsGroup) {
  running_helper h = start(capable_helper, false);
  EXPECT_FALSE(greeted(h));
  EXPECT_EQ(ending(&h), 127);  // execve: permission denied
  close(h.error_fd);
}

// One change of each kind and what iproute2 or sysfs show of it after.
struct change_step {
  const char *label;
  std::function<request()> make_request;
  std::string oracle;  // a shell command whose output shows the change
  std::string shown;   // a text that its output must then hold
};

const unsigned char station[6] = {0x02, 0, 0, 0, 0, 0x01};

std::string bridge_data(const std::string &field) {
  return "ip -d -j link show br1 | grep -o '\"" + field + "\":[^,}]*'";
}

std::string port_field(const std::string &field) {
  return "bridge -d -j link show dev v1 | grep -o '\"" + field + "\":[^,}]*'";
}

std::vector<change_step> every_change() {
  const auto br1 = [] { return ifindex_of("br1"); };
  const auto v1 = [] { return ifindex_of("v1"); };
  const auto bridge_setting = [br1](uint8_t kind, uint32_t value) {
    return [=] { return make(kind, br1(), 0, value); };
  };
  const auto port_setting = [br1, v1](uint8_t kind, uint32_t value) {
    return [=] { return make(kind, br1(), v1(), value); };
  };
  return {
      {"add bridge", [] { return named(add_bridge, "br1"); },
       "cat /sys/class/net/br1/bridge/stp_state", "0"},
      {"forward delay", bridge_setting(set_forward_delay, 400), bridge_data("forward_delay"),
       ":400"},
      {"hello time", bridge_setting(set_hello_time, 300), bridge_data("hello_time"), ":300"},
      {"max age", bridge_setting(set_max_age, 1200), bridge_data("max_age"), ":1200"},
      {"ageing time", bridge_setting(set_ageing_time, 12300), bridge_data("ageing_time"), ":12300"},
      {"stp", bridge_setting(set_stp_state, 1), bridge_data("stp_state"), ":1"},
      {"stp off", bridge_setting(set_stp_state, 0), bridge_data("stp_state"), ":0"},
      {"priority", bridge_setting(set_bridge_priority, 0x1000), bridge_data("priority"), ":4096"},
      {"multicast snooping", bridge_setting(set_mcast_snooping, 0), bridge_data("mcast_snooping"),
       ":0"},
      {"multicast querier", bridge_setting(set_mcast_querier, 1), bridge_data("mcast_querier"),
       ":1"},
      {"group forward mask", bridge_setting(set_group_fwd_mask, 8), bridge_data("group_fwd_mask"),
       ":\"0x8\""},
      {"no link-local learning", bridge_setting(set_no_ll_learn, 1),
       bridge_data("no_linklocal_learn"), ":1"},
      {"bridge up", bridge_setting(set_bridge_up, 1), "ip -j link show br1", "\"UP\""},
      {"attach", [br1, v1] { return make(add_interface, br1(), v1()); },
       "readlink /sys/class/net/v1/master", "/br1\n"},
      {"port priority", port_setting(set_port_priority, 40), port_field("priority"), ":40"},
      {"path cost", port_setting(set_path_cost, 250), port_field("cost"), ":250"},
      {"learning", port_setting(set_learning, 0), port_field("learning"), ":false"},
      {"unicast flooding", port_setting(set_unicast_flood, 0), port_field("flood"), ":false"},
      {"multicast flooding", port_setting(set_mcast_flood, 0), port_field("mcast_flood"), ":false"},
      {"broadcast flooding", port_setting(set_bcast_flood, 0), port_field("bcast_flood"), ":false"},
      {"hairpin", port_setting(set_hairpin, 1), port_field("hairpin"), ":true"},
      {"isolated", port_setting(set_isolated, 1), port_field("isolated"), ":true"},
      {"BPDU guard", port_setting(set_bpdu_guard, 1), port_field("guard"), ":true"},
      {"root block", port_setting(set_root_block, 1), port_field("root_block"), ":true"},
      {"neighbour suppression", port_setting(set_neigh_suppress, 1), port_field("neigh_suppress"),
       ":true"},
      {"fast leave", port_setting(set_fast_leave, 1), port_field("fastleave"), ":true"},
      {"multicast to unicast", port_setting(set_mcast_to_ucast, 1), port_field("mcast_to_unicast"),
       ":true"},
      {"port up", port_setting(set_port_up, 1), "ip -j link show v1", "\"UP\""},
      {"static entry", [br1, v1] { return entry(add_fdb_entry, br1(), v1(), station); },
       "bridge -j fdb show br br1",
       "{\"mac\":\"02:00:00:00:00:01\",\"ifname\":\"v1\",\"flags\":[],\"master\":\"br1\",\"state\":"
       "\"static\"}"},
      // A learnt entry, which only a port that forwards takes; the static one stays.
      {"flush",
       [br1] {
         sandbox::must(
             "ip link set v1p up && bridge fdb add 02:00:00:00:00:02 dev v1 master dynamic");
         return make(flush_fdb, br1());
       },
       "bridge -j fdb show br br1 | grep -o '02:00:00:00:00:0[12]'", "02:00:00:00:00:01\n"},
      {"static entry deleted", [br1, v1] { return entry(del_fdb_entry, br1(), v1(), station); },
       "bridge -j fdb show br br1 | grep -c 02:00:00:00:00:01", "0"},
      {"port down", port_setting(set_port_up, 0), "ip -j link show v1 | grep -c '\"UP\"'", "0"},
      {"detach", [br1, v1] { return make(del_interface, br1(), v1()); },
       "ls /sys/class/net/v1/master 2>&1", "No such file"},
      {"bridge down", bridge_setting(set_bridge_up, 0), "ip -j link show br1 | grep -c '\"UP\"'",
       "0"},
      {"delete bridge", [br1] { return make(del_bridge, br1()); }, "ls /sys/class/net/br1 2>&1",
       "No such file"},
  };
}

TEST_F(Helper, MakesEveryChange) {
  EXPECT_EQ(with_helper([](running_helper &h, log_reader &) {
              std::set<uint8_t> kinds;
              for (const change_step &step : every_change()) {
                const request r = step.make_request();
                kinds.insert(r.kind);
                EXPECT_EQ(ask(h, r), (answer{0, ""})) << step.label;
                const std::string shown = sandbox::capture(step.oracle + " 2>&1");
                EXPECT_NE(shown.find(step.shown), std::string::npos) << step.label << ": " << shown;
              }
              EXPECT_EQ(kinds.size(), size_t(last_kind)) << "a kind without its step";
            }),
            "");
}

// The errno values that the GUI turns into messages of its own, and the kernel's own words
// where it gives them.
TEST_F(Helper, AnswersWithTheKernelsErrorsAndWords) {
  sandbox::must("ip link add up0 type bridge && ip link set up0 up");
  sandbox::must("ip link add br9 type bridge");
  EXPECT_EQ(with_helper([](running_helper &h, log_reader &) {
              const int br0 = ifindex_of("br0"), br9 = ifindex_of("br9");
              const struct {
                request r;
                answer expected;
              } cases[] = {
                  {named(add_bridge, "br0"), {EEXIST, ""}},
                  {named(add_bridge, "v0"), {EEXIST, ""}},
                  {make(del_bridge, ifindex_of("up0")), {EBUSY, ""}},
                  {make(add_interface, br9, ifindex_of("v0")), {EBUSY, ""}},
                  {make(del_interface, br0, ifindex_of("v1")), {EINVAL, ""}},
                  {make(set_max_age, br0, 0, 100), {ERANGE, ""}},
                  {make(set_port_priority, br0, ifindex_of("v0"), 64), {ERANGE, ""}},
                  {make(set_group_fwd_mask, br0, 0, 1), {EINVAL, ""}},
                  {make(add_interface, br0, br9), {ELOOP, "Can not enslave a bridge to a bridge"}},
                  {entry(del_fdb_entry, br0, ifindex_of("v0"), station), {ENOENT, ""}},
              };
              for (const auto &c : cases) EXPECT_EQ(ask(h, c.r), c.expected) << int(c.r.kind);
            }),
            "");
}

// A static entry takes a learnt entry's place, on whichever port it was learnt, and the log
// says so; a static or local entry of the address stays, refused as the kernel refuses it.
TEST_F(Helper, AStaticEntryReplacesOnlyALearntOne) {
  sandbox::must("ip link set v1 master br0 && ip link set br0 up");
  for (const char *device : {"v0", "v0p", "v1", "v1p"})
    sandbox::must(std::string("ip link set up dev ") + device);
  sandbox::must("bridge fdb add 02:00:00:00:00:01 dev v0 master dynamic");
  sandbox::must("bridge fdb add 02:00:00:00:00:02 dev v0 master static");
  unsigned char own[6];
  ASSERT_EQ(std::sscanf(sysfs("v1/address").c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &own[0],
                        &own[1], &own[2], &own[3], &own[4], &own[5]),
            6);
  const int br0 = ifindex_of("br0"), v0 = ifindex_of("v0"), v1 = ifindex_of("v1");
  EXPECT_EQ(with_helper([&](running_helper &h, log_reader &log) {
              const unsigned char learnt[6] = {2, 0, 0, 0, 0, 1}, fixed[6] = {2, 0, 0, 0, 0, 2};
              EXPECT_EQ(ask(h, entry(add_fdb_entry, br0, v1, learnt)), (answer{0, ""}));
              EXPECT_EQ(error_of(h, entry(add_fdb_entry, br0, v1, fixed)), EEXIST);
              EXPECT_EQ(error_of(h, entry(add_fdb_entry, br0, v0, own)), EEXIST);
              log.stop();
              std::string asked =
                  "uid 64211: add static entry 02:00:00:00:00:01 on port v1 (index ";
              asked += std::to_string(v1) + ") of br0 (index " + std::to_string(br0);
              asked += "), in place of the entry learnt on index " + std::to_string(v0) + ": asked";
              EXPECT_TRUE(log.holds(asked)) << asked;
            }),
            "");
  EXPECT_EQ(sandbox::capture("bridge fdb show br br0 | grep 02:00:00:00:00:0 | sort"),
            "02:00:00:00:00:01 dev v1 master br0 static\n"
            "02:00:00:00:00:02 dev v0 master br0 static\n");
  // The port's own address is still the bridge's.
  std::string own_entry = "bridge fdb show br br0 | grep -c '^";
  own_entry += sysfs("v1/address") + " dev v1 master br0 permanent$'";
  EXPECT_EQ(sandbox::capture(own_entry), "1\n");
}

// Every target is named by index and read before the change: a bridge request to a link that
// is no bridge (lo, a veth, a macvlan) or to no link, a port request to a link that is no port
// of the bridge named, an attach to a master that is no bridge: refused, the kernel unchanged.
TEST_F(Helper, RefusesTargetsThatAreNoBridgeOrPortOfIt) {
  sandbox::must("ip link add br9 type bridge && ip link add mv0 link v1 type macvlan");
  const std::string before = kernel_state();
  EXPECT_EQ(with_helper([](running_helper &h, log_reader &) {
              const int br0 = ifindex_of("br0"), br9 = ifindex_of("br9"), v0 = ifindex_of("v0"),
                        v1 = ifindex_of("v1");
              const uint8_t bridge_kinds[] = {
                  set_forward_delay,  set_hello_time,      set_max_age,        set_ageing_time,
                  set_stp_state,      set_bridge_priority, set_mcast_snooping, set_mcast_querier,
                  set_group_fwd_mask, set_no_ll_learn,     set_bridge_up,      flush_fdb};
              for (const char *device : {"lo", "v1", "mv0"}) {
                const int index = ifindex_of(device);
                for (uint8_t kind : bridge_kinds) {
                  request r = make(kind, index, 0, kind == set_forward_delay ? 400 : 0);
                  if (kind == set_hello_time || kind == set_max_age || kind == set_ageing_time)
                    r.value = 1000;
                  EXPECT_EQ(error_of(h, r), EOPNOTSUPP) << device << " " << int(kind);
                }
                EXPECT_EQ(error_of(h, make(del_bridge, index)), EPERM) << device;
                EXPECT_EQ(error_of(h, make(add_interface, index, v1)), EOPNOTSUPP) << device;
                EXPECT_EQ(error_of(h, make(set_learning, index, v0, 0)), EOPNOTSUPP) << device;
              }
              EXPECT_EQ(error_of(h, make(set_hello_time, 999, 0, 300)), ENODEV);
              EXPECT_EQ(error_of(h, make(del_bridge, 999)), ENXIO);
              // v0 is a port of br0, not of br9; v1 and mv0 are ports of none.
              for (int port : {v0, v1, ifindex_of("mv0")}) {
                for (uint8_t kind : {set_port_priority, set_learning, set_port_up, del_interface})
                  EXPECT_EQ(error_of(h, make(kind, br9, port, kind == set_port_priority ? 10 : 0)),
                            EINVAL)
                      << port << " " << int(kind);
                EXPECT_EQ(error_of(h, entry(add_fdb_entry, br9, port, station)), EINVAL);
              }
              EXPECT_EQ(error_of(h, make(set_learning, br0, 999, 0)), ENODEV);
              EXPECT_EQ(error_of(h, make(add_interface, br9, v0)), EBUSY);
            }),
            "");
  EXPECT_EQ(kernel_state(), before);
}

TEST_F(Helper, RefusesBadNamesAndNumbersAndGoesOn) {
  const std::string before = kernel_state();
  EXPECT_EQ(with_helper([](running_helper &h, log_reader &) {
              for (const char *name : {"", ".", "..", "a/b", "a:b", "a b", "a\xa0"})
                EXPECT_EQ(error_of(h, named(add_bridge, name)), EINVAL) << name;
              EXPECT_EQ(error_of(h, named(add_bridge, std::string("ab\0cd", 5))), EINVAL);
              const int br0 = ifindex_of("br0"), v0 = ifindex_of("v0");
              for (const request &r :
                   {make(add_interface, br0, 0), make(add_interface, br0, -1),
                    make(set_stp_state, br0, 0, 2), make(set_bridge_priority, br0, 0, 0x18000),
                    make(set_path_cost, br0, v0, uint32_t(-1)),
                    make(set_port_priority, br0, v0, 0x10000), make(set_hello_time, 0, 0, 300)})
                EXPECT_EQ(error_of(h, r), EINVAL) << int(r.kind);
              EXPECT_EQ(error_of(h, make(set_hello_time, br0, 0, 300)), 0);
            }),
            "");
  sandbox::must("ip link set br0 type bridge hello_time 200");
  EXPECT_EQ(kernel_state(), before);
}

struct broken_frame {
  const char *label;
  std::string bytes;
  int reply;  // -1: none
  bool cut;   // the input ends after the bytes
};

// A version 1 request, 26 bytes: version, kind, name length, 15 name bytes, two words.
std::string version_1_frame() {
  std::string frame(26, '\0');
  frame[0] = 1;
  frame[1] = 9;  // its hello time
  frame[2] = 3;
  frame.replace(3, 3, "br0");
  frame[21] = char(200);
  return frame;
}

// A frame that breaks the protocol is answered (when it can be told) and ends the session;
// nothing changes, and the helper exits normally. A frame of another version is answered at
// once, without waiting for the rest of a version 2 frame.
TEST_F(Helper, EndsTheSessionOnABrokenFrame) {
  std::string long_name = frame_of(named(add_bridge, "x"));
  long_name[2] = char(200);
  std::string no_end = frame_of(named(add_bridge, "0123456789abcde"));
  no_end[2] = 16;
  std::string after_name = frame_of(named(add_bridge, "ab"));
  after_name[10] = 'z';
  std::string address_on_bridge = frame_of(make(set_stp_state, 1, 0, 1));
  address_on_bridge[request_size - 1] = 1;
  const broken_frame cases[] = {
      {"version 1", version_1_frame(), EPROTONOSUPPORT, false},
      {"version 0", frame_of(make(set_stp_state, 1, 0, 1)).replace(0, 1, 1, '\0'), EPROTONOSUPPORT,
       false},
      {"version 3, one byte", std::string(1, '\3'), EPROTONOSUPPORT, false},
      {"unknown kind", frame_of(make(99, 1)), EPROTO, false},
      {"the greeting's kind", frame_of(make(greeting, 1)), EPROTO, false},
      {"oversized name", long_name, EPROTO, false},
      {"name without an end", no_end, EPROTO, false},
      {"bytes after the name", after_name, EPROTO, false},
      {"a name on a bridge request", frame_of(make(set_stp_state, 1, 0, 1)).replace(2, 1, 1, '\1'),
       EPROTO, false},
      {"an address on a bridge request", address_on_bridge, EPROTO, false},
      {"a value where none is taken", frame_of(make(del_bridge, 1, 0, 5)), EPROTO, false},
      {"truncated", frame_of(named(add_bridge, "ok0")).substr(0, 10), -1, true},
      {"one byte", std::string(1, '\2'), -1, true},
  };
  const std::string before = kernel_state();
  EXPECT_EQ(with_log([&](int listener) {
              log_reader log(listener);
              for (const broken_frame &c : cases) {
                running_helper h = start(capable_helper);
                if (!greeted(h)) return std::string("no greeting");
                send_bytes(h, c.bytes);
                if (c.cut) shutdown(h.fd, SHUT_WR);
                const uint8_t kind = uint8_t(c.bytes.size() > 1 ? c.bytes[1] : 0);
                EXPECT_EQ(reply_to(h, kind).error, c.reply) << c.label;
                EXPECT_EQ(ending(&h), 2) << c.label;
                close(h.error_fd);
              }
              return std::string();
            }),
            "");
  EXPECT_EQ(kernel_state(), before);
}

TEST_F(Helper, EndsQuietlyAtTheEndOfItsInput) {
  EXPECT_EQ(with_helper([](running_helper &h, log_reader &) {
              EXPECT_EQ(error_of(h, make(set_hello_time, ifindex_of("br0"), 0, 300)), 0);
              shutdown(h.fd, SHUT_WR);
              EXPECT_EQ(ending(&h), 0);
            }),
            "");
}

// Random bytes never crash it and never change the kernel: a valid frame among them would
// need a version, a kind, zero padding and existing indexes all at once.
TEST_F(Helper, SurvivesRandomBytes) {
  const std::string before = kernel_state();
  EXPECT_EQ(with_log([](int listener) {
              std::mt19937 random(20261222);
              for (int session = 0; session < 150; ++session) {
                std::string bytes(1 + random() % 300, '\0');
                for (char &c : bytes) c = char(random());
                // Half of them start as a version 2 frame would.
                if (session % 2) bytes[0] = char(protocol_version);
                running_helper h = start(capable_helper);
                if (!greeted(h)) return std::string("no greeting");
                // It may end before reading everything: a closed channel is expected then.
                (void)!send(h.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                shutdown(h.fd, SHUT_WR);
                unsigned char frame[reply_size];
                while (sandbox::read_exactly(h.fd, frame, sizeof frame))
                  EXPECT_NE(decode_reply(frame).error, 0);
                const int end = ending(&h);
                EXPECT_TRUE(end == 0 || end == 2) << "session " << session << " ended with " << end;
                close(h.error_fd);
                datagrams(listener);
              }
              return std::string();
            }),
            "");
  EXPECT_EQ(kernel_state(), before);
}

// Thousands of requests in one burst, each answered in order; the last value holds. A reader
// empties the log meanwhile, as a journal does.
constexpr int burst_size = 4000;

TEST_F(Helper, AnswersABurstOfRequests) {
  EXPECT_EQ(with_helper([](running_helper &h, log_reader &) {
              const int br0 = ifindex_of("br0");
              std::string burst;
              for (int i = 0; i < burst_size; ++i)
                burst += frame_of(make(set_hello_time, br0, 0, 100 + 100 * uint32_t(i % 10)));
              std::thread writer([&] { send_bytes(h, burst); });
              int answered = 0, failed = 0;
              for (int i = 0; i < burst_size; ++i) {
                const int error = reply_to(h, set_hello_time).error;
                if (error < 0) break;
                ++answered;
                failed += error != 0;
              }
              writer.join();
              EXPECT_EQ(answered, burst_size);
              EXPECT_EQ(failed, 0);
              EXPECT_EQ(sysfs("br0/bridge/hello_time"),
                        std::to_string(100 + 100 * ((burst_size - 1) % 10)));
            }),
            "");
}

// Each change has a line before the kernel is asked and one with its result, to
// authpriv.notice (priority 85) with the caller's uid; a refusal has one.
TEST_F(Helper, LogsEveryChangeBeforeItIsMade) {
  EXPECT_EQ(
      with_log([](int listener) {
        running_helper h = start(capable_helper);
        if (!greeted(h)) return std::string("no greeting");
        const std::string prefix = "<85>pontil-bridge-helper[" + std::to_string(h.pid) + "]: ";
        std::string got;
        const auto asked = [&](const request &r) {
          ask(h, r);
          got += datagrams(listener);
        };
        const int br0 = ifindex_of("br0"), v0 = ifindex_of("v0");
        asked(named(add_bridge, "lg0"));
        asked(make(set_hello_time, ifindex_of("lg0"), 0, 250));
        asked(make(set_stp_state, ifindex_of("lo"), 0, 1));
        asked(make(add_interface, ifindex_of("lg0"), ifindex_of("v1")));
        asked(make(set_max_age, br0, 0, 100));
        asked(make(set_learning, br0, v0, 0));
        send_bytes(h, frame_of(make(add_bridge, 0)).replace(0, 1, 1, '\1'));
        reply_to(h, add_bridge);
        finish(&h);
        got += datagrams(listener);
        for (size_t at = 0; at < got.size(); at = got.find('\n', at) + 1)
          EXPECT_EQ(got.compare(at, prefix.size(), prefix), 0) << got.substr(at);
        const std::string lg0 = "lg0 (index " + std::to_string(ifindex_of("lg0")) + ")";
        const std::string br = "br0 (index " + std::to_string(br0) + ")";
        const std::string v0_port = "v0 (index " + std::to_string(v0) + ")";
        const std::string v1 = "v1 (index " + std::to_string(ifindex_of("v1")) + ")";
        EXPECT_EQ(messages(got),
                  (std::vector<std::string>{
                      "uid 64211: add bridge lg0: asked",
                      "uid 64211: add bridge lg0: ok",
                      "uid 64211: hello time of " + lg0 + " to 2.50 s: asked",
                      "uid 64211: hello time of " + lg0 + " to 2.50 s: ok",
                      "uid 64211: spanning tree of lo (index 1) to on: refused: Operation "
                      "not supported",
                      "uid 64211: attach " + v1 + " to " + lg0 + ": asked",
                      "uid 64211: attach " + v1 + " to " + lg0 + ": ok",
                      "uid 64211: max age of " + br + " to 1.00 s: asked",
                      "uid 64211: max age of " + br + " to 1.00 s: Numerical result out of range",
                      "uid 64211: learning of port " + v0_port + " of " + br + " to off: asked",
                      "uid 64211: learning of port " + v0_port + " of " + br + " to off: ok",
                      "uid 64211: request refused (unknown protocol version); session ended",
                  }));
        return std::string();
      }),
      "");
}

// The attacks on the log of a caller who may signal the helper and write to the log himself:
// whenever the kernel shows a change, the log holds its line from before it; where the log
// takes no line, no change is made.

// Killed at any moment, it can lose a result line, never the line before a change.
TEST_F(Helper, KilledAtAnyMomentLeavesNoChangeWithoutItsLine) {
  constexpr int changes = 200;
  std::vector<std::string> batch;
  for (int i = 0; i < changes; ++i)
    batch.push_back("link add " + numbered("d", i) + " type bridge");
  ASSERT_EQ(sandbox::run_batch("ip", batch), 0);
  EXPECT_EQ(with_log([](int listener) {
              std::vector<int> deleted(changes);
              for (int i = 0; i < changes; ++i)
                deleted[size_t(i)] = ifindex_of(numbered("d", i));
              log_reader log(listener);
              std::mt19937 random(20260701);
              for (int i = 0; i < 2 * changes; ++i) {
                running_helper h = start(capable_helper);
                if (!greeted(h)) return std::string("no greeting");
                const std::string number = std::to_string(i % changes);
                send_bytes(h,
                           frame_of(i < changes ? named(add_bridge, "k" + number)
                                                : make(del_bridge, deleted[size_t(i % changes)])));
                // A spin, not a sleep: the moments that matter are microseconds apart.
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 2000);
                while (std::chrono::steady_clock::now() < until) {
                }
                kill(h.pid, SIGKILL);
                finish(&h);
              }
              // What the log took is queued before the kill; the reader takes the rest.
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              log.stop();
              int made = 0, unmade = 0, announced = 0;
              const auto count = [&](bool changed, const std::string &asked) {
                const bool logged = log.holds(asked);
                EXPECT_TRUE(logged || !changed) << asked;
                made += changed;
                unmade += !changed;
                announced += logged && !changed;
              };
              for (int i = 0; i < changes; ++i) {
                const std::string number = std::to_string(i);
                count(kernel_view::sysfs_exists("k" + number),
                      "uid 64211: add bridge k" + number + ": asked");
                count(!kernel_view::sysfs_exists("d" + number),
                      "uid 64211: delete bridge d" + number + " (index " +
                          std::to_string(deleted[size_t(i)]) + "): asked");
              }
              // Kills fell before the changes and after them.
              EXPECT_GT(made, 0);
              EXPECT_GT(unmade, 0);
              std::printf("killed helpers: %d changes made, %d not, %d of them after their line\n",
                          made, unmade, announced);
              std::fflush(stdout);
              return std::string();
            }),
            "");
}

// A caller who fills the log's queue with lines of his own delays the helper's lines; the
// changes wait for them. A log that takes nothing for the helper's time bound, or that has
// gone, refuses the change with its reason, and the kernel is unchanged.
TEST_F(Helper, AFloodedLogDelaysOrRefusesChangesNeverSkipsTheirLines) {
  constexpr int changes = 200;
  EXPECT_EQ(with_log([](int listener) {
              running_helper h = start(capable_helper);
              if (!greeted(h)) return std::string("no greeting");
              // The flood: the caller's own lines, as fast as the queue takes them.
              pid_t flooder = fork();
              if (flooder == 0) {
                if (!sandbox::become_user(true).empty()) _exit(1);
                const int fd = sandbox::dev_log_sender();
                if (fd < 0) _exit(2);
                for (;;) (void)!send(fd, "<85>flood", 9, 0);
              }
              const answer refused = {EPERM, "the system log is not available"};
              log_reader slow(listener, std::chrono::microseconds(100));
              std::vector<answer> answers;
              for (int i = 0; i < changes; ++i)
                answers.push_back(ask(h, named(add_bridge, numbered("f", i))));
              kill(flooder, SIGKILL);
              waitpid(flooder, nullptr, 0);
              // The lines still queued are read before the reader stops.
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              slow.stop();
              int made = 0;
              for (int i = 0; i < changes; ++i) {
                const std::string name = numbered("f", i);
                const bool there = kernel_view::sysfs_exists(name);
                made += there;
                EXPECT_EQ(answers[size_t(i)], (there ? answer{0, ""} : refused)) << name;
                if (there) {
                  EXPECT_TRUE(slow.holds("uid 64211: add bridge " + name + ": asked")) << name;
                }
              }
              EXPECT_GT(made, 0);
              std::printf("a flooded log: %d of %d changes made\n", made, changes);
              std::fflush(stdout);
              // Now the queue is full and nobody reads.
              const int flood = sandbox::flood_dev_log();
              EXPECT_GE(flood, 0);
              EXPECT_EQ(ask(h, named(add_bridge, "unread0")), refused);
              // And then the log goes away.
              close(listener);
              EXPECT_EQ(ask(h, named(add_bridge, "gone0")), refused);
              EXPECT_FALSE(kernel_view::sysfs_exists("unread0"));
              EXPECT_FALSE(kernel_view::sysfs_exists("gone0"));
              close(flood);
              finish(&h);
              return std::string();
            }),
            "");
}

// The links, ports and entries, and br0's times, without the timers of a bridge that is up.
std::string links_state() {
  return sandbox::capture(
      "ip -j link show; bridge -j link show; bridge -j fdb show; "
      "cat /sys/class/net/br0/bridge/hello_time /sys/class/net/br0/bridge/max_age");
}

// Whether the helper waits in a send to its log (descriptor 3), as /proc/PID/syscall shows
// it: "44 0x3 ..." on x86-64.
bool waiting_on_its_log(pid_t pid) {
  const std::string call = sandbox::first_line("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind(std::to_string(SYS_sendto) + " 0x3 ", 0) == 0;
}

// What another party with CAP_NET_ADMIN does while the helper waits for its line to be taken,
// between its check of a target and its request.
struct race_case {
  const char *label;
  std::function<request()> make_request;
  std::function<std::string()> meanwhile;  // the other party's ip commands
  int error;
};

std::vector<race_case> race_cases() {
  const auto br0 = [] { return ifindex_of("br0"); };
  const auto v0 = [] { return ifindex_of("v0"); };
  const auto moved = [] { return std::string("ip link set v0 master br9"); };
  // The bridge deleted and another link made with its index.
  const auto reused = [](const std::string &name, const std::string &type) {
    return [=] {
      return "ip link del old0 && ip link add " + name + " index " +
             std::to_string(ifindex_of("old0")) + " type " + type;
    };
  };
  return {
      {"a port moved, its path cost", [=] { return make(set_path_cost, br0(), v0(), 250); }, moved,
       EINVAL},
      {"a port moved, detached", [=] { return make(del_interface, br0(), v0()); }, moved, EINVAL},
      {"a port moved, taken down", [=] { return make(set_port_up, br0(), v0(), 0); }, moved,
       EINVAL},
      {"an interface attached elsewhere",
       [=] { return make(add_interface, br0(), ifindex_of("v1")); },
       [] { return std::string("ip link set v1 master br9"); }, EBUSY},
      {"an index reused by a veth, deleted", [] { return make(del_bridge, ifindex_of("old0")); },
       reused("x0", "veth peer name x0p"), EPERM},
      {"an index reused by another bridge, deleted",
       [] { return make(del_bridge, ifindex_of("old0")); }, reused("new0", "bridge"), ENXIO},
      // A static entry takes a learnt one's place, never another static one's.
      {"a learnt entry made static on another port",
       [=] {
         // The kernel learns only on a bridge that is up.
         sandbox::must(
             "ip link set br0 up && bridge fdb add 02:00:00:00:00:01 dev v0 master dynamic");
         return entry(add_fdb_entry, br0(), v0(), station);
       },
       [] { return std::string("bridge fdb replace 02:00:00:00:00:01 dev v2 master static"); },
       EEXIST},
  };
}

// The log's queue is full while a member asks for a change, so the helper waits with its
// "asked" line, after its check; meanwhile another party moves the target or reuses its
// index. Once the line is taken the helper reads the targets again and refuses: the kernel
// stays as the other party left it, and the log says why.
TEST_F(Helper, RefusesAChangeWhoseTargetChangedWhileItWasLogged) {
  for (const race_case &c : race_cases()) {
    ASSERT_EQ(sandbox::enter_fresh_netns(), "");
    // No IPv6, whose addresses would change the links' state while the case runs.
    sandbox::must(
        "echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 && "
        "echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6 && "
        "ip link add br0 type bridge && ip link add br9 type bridge && "
        "ip link add old0 type bridge");
    sandbox::make_veth({"v0", "v0p", "br0", "", true});
    sandbox::make_veth({"v1", "v1p"});
    sandbox::make_veth({"v2", "v2p", "br0"});
    EXPECT_EQ(with_log([&](int listener) {
                running_helper h = start(capable_helper);
                if (!greeted(h)) return "no greeting: " + error_text(&h);
                const request r = c.make_request();
                const int flood = sandbox::flood_dev_log();
                send_bytes(h, frame_of(r));
                EXPECT_TRUE(sandbox::wait_until([&] { return waiting_on_its_log(h.pid); }));
                sandbox::must(c.meanwhile());
                const std::string after = links_state();
                std::string lines = datagrams(listener);
                const std::string changed = "its target changed while it was logged";
                EXPECT_EQ(reply_to(h, r.kind), (answer{c.error, changed}));
                finish(&h);
                close(flood);
                EXPECT_EQ(links_state(), after);
                lines += datagrams(listener);
                std::vector<std::string> helper_lines;
                for (const std::string &line : messages(lines))
                  if (line.rfind("uid ", 0) == 0) helper_lines.push_back(line);
                EXPECT_EQ(helper_lines.size(), 2u);
                if (helper_lines.size() != 2) return std::string();
                const std::string words = helper_lines[0].substr(0, helper_lines[0].rfind(": "));
                EXPECT_EQ(helper_lines[0], words + ": asked");
                EXPECT_EQ(helper_lines[1],
                          words + ": refused: " + std::strerror(c.error) + " (" + changed + ")");
                return std::string();
              }),
              "")
        << c.label;
  }
}

// The kernel's audit. Its records reach a reader through the multicast group
// AUDIT_NLGRP_READLOG of the initial network namespace only, whatever namespace their sender
// is in; the tests' own namespaces are entered later, so main keeps that one open.
int initial_netns = -1;

constexpr uint16_t user_cmd = 1123;  // USER_CMD, the type of the helper's records

// A netlink socket of the kernel's audit, made in the initial network namespace, and bound to
// its read-only multicast group where reader is true; -1 where none could be made.
int audit_socket(bool reader) {
  const int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (here < 0 || setns(initial_netns, CLONE_NEWNET) != 0) {
    if (here >= 0) close(here);
    return -1;
  }
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
  sockaddr_nl groups = {};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = 1u << (AUDIT_NLGRP_READLOG - 1);
  if (fd >= 0 && reader && bind(fd, reinterpret_cast<sockaddr *>(&groups), sizeof groups) != 0) {
    close(fd);
    fd = -1;
  }
  const bool back = setns(here, CLONE_NEWNET) == 0;
  close(here);
  if (!back) std::abort();  // the test would go on in the host's namespace
  return fd;
}

// Sends one audit message of that type with NLM_F_ACK on fd: the kernel's errno value for it,
// and the payload of its answer in *answer where one is asked for. The kernel acknowledges at
// once and sends an answer later, from a thread of its own.
int audit_message(int fd, uint16_t type, const void *payload, size_t size,
                  std::string *answer = nullptr) {
  std::vector<unsigned char> message(NLMSG_SPACE(size));
  const nlmsghdr header = {uint32_t(NLMSG_LENGTH(size)), type, NLM_F_REQUEST | NLM_F_ACK, 1, 0};
  std::memcpy(message.data(), &header, sizeof header);
  if (size) std::memcpy(message.data() + NLMSG_HDRLEN, payload, size);
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&kernel),
             sizeof kernel) < 0)
    return errno;
  for (bool acknowledged = false;;) {
    alignas(nlmsghdr) char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < ssize_t(NLMSG_HDRLEN)) return n < 0 ? errno : EPROTO;
    nlmsghdr got;
    std::memcpy(&got, buffer, sizeof got);
    if (got.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error;
      std::memcpy(&error, buffer + NLMSG_HDRLEN, sizeof error);
      if (error.error != 0 || !answer) return -error.error;
      acknowledged = true;
    } else if (answer && got.nlmsg_type == type) {
      answer->assign(buffer + NLMSG_HDRLEN, size_t(n) - NLMSG_HDRLEN);
    }
    if (acknowledged && answer && !answer->empty()) return 0;
  }
}

// The audit switched on or off for a test's run, as it was again after, also when the run
// fails: the run is a child process, and the state comes back when it has ended. Where the
// kernel has no audit or the state cannot be set, why is the reason to skip.
struct audit_state {
  explicit audit_state(uint32_t enabled) {
    fd = audit_socket(false);
    std::string answer;
    if (fd < 0 || audit_message(fd, AUDIT_GET, nullptr, 0, &answer) != 0 ||
        answer.size() < offsetof(audit_status, enabled) + sizeof before.enabled) {
      why = "no kernel audit to switch";
      return;
    }
    std::memcpy(&before, answer.data(), std::min(answer.size(), sizeof before));
    if (before.enabled == 2) why = "the kernel audit is locked";
    if (why.empty() && !set(enabled)) why = "cannot switch the kernel audit";
  }
  ~audit_state() {
    if (why.empty()) set(before.enabled);
    if (fd >= 0) close(fd);
  }
  audit_state(const audit_state &) = delete;
  audit_state &operator=(const audit_state &) = delete;

  bool set(uint32_t enabled) {
    audit_status status = {};
    status.mask = AUDIT_STATUS_ENABLED;
    status.enabled = enabled;
    return audit_message(fd, AUDIT_SET, &status, sizeof status) == 0;
  }

  int fd = -1;
  audit_status before = {};
  std::string why;
};

// A record as the reader takes it: its type and text, "audit(TIME:SERIAL): pid=...".
struct audit_record {
  uint16_t type;
  std::string text;
};

std::vector<audit_record> take_records(int reader) {
  std::vector<audit_record> records;
  alignas(nlmsghdr) char buffer[9000];
  ssize_t n;
  while ((n = recv(reader, buffer, sizeof buffer, MSG_DONTWAIT)) >= ssize_t(NLMSG_HDRLEN)) {
    nlmsghdr header;
    std::memcpy(&header, buffer, sizeof header);
    const size_t end = std::min(size_t(n), size_t(header.nlmsg_len));
    records.push_back({header.nlmsg_type, std::string(buffer + NLMSG_HDRLEN, end - NLMSG_HDRLEN)});
  }
  return records;
}

// A marker record of the test's own: once the reader has it, every record sent before it is
// there too, since the kernel hands its records on in order.
const std::string marker = "op=pontil-test-marker res=success";

std::vector<audit_record> records_until_marker(int reader, int sender) {
  std::vector<audit_record> records;
  if (audit_message(sender, user_cmd, marker.c_str(), marker.size() + 1) != 0) return records;
  sandbox::wait_until([&] {
    for (audit_record &r : take_records(reader)) records.push_back(std::move(r));
    return !records.empty() && records.back().text.find(marker) != std::string::npos;
  });
  return records;
}

std::string hex(const std::string &text) {
  std::string out;
  char pair[3];
  for (unsigned char c : text) {
    std::snprintf(pair, sizeof pair, "%02X", c);
    out += pair;
  }
  return out;
}

// The helper's records, as its trust rule reads them: USER_CMD, sent by that pid, with its uid
// and login uid as the kernel filled them in, and exe its program; each one's line, from cmd.
std::vector<std::string> helper_records(const std::vector<audit_record> &records, pid_t pid,
                                        const std::string &exe) {
  const std::string sender = "): pid=" + std::to_string(pid) +
                             " uid=" + std::to_string(sandbox::test_uid) +
                             " auid=" + std::to_string(sandbox::test_uid) + " ";
  std::vector<std::string> lines;
  for (const audit_record &r : records) {
    const size_t cmd = r.text.find(" msg='cmd=");
    const size_t tail = r.text.find(" exe=\"" + exe + "\" res=");
    if (r.type != user_cmd || r.text.find(sender) == std::string::npos ||
        cmd == std::string::npos || tail == std::string::npos)
      continue;
    std::string line;
    for (size_t at = cmd + 10; at + 1 < tail; at += 2)
      line += char(std::stoi(r.text.substr(at, 2), nullptr, 16));
    lines.push_back(line + r.text.substr(tail + exe.size() + 7));
  }
  return lines;
}

// What a helper left behind: its pid, the audit's records read once it had gone, and the
// system log's lines.
struct audited_run {
  pid_t pid;
  std::vector<audit_record> records;
  std::vector<std::string> lines;
};

// Runs steps with a helper started in a login session of the test user, as her desktop would
// start it (the kernel keeps her login uid with every process after), with a system log and an
// audit reader of the run's own; once the helper has exited, reads what it left (with the
// audit on for the marker) and checks it.
std::string with_audited_helper(const std::function<void(running_helper &)> &steps,
                                const std::function<void(const audited_run &)> &check) {
  return with_log([&](int listener) {
    const int reader = audit_socket(true);
    if (reader < 0) return std::string("no audit reader: ") + std::strerror(errno);
    log_reader log(listener);
    std::ofstream("/proc/self/loginuid") << sandbox::test_uid;
    running_helper h = start(capable_helper);
    if (!greeted(h)) return "no greeting: " + error_text(&h);
    audited_run run = {h.pid, {}, {}};
    steps(h);
    finish(&h);
    const int sender = audit_socket(false);
    const audit_state on(1);
    run.records = records_until_marker(reader, sender);
    close(sender);
    close(reader);
    log.stop();
    run.lines = log.lines();
    check(run);
    return std::string();
  });
}

// With the audit on, every line of a change has its USER_CMD record, whose sender (pid, uid,
// login uid) the kernel filled in when it was sent, so that it stays after the helper's exit;
// a name pattern is recorded with the name the kernel made. With the audit off the kernel
// drops them, and the system log's lines are the record.
TEST_F(Helper, WritesAnAuditRecordOfEachLineThatKeepsItsSender) {
  for (const uint32_t enabled : {1u, 0u}) {
    ASSERT_EQ(sandbox::enter_fresh_netns(), "");
    const audit_state audit(enabled);
    if (!audit.why.empty()) GTEST_SKIP() << audit.why;
    int made = 0;
    const auto steps = [&](running_helper &h) {
      EXPECT_EQ(ask(h, named(add_bridge, "pat%d")), (answer{0, ""}));
      made = ifindex_of("pat0");
      EXPECT_EQ(ask(h, make(set_hello_time, made, 0, 300)), (answer{0, ""}));
    };
    const auto check = [&](const audited_run &run) {
      const std::string pat0 = "pat0 (index " + std::to_string(made) + ")";
      const std::vector<std::string> lines = {
          "add bridge pat%d: asked",
          "add bridge pat%d: ok, made " + pat0,
          "hello time of " + pat0 + " to 3.00 s: asked",
          "hello time of " + pat0 + " to 3.00 s: ok",
      };
      std::vector<std::string> logged, recorded;
      for (const std::string &line : lines) {
        logged.push_back("uid 64211: " + line);
        recorded.push_back(line + " res=success'");
      }
      EXPECT_EQ(run.lines, logged);
      EXPECT_EQ(helper_records(run.records, run.pid, capable_helper),
                enabled ? recorded : std::vector<std::string>{})
          << run.records.size() << " records";
    };
    EXPECT_EQ(with_audited_helper(steps, check), "") << "audit enabled " << enabled;
  }
}

// Any user can write a line that reads like the helper's to the system log; none can write an
// audit user record (the kernel asks CAP_AUDIT_WRITE), so the forged line has no record with
// the fields that the README says to trust, and the real change has.
TEST_F(Helper, AForgedLineHasNoAuditRecord) {
  const audit_state audit(1);
  if (!audit.why.empty()) GTEST_SKIP() << audit.why;
  const std::string words =
      "hello time of br0 (index " + std::to_string(ifindex_of("br0")) + ") to ";
  const std::string forged = "uid 64211: " + words + "9.00 s: ok";
  const auto steps = [&](running_helper &h) {
    // The forger is the member herself, in her session, with the helper's pid.
    const std::string tag = "pontil-bridge-helper[" + std::to_string(h.pid) + "]";
    const std::string record = "cmd=" + hex(words + "9.00 s: ok") + " res=success";
    EXPECT_EQ(sandbox::in_child([&] {
                const std::string why = sandbox::become_user(true);
                if (!why.empty()) return why;
                const int own = socket(AF_NETLINK, SOCK_RAW, NETLINK_AUDIT);
                const int refused = audit_message(own, user_cmd, record.c_str(), record.size() + 1);
                const int status =
                    sandbox::run("logger -p authpriv.notice -t '" + tag + "' '" + forged + "'");
                return std::string(std::strerror(refused)) + ", " + std::to_string(status);
              }),
              std::string(std::strerror(EPERM)) + ", 0");
    EXPECT_EQ(ask(h, make(set_hello_time, ifindex_of("br0"), 0, 300)), (answer{0, ""}));
  };
  const auto check = [&](const audited_run &run) {
    // In the system log the forged line reads as the real ones do.
    const std::vector<std::string> lines = {forged, "uid 64211: " + words + "3.00 s: asked",
                                            "uid 64211: " + words + "3.00 s: ok"};
    EXPECT_EQ(run.lines, lines);
    EXPECT_EQ(helper_records(run.records, run.pid, capable_helper),
              (std::vector<std::string>{words + "3.00 s: asked res=success'",
                                        words + "3.00 s: ok res=success'"}));
    for (const audit_record &r : run.records)
      EXPECT_EQ(r.text.find(hex(words + "9.00 s")), std::string::npos) << r.text;
  };
  EXPECT_EQ(with_audited_helper(steps, check), "");
}

// Forged answers. The helper's netlink socket has its pid as port id, and a process that
// may send to another socket's port id (the kernel asks CAP_NET_ADMIN over the namespace for
// that: a network manager has it, the member has not) may send it answers of its own.
using datagram = std::vector<unsigned char>;

datagram attribute(uint16_t type, const void *data, size_t size) {
  datagram out(NLA_ALIGN(NLA_HDRLEN + size));
  const nlattr header = {uint16_t(NLA_HDRLEN + size), type};
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLA_HDRLEN, data, size);
  return out;
}

datagram netlink_message(uint16_t type, uint32_t sequence, const void *fixed, size_t size,
                         const datagram &attributes = {}) {
  datagram out(NLMSG_HDRLEN + NLMSG_ALIGN(size));
  const nlmsghdr header = {uint32_t(out.size() + attributes.size()), type, 0, sequence, 0};
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, fixed, size);
  out.insert(out.end(), attributes.begin(), attributes.end());
  return out;
}

// The answer to a read of the link of that name: down, a bridge or not, with a master or none.
datagram link_answer(uint32_t sequence, const std::string &name, bool bridge) {
  ifinfomsg link = {};
  link.ifi_index = ifindex_of(name);
  datagram attributes = attribute(IFLA_IFNAME, name.c_str(), name.size() + 1);
  if (bridge) {
    const datagram kind = attribute(IFLA_INFO_KIND, "bridge", sizeof "bridge");
    const datagram info = attribute(IFLA_LINKINFO, kind.data(), kind.size());
    attributes.insert(attributes.end(), info.begin(), info.end());
  }
  return netlink_message(RTM_NEWLINK, sequence, &link, sizeof link, attributes);
}

datagram acknowledgement(uint32_t sequence, int error) {
  const nlmsgerr answer = {-error, {}};
  return netlink_message(NLMSG_ERROR, sequence, &answer, sizeof answer);
}

// The port id of the helper's netlink socket, its descriptor 4, as /proc/net/netlink shows it.
long netlink_port_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char link[64] = {};
  unsigned long inode = 0;
  if (readlink((proc + "/fd/4").c_str(), link, sizeof link - 1) < 0 ||
      std::sscanf(link, "socket:[%lu]", &inode) != 1)
    return -1;
  std::ifstream table(proc + "/net/netlink");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sk;
    long protocol, port, groups, rmem, wmem, dump, locks, drops;
    unsigned long socket_inode;
    fields >> sk >> protocol >> port >> groups >> rmem >> wmem >> dump >> locks >> drops >>
        socket_inode;
    if (fields && socket_inode == inode) return port;
  }
  return -1;
}

// One datagram to that port id from a socket of the caller's own: 0 where the kernel queued
// it, else the errno value.
int send_to_port(pid_t port, const datagram &d) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = uint32_t(port);
  const int result =
      sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 ? errno
                                                                                          : 0;
  close(fd);
  return result;
}

// Its socket takes nothing from the member, as from any sender without CAP_NET_ADMIN, and
// nothing from any other sender once it is connected to the kernel.
TEST_F(Helper, ItsNetlinkSocketTakesTheKernelsMessagesOnly) {
  EXPECT_EQ(with_helper([](running_helper &h, log_reader &) {
              ASSERT_EQ(netlink_port_of(h.pid), h.pid);
              const datagram forged = acknowledgement(1, 0);
              EXPECT_EQ(sandbox::in_child([&] {
                          const std::string why = sandbox::become_user(true);
                          return why.empty() ? std::string(strerror(send_to_port(h.pid, forged)))
                                             : why;
                        }),
                        strerror(EPERM));
              EXPECT_EQ(send_to_port(h.pid, forged), ECONNREFUSED);
            }),
            "");
}

// A forger that sends its datagrams to the port id of target, over and over, from before the
// helper opens its socket until it has answered; it counts those the kernel queued, and ends
// with the process that started it.
struct forger_control {
  std::atomic<pid_t> target{0};
  std::atomic<bool> stop{false};
  std::atomic<long> queued{0};
};

pid_t start_forger(forger_control *control, const std::vector<datagram> &forged) {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (getppid() != parent || fd < 0) _exit(2);
  while (!control->stop) {
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = uint32_t(control->target.load());
    if (to.nl_pid == 0) continue;
    for (const datagram &d : forged)
      if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) >= 0)
        ++control->queued;
  }
  _exit(0);
}

struct forgery_case {
  const char *label;
  std::function<request()> make_request;
  std::function<std::vector<datagram>()> forged;
  int error;                                        // the true answer
  std::function<std::vector<std::string>()> lines;  // the true log messages
};

std::string named_index(const std::string &name) {
  return name + " (index " + std::to_string(ifindex_of(name)) + ")";
}

// Each forgery would change what the helper does or logs if it were believed: an answer to
// its first link read (sequence 1), to its second, or to the change.
std::vector<forgery_case> forgery_cases() {
  return {
      {"a veth taken for a bridge", [] { return make(set_hello_time, ifindex_of("v1"), 0, 300); },
       [] { return std::vector<datagram>{link_answer(1, "v1", true)}; }, EOPNOTSUPP,
       [] {
         return std::vector<std::string>{"uid 64211: hello time of " + named_index("v1") +
                                         " to 3.00 s: refused: Operation not supported"};
       }},
      {"a bridge that is up taken for one that is down",
       [] { return make(del_bridge, ifindex_of("up0")); },
       [] { return std::vector<datagram>{link_answer(1, "up0", true)}; }, EBUSY,
       [] {
         return std::vector<std::string>{"uid 64211: delete bridge " + named_index("up0") +
                                         ": refused: Device or resource busy"};
       }},
      {"a port of another bridge taken for a free interface",
       [] { return make(add_interface, ifindex_of("br9"), ifindex_of("v0")); },
       [] {
         return std::vector<datagram>{link_answer(1, "br9", true), link_answer(2, "v0", false)};
       },
       EBUSY,
       [] {
         return std::vector<std::string>{"uid 64211: attach " + named_index("v0") + " to " +
                                         named_index("br9") + ": refused: Device or resource busy"};
       }},
      {"a refused change acknowledged", [] { return make(set_max_age, ifindex_of("br0"), 0, 100); },
       [] {
         return std::vector<datagram>{link_answer(1, "br0", true), acknowledgement(2, 0)};
       },
       ERANGE,
       [] {
         const std::string words = "uid 64211: max age of " + named_index("br0") + " to 1.00 s: ";
         return std::vector<std::string>{words + "asked", words + "Numerical result out of range"};
       }},
      // The time it already has, so that the kernel stays as it was.
      {"a change refused falsely", [] { return make(set_hello_time, ifindex_of("br0"), 0, 200); },
       [] {
         return std::vector<datagram>{link_answer(1, "br0", true), acknowledgement(2, EPERM)};
       },
       0,
       [] {
         const std::string words =
             "uid 64211: hello time of " + named_index("br0") + " to 2.00 s: ";
         return std::vector<std::string>{words + "asked", words + "ok"};
       }},
  };
}

// Enough starts for forgeries to reach some sockets in the moment before their connect.
constexpr int forged_starts = 400;

// A forger sends forged answers to the helper's port id from before each start until the
// answer: those sent once its socket is connected are refused, and those that reached it in
// the moment before are discarded. Its answers, its log lines and the kernel stay true.
TEST_F(Helper, BelievesNoForgedAnswer) {
  // Without IPv6 on up0, whose addresses would otherwise join their groups while the test
  // runs and change its forwarding table's own entries.
  sandbox::must(
      "ip link add br9 type bridge && ip link add up0 type bridge && "
      "echo 1 >/proc/sys/net/ipv6/conf/up0/disable_ipv6 && ip link set up0 up");
  const std::string before = links_state();
  for (const forgery_case &c : forgery_cases()) {
    EXPECT_EQ(with_log([&](int listener) {
                void *shared = mmap(nullptr, sizeof(forger_control), PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
                if (shared == MAP_FAILED) return std::string("no shared memory");
                auto *control = new (shared) forger_control;
                const request r = c.make_request();
                const std::vector<std::string> lines = c.lines();
                const pid_t forger = start_forger(control, c.forged());
                std::string failure;
                for (int i = 0; i < forged_starts && failure.empty(); ++i) {
                  running_helper h = start(capable_helper);
                  control->target = h.pid;
                  if (!greeted(h)) failure = "no greeting: " + error_text(&h);
                  EXPECT_EQ(ask(h, r), (answer{c.error, ""}));
                  control->target = 0;
                  finish(&h);
                  EXPECT_EQ(messages(datagrams(listener)), lines);
                }
                control->stop = true;
                waitpid(forger, nullptr, 0);
                std::printf("%s: %ld forgeries reached a socket before its connect\n", c.label,
                            control->queued.load());
                std::fflush(stdout);
                return failure;
              }),
              "")
        << c.label;
  }
  EXPECT_EQ(links_state(), before);
}

}  // namespace

int main(int argc, char **argv) {
  initial_netns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const sandbox::helper_copy helper(HELPER_BINARY);
  capable_helper = helper.path;
  return sandbox::gtest_main(argc, argv, helper.why);
}
