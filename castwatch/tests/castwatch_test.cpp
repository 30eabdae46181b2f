// Black-box tests of castwatch: the built program runs in a private network namespace per test.
#include <sys/syscall.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "gtest_main.h"
#include "multicast_support.h"

namespace {

using namespace multicast_support;
using multicast_support::PrintTo;

const std::string castwatch_path = CASTWATCH_PATH;
const std::string fake_clock_path = FAKE_CLOCK_PATH;

const std::string default_group = "224.1.1.1";
constexpr int default_port = 4444;
const std::string receive_failed = "recvfrom() failed.\n";
const std::string wrong_parameters = "wrong parameters!\n\n";
const std::string help_text =
    "castwatch version 2.2\n"
    "Usage: castwatch [-g group] [-p port] [-i ip] ... [-i IP] [-n]\n"
    "       castwatch [-v|-h]\n"
    "\n"
    "        -g group     Specify the IP multicast address from which the packets are\n"
    "                     received. The default group is 224.1.1.1.\n"
    "        -p port      Specify the UDP port number used by the multicast group. The\n"
    "                     default port number is 4444.\n"
    "        -i ip ...    Specify the IP addresses of one or more interfaces to\n"
    "                     receive multicast packets. The default value is INADDR_ANY which\n"
    "\t\t     implies that the default interface selected by the system will\n"
    "\t\t     be used.\n"
    "        -n           Interpret the contents of the message as a number (messages\n"
    "                     sent with castfeed -n) instead of a string of characters. It should\n"
    "\t\t     be specified while running castfeed with -n option.\n"
    "        -v           Print version information.\n"
    "        -h           Print the command usage.\n";

std::string ready_text(const std::string &group = default_group) {
  return "Now receiving from multicast group: " + group + "\n";
}

// ---- the sender ----

struct datagram {
  std::string payload;
  std::string source = "127.0.0.1";
  int source_port = 3000;
};

void send_datagram(const datagram &d, const std::string &group, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // castwatch switches loopback off on its own socket only; the sender needs it on.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
  sockaddr_in from{
      AF_INET, htons(static_cast<uint16_t>(d.source_port)), {inet_addr(d.source.c_str())}, {}};
  sockaddr_in to{AF_INET, htons(static_cast<uint16_t>(port)), {inet_addr(group.c_str())}, {}};
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0) << std::strerror(errno);
  EXPECT_EQ(sendto(fd, d.payload.data(), d.payload.size(), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to),
            ssize_t(d.payload.size()))
      << std::strerror(errno);
  close(fd);
}

std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// ---- the program under test ----

struct castwatch_process : program_process {
  explicit castwatch_process(const launch &how) : program_process(castwatch_path, how) {}
};

// Runs castwatch until it has joined, sends the datagrams, then ends the receive.
outcome receive(const launch &how, const std::vector<datagram> &datagrams,
                const std::string &group = default_group, int port = default_port) {
  castwatch_process castwatch(how);
  EXPECT_TRUE(wait_until([&] { return joined("lo", group); })) << castwatch.read_for(0ms);
  for (const datagram &d : datagrams) send_datagram(d, group, port);
  return castwatch.stop(port, long(datagrams.size()));
}

// ---- command line: cases that end before any set-up ----

struct exit_case {
  std::string name;
  strings args;
  std::string output;
  int status;
};

strings repeated_interfaces(int count) {
  strings args;
  for (int i = 1; i <= count; ++i) args.insert(args.end(), {"-i", "10.0.0." + std::to_string(i)});
  return args;
}

using command_line = table<exit_case>;

TEST_P(command_line, prints_and_exits) {
  castwatch_process castwatch({.args = GetParam().args});
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.output, GetParam().output);
  EXPECT_EQ(result.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    castwatch, command_line,
    ::testing::Values(exit_case{"sole_v", {"-v"}, "castwatch version 2.2\n", 0},
                      exit_case{"sole_h", {"-h"}, help_text, 0},
                      exit_case{"n_then_v", {"-n", "-v"}, wrong_parameters + help_text, 1},
                      exit_case{"v_then_n", {"-v", "-n"}, wrong_parameters + help_text, 1},
                      exit_case{"h_extra", {"-h", "extra"}, wrong_parameters + help_text, 1},
                      exit_case{"port_with_minus", {"-p", "4-4"}, wrong_parameters + help_text, 1},
                      exit_case{
                          "stray_value", {"-n", "224.1.1.1"}, wrong_parameters + help_text, 1},
                      exit_case{"unknown_option", {"-x"}, wrong_parameters + help_text, 1},
                      exit_case{"seventeenth_interface", repeated_interfaces(17),
                                wrong_parameters + help_text, 1}),
    case_name<exit_case>);

// The status says whether the text could be written; /dev/null shows the redirection is no fault.
struct unwritable_case {
  std::string name;
  std::string option;
  std::string output_file;
  int status;
};

using written_to = table<unwritable_case>;

TEST_P(written_to, status_tells_whether_the_text_was_written) {
  castwatch_process castwatch(
      {.args = {GetParam().option},
       .wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >" + GetParam().output_file}});
  EXPECT_EQ(castwatch.wait_for_exit().status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    castwatch, written_to,
    ::testing::Values(unwritable_case{"help_to_a_full_device", "-h", "/dev/full", 1},
                      unwritable_case{"version_to_a_full_device", "-v", "/dev/full", 1},
                      unwritable_case{"help_to_null", "-h", "/dev/null", 0},
                      unwritable_case{"version_to_null", "-v", "/dev/null", 0}),
    case_name<unwritable_case>);

// ---- set-up failures ----

struct failure_case {
  std::string name;
  std::string preparation;  // shell commands run in the namespace first
  strings args;
  std::string message;
};

using set_up_failure = table<failure_case>;

TEST_P(set_up_failure, prints_its_message_and_exits_1) {
  if (!GetParam().preparation.empty()) sandbox::must(GetParam().preparation);
  castwatch_process castwatch({.args = GetParam().args});
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.output, GetParam().message);
  EXPECT_EQ(result.status, 1);
}

const std::string join_failed = "setsockopt() IP_ADD_MEMBERSHIP failed.\n";

INSTANTIATE_TEST_SUITE_P(
    castwatch, set_up_failure,
    ::testing::Values(
        failure_case{"address_no_interface_has", "", {"-i", "10.9.9.9"}, join_failed},
        failure_case{"unreadable_interface", "", {"-i", "nowhere"}, join_failed},
        failure_case{
            "later_interface_fails", "", {"-i", "127.0.0.1", "-i", "10.9.9.9"}, join_failed},
        failure_case{
            "same_interface_twice", "", {"-i", "127.0.0.1", "-i", "127.0.0.1"}, join_failed},
        failure_case{"group_not_multicast", "", {"-g", "10.1.1.1"}, join_failed},
        failure_case{"unreadable_group", "", {"-g", "group"}, join_failed},
        failure_case{"no_route_to_group", "ip route del 224.0.0.0/4 dev lo", {}, join_failed}),
    case_name<failure_case>);

TEST_F(in_namespace, bind_fails_on_a_port_held_without_reuse) {
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{AF_INET, htons(default_port), {htonl(INADDR_ANY)}, {}};
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  castwatch_process castwatch(launch{});
  outcome result = castwatch.wait_for_exit();
  close(holder);
  EXPECT_EQ(result.output, "bind() failed.\n");
  EXPECT_EQ(result.status, 1);
}

// Steps that no namespace can make fail: a seccomp filter in the child refuses one call.
struct refused_call {
  std::string name;
  refusal call;
  std::string message;
};

using refused_step = table<refused_call>;

TEST_P(refused_step, prints_its_message_and_exits_1) {
  castwatch_process castwatch({.refuse = GetParam().call});
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.output, GetParam().message);
  EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    castwatch, refused_step,
    ::testing::Values(refused_call{"socket", {SYS_socket}, "socket() failed.\n"},
                      refused_call{"reuse_address",
                                   {SYS_setsockopt, SOL_SOCKET, SO_REUSEADDR},
                                   "setsockopt() SO_REUSEADDR failed.\n"},
                      refused_call{"bind", {SYS_bind}, "bind() failed.\n"},
                      refused_call{"join",
                                   {SYS_setsockopt, IPPROTO_IP, IP_ADD_MEMBERSHIP},
                                   "setsockopt() IP_ADD_MEMBERSHIP failed.\n"},
                      refused_call{"ttl",
                                   {SYS_setsockopt, IPPROTO_IP, IP_MULTICAST_TTL},
                                   "setsockopt() IP_MULTICAST_TTL failed.\n"},
                      refused_call{"loop",
                                   {SYS_setsockopt, IPPROTO_IP, IP_MULTICAST_LOOP},
                                   "setsockopt() IP_MULTICAST_LOOP failed.\n"},
                      refused_call{
                          "receive",
                          {SYS_recvfrom},
                          "Now receiving from multicast group: 224.1.1.1\nrecvfrom() failed.\n"}),
    case_name<refused_call>);

// ---- the bound port ----

struct port_case {
  std::string name;
  strings args;
  int port;  // 0: any port the system picks
};

using bound_port_of = table<port_case>;

TEST_P(bound_port_of, options) {
  castwatch_process castwatch({.args = GetParam().args});
  int port = -1;
  ASSERT_TRUE(wait_until([&] {
    port = sandbox::udp_socket_of(castwatch.pid()).local_port;
    return port > 0 && joined("lo", default_group);
  })) << castwatch.read_for(0ms);
  if (GetParam().port != 0) {
    EXPECT_EQ(port, GetParam().port);
  }
  send_datagram({"x"}, default_group, port);
  outcome result = castwatch.stop(port, 1);
  EXPECT_EQ(result.output,
            ready_text() + "Receive msg 1 from 127.0.0.1:3000: x\n" + receive_failed);
}

INSTANTIATE_TEST_SUITE_P(
    castwatch, bound_port_of,
    ::testing::Values(port_case{"default", {}, 4444}, port_case{"decimal", {"-p", "5000"}, 5000},
                      port_case{"later_replaces_earlier", {"-p", "5000", "-p", "5001"}, 5001},
                      port_case{"low_16_bits", {"-p", "70000"}, 4464},
                      port_case{"leading_number", {"-p", "4600x"}, 4600},
                      port_case{"leading_space_and_sign", {"-p", " +4601"}, 4601},
                      port_case{"not_a_number_is_0", {"-p", "abc"}, 0},
                      port_case{"missing_value_keeps_default", {"-p", "-g", "-p"}, 4444}),
    case_name<port_case>);

// ---- group membership, checked against strace and /proc/net/igmp ----

// Eight veth pairs give sixteen interfaces; 10.0.0.1 sits on the last device created.
class interfaces : public in_namespace {
 protected:
  void SetUp() override {
    in_namespace::SetUp();
    sandbox::must("ip addr del 10.0.0.5/32 dev lo");  // it belongs to a veth here
    for (int pair = 1; pair <= 8; ++pair) {
      std::string a = "cw" + std::to_string(pair) + "a", b = "cw" + std::to_string(pair) + "b";
      sandbox::make_veth({.end = a, .peer = b, .up = true});
      sandbox::must("ip addr add 10.0.0." + std::to_string(17 - 2 * pair) + "/32 dev " + a);
      sandbox::must("ip addr add 10.0.0." + std::to_string(18 - 2 * pair) + "/32 dev " + b);
    }
  }

  static std::string device_of(const std::string &address) {
    int host = std::stoi(address.substr(address.rfind('.') + 1));
    return "cw" + std::to_string((18 - host) / 2) + (host % 2 ? "a" : "b");
  }
};

// The socket calls of the set-up as strace shows them, the descriptor number left out.
strings traced_set_up(const std::string &trace_file) {
  std::ifstream trace(trace_file);
  strings calls;
  for (std::string line; std::getline(trace, line);) {
    std::size_t open = line.find('('), result = line.rfind(" = ");
    if (open == std::string::npos || result == std::string::npos) continue;
    std::string name = line.substr(0, open), args = line.substr(open + 1, result - open - 1);
    if (name != "socket") args.erase(0, args.find(", ") + 2);
    calls.push_back(name + "(" + args);
  }
  return calls;
}

std::string join_call(const std::string &interface) {
  return "setsockopt(SOL_IP, IP_ADD_MEMBERSHIP, {imr_multiaddr=inet_addr(\"224.1.1.1\"), "
         "imr_interface=inet_addr(\"" +
         interface + "\")}, 8)";
}

strings expected_set_up(const strings &join_interfaces) {
  strings calls = {
      "socket(AF_INET, SOCK_DGRAM, IPPROTO_IP)", "setsockopt(SOL_SOCKET, SO_REUSEADDR, [1], 4)",
      "bind({sa_family=AF_INET, sin_port=htons(4444), sin_addr=inet_addr(\"0.0.0.0\")}, 16)"};
  for (const std::string &interface : join_interfaces) calls.push_back(join_call(interface));
  calls.push_back("setsockopt(SOL_IP, IP_MULTICAST_TTL, [2], 4)");
  calls.push_back("setsockopt(SOL_IP, IP_MULTICAST_LOOP, [0], 4)");
  return calls;
}

struct join_case {
  std::string name;
  strings interface_addresses;  // in the order of the -i options
};

class joins : public interfaces, public ::testing::WithParamInterface<join_case> {};

TEST_P(joins, once_per_interface_in_option_order) {
  std::string trace_file = "/tmp/" + sandbox::unique_name("cwtrace") + ".txt";
  strings args;
  for (const std::string &address : GetParam().interface_addresses)
    args.insert(args.end(), {"-i", address});
  std::set<std::string> expected_devices;
  for (const std::string &address : GetParam().interface_addresses)
    expected_devices.insert(device_of(address) + " 224.1.1.1");
  if (expected_devices.empty()) expected_devices.insert("lo 224.1.1.1");

  // Leak checking would need to trace the program too, which strace already does.
  castwatch_process castwatch(
      {.args = args,
       .environment = {"ASAN_OPTIONS=detect_leaks=0"},
       .wrapper = {"strace", "-qq", "-o", trace_file, "-e", "trace=socket,bind,setsockopt"}});
  std::set<std::string> ours;
  EXPECT_TRUE(wait_until([&] {
    ours.clear();
    for (const std::string &m : memberships())
      if (m.find(" 224.1.1.1") != std::string::npos) ours.insert(m);
    return ours == expected_devices;
  })) << ::testing::PrintToString(ours);
  castwatch.stop(default_port, 0);
  strings expected_joins = GetParam().interface_addresses;
  if (expected_joins.empty()) expected_joins.push_back("0.0.0.0");
  EXPECT_EQ(traced_set_up(trace_file), expected_set_up(expected_joins));
  std::remove(trace_file.c_str());
}

strings sixteen_addresses() {
  strings addresses;
  for (int host = 16; host >= 1; --host) addresses.push_back("10.0.0." + std::to_string(host));
  return addresses;
}

INSTANTIATE_TEST_SUITE_P(
    castwatch, joins,
    ::testing::Values(join_case{"system_chooses", {}},
                      join_case{"two_in_given_order", {"10.0.0.1", "10.0.0.2"}},
                      join_case{"two_reversed", {"10.0.0.2", "10.0.0.1"}},
                      join_case{"sixteen_fill_the_table", sixteen_addresses()}),
    case_name<join_case>);

// ---- sessions: options that start normally, text mode, numeric mode ----

struct session_case {
  std::string name;
  strings args;
  std::vector<datagram> datagrams;
  std::string lines;  // what follows the set-up text, up to the failed receive
  std::string group = default_group;
  strings environment = {};
};

outcome run_session(const session_case &c, bool terminal = false) {
  return receive({.args = c.args, .environment = c.environment, .terminal = terminal}, c.datagrams,
                 c.group);
}

using session = table<session_case>;

TEST_P(session, prints_lines) {
  outcome result = run_session(GetParam());
  EXPECT_EQ(result.output, ready_text(GetParam().group) + GetParam().lines + receive_failed);
  EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(options, session,
                         ::testing::Values(session_case{"g_then_n_keeps_group_numeric",
                                                        {"-g", "-n"},
                                                        {{bytes({1, 0, 0, 0})}},
                                                        "    1\t127.0.0.1: 3000\t0.000\t    1\n"},
                                           session_case{"trailing_g_keeps_group",
                                                        {"-g"},
                                                        {{"hi"}},
                                                        "Receive msg 1 from 127.0.0.1:3000: hi\n"},
                                           session_case{"group_as_typed",
                                                        {"-g", "239.001.2.3"},
                                                        {{"hi"}},
                                                        "Receive msg 1 from 127.0.0.1:3000: hi\n",
                                                        "239.001.2.3"},
                                           session_case{"later_group_replaces_earlier",
                                                        {"-g", "239.1.1.1", "-g", "239.2.2.2"},
                                                        {{"hi"}},
                                                        "Receive msg 1 from 127.0.0.1:3000: hi\n",
                                                        "239.2.2.2"}),
                         case_name<session_case>);

const std::string block_1024(1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    text, session,
    ::testing::Values(
        session_case{
            "counts_datagrams",
            {},
            {{"one"}, {"two"}, {"three"}},
            "Receive msg 1 from 127.0.0.1:3000: one\nReceive msg 2 from 127.0.0.1:3000: two\n"
            "Receive msg 3 from 127.0.0.1:3000: three\n"},
        session_case{
            "sender_address_and_port",
            {},
            {{"hello", "10.0.0.5", 3000}, {"hi", "127.0.0.1", 7}},
            "Receive msg 1 from 10.0.0.5:3000: hello\nReceive msg 2 from 127.0.0.1:7: hi\n"},
        session_case{"short_after_longer",
                     {},
                     {{"a longer datagram"}, {"hello"}},
                     "Receive msg 1 from 127.0.0.1:3000: a longer datagram\nReceive msg 2 from "
                     "127.0.0.1:3000: hello\n"},
        session_case{"full_buffer_without_zero",
                     {},
                     {{block_1024}},
                     "Receive msg 1 from 127.0.0.1:3000: " + block_1024 + "\n"},
        session_case{"longer_than_buffer_is_cut",
                     {},
                     {{block_1024 + "tail"}},
                     "Receive msg 1 from 127.0.0.1:3000: " + block_1024 + "\n"},
        session_case{"empty", {}, {{""}}, "Receive msg 1 from 127.0.0.1:3000: \n"},
        session_case{"ends_at_first_zero",
                     {},
                     {{std::string("ab\0cd", 5)}},
                     "Receive msg 1 from 127.0.0.1:3000: ab\n"},
        session_case{"controls_pass_unchanged_to_a_pipe",
                     {},
                     {{"\x1b[2J\r\x7f\x01\t\n\x80"}},
                     "Receive msg 1 from 127.0.0.1:3000: \x1b[2J\r\x7f\x01\t\n\x80\n"},
        session_case{"c1_controls_pass_unchanged_to_a_pipe",
                     {},
                     {{"\xc2\x9b"
                       "2J\x9d\xc2\x80\xe2\x82"}},
                     "Receive msg 1 from 127.0.0.1:3000: \xc2\x9b"
                     "2J\x9d\xc2\x80\xe2\x82\n"}),
    case_name<session_case>);

// The program's clock is replaced where the elapsed column is not what a case is about.
strings fake_clock(const std::string &clock) {
  const char *asan_options = std::getenv("ASAN_OPTIONS");
  // The sanitizer runtime otherwise insists on being the first library loaded.
  return {"LD_PRELOAD=" + fake_clock_path, "CASTWATCH_FAKE_CLOCK=" + clock,
          "ASAN_OPTIONS=" + std::string(asan_options ? asan_options : "") +
              ":verify_asan_link_order=0"};
}

session_case numeric_case(const std::string &name, const std::vector<datagram> &datagrams,
                          const std::string &lines) {
  return {name, {"-n"}, datagrams, lines, default_group, fake_clock("0")};
}

INSTANTIATE_TEST_SUITE_P(
    numeric, session,
    ::testing::Values(
        numeric_case("byte_0_lowest", {{bytes({0x01, 0, 0, 0})}},
                     "    1\t127.0.0.1: 3000\t0.000\t    1\n"),
        numeric_case("byte_1", {{bytes({0, 0x01, 0, 0})}},
                     "    1\t127.0.0.1: 3000\t0.000\t  256\n"
                     "****************\nMessages not received: 1 to 255\n****************\n"),
        numeric_case("byte_3_highest", {{bytes({0, 0, 0, 0x01})}},
                     "    1\t127.0.0.1: 3000\t0.000\t16777216\n"
                     "****************\nMessages not received: 1 to 16777215\n****************\n"),
        numeric_case("all_ones_is_minus_1", {{bytes({0xff, 0xff, 0xff, 0xff})}},
                     "    1\t127.0.0.1: 3000\t0.000\t   -1\n"
                     "****************\nGap detected: -1 from 0\n****************\n"),
        numeric_case("bytes_after_fourth_ignored", {{bytes({0x01, 0, 0, 0, 0x09, 0x09})}},
                     "    1\t127.0.0.1: 3000\t0.000\t    1\n"),
        numeric_case("one_lost",
                     {{bytes({1, 0, 0, 0})}, {bytes({2, 0, 0, 0})}, {bytes({4, 0, 0, 0})}},
                     "    1\t127.0.0.1: 3000\t0.000\t    1\n"
                     "    2\t127.0.0.1: 3000\t0.000\t    2\n"
                     "    3\t127.0.0.1: 3000\t0.000\t    4\n"
                     "****************\nMessage not received: 3\n****************\n"),
        numeric_case("several_lost", {{bytes({1, 0, 0, 0})}, {bytes({5, 0, 0, 0})}},
                     "    1\t127.0.0.1: 3000\t0.000\t    1\n"
                     "    2\t127.0.0.1: 3000\t0.000\t    5\n"
                     "****************\nMessages not received: 2 to 4\n****************\n"),
        numeric_case("duplicate",
                     {{bytes({1, 0, 0, 0})}, {bytes({2, 0, 0, 0})}, {bytes({2, 0, 0, 0})}},
                     "    1\t127.0.0.1: 3000\t0.000\t    1\n"
                     "    2\t127.0.0.1: 3000\t0.000\t    2\n"
                     "    3\t127.0.0.1: 3000\t0.000\t    2\n"
                     "Duplicate message received: 2\n"),
        numeric_case("gap_then_in_order",
                     {{bytes({5, 0, 0, 0})}, {bytes({3, 0, 0, 0})}, {bytes({4, 0, 0, 0})}},
                     "    1\t127.0.0.1: 3000\t0.000\t    5\n"
                     "****************\nMessages not received: 1 to 4\n****************\n"
                     "    2\t127.0.0.1: 3000\t0.000\t    3\n"
                     "****************\nGap detected: 3 from 5\n****************\n"
                     "    3\t127.0.0.1: 3000\t0.000\t    4\n"),
        numeric_case("first_0_is_duplicate", {{bytes({0, 0, 0, 0})}},
                     "    1\t127.0.0.1: 3000\t0.000\t    0\nDuplicate message received: 0\n"),
        numeric_case("sender_port_padded", {{bytes({1, 0, 0, 0}), "10.0.0.5", 7}},
                     "    1\t10.0.0.5:    7\t0.000\t    1\n"),
        numeric_case(
            "short_datagram_missing_bytes_are_zero",
            {{bytes({0xff, 0xff, 0xff, 0x7f})}, {bytes({0x02, 0x01})}, {bytes({0x03})}, {""}},
            "    1\t127.0.0.1: 3000\t0.000\t2147483647\n"
            "****************\nMessages not received: 1 to 2147483646\n****************\n"
            "    2\t127.0.0.1: 3000\t0.000\t  258\n"
            "****************\nGap detected: 258 from 2147483647\n****************\n"
            "    3\t127.0.0.1: 3000\t0.000\t    3\n"
            "****************\nGap detected: 3 from 258\n****************\n"
            "    4\t127.0.0.1: 3000\t0.000\t    0\n"
            "****************\nGap detected: 0 from 3\n****************\n"),
        numeric_case("top_of_int_then_lower_is_a_gap",
                     {{bytes({0xff, 0xff, 0xff, 0x7f})},
                      {bytes({0xff, 0xff, 0xff, 0x7f})},
                      {bytes({5, 0, 0, 0})}},
                     "    1\t127.0.0.1: 3000\t0.000\t2147483647\n"
                     "****************\nMessages not received: 1 to 2147483646\n****************\n"
                     "    2\t127.0.0.1: 3000\t0.000\t2147483647\n"
                     "Duplicate message received: 2147483647\n"
                     "    3\t127.0.0.1: 3000\t0.000\t    5\n"
                     "****************\nGap detected: 5 from 2147483647\n****************\n")),
    case_name<session_case>);

// The elapsed column, with the clock of the program replaced by chosen times.

session_case clocked(const std::string &name, const std::string &clock,
                     const std::string &elapsed) {
  return {name,
          {"-n"},
          {{bytes({1, 0, 0, 0})}, {bytes({2, 0, 0, 0})}},
          "    1\t127.0.0.1: 3000\t0.000\t    1\n    2\t127.0.0.1: 3000\t" + elapsed + "\t    2\n",
          default_group,
          fake_clock(clock)};
}

INSTANTIATE_TEST_SUITE_P(
    elapsed, session,
    ::testing::Values(clocked("same_time", "0,0", "0.000"),
                      clocked("under_a_millisecond", "7,999", "0.000"),
                      clocked("milliseconds_truncated", "0,1999", "0.001"),
                      clocked("two_and_a_half_seconds", "0,2500000", "2.500"),
                      clocked("an_hour", "0,3600000000", "3600.000"),
                      clocked("clock_set_back", "0,-1500000", "-1.-500"),
                      clocked("set_back_under_a_second", "0,-500000", "0.-500"),
                      clocked("start_is_first_arrival", "100000000,102000000", "2.000")),
    case_name<session_case>);

TEST_F(in_namespace, elapsed_starts_at_0_with_the_real_clock) {
  outcome result = receive({.args = {"-n"}}, {{bytes({1, 0, 0, 0})}});
  EXPECT_EQ(result.output,
            ready_text() + "    1\t127.0.0.1: 3000\t0.000\t    1\n" + receive_failed);
}

// ---- flushing ----

TEST_F(in_namespace, numeric_line_is_flushed_at_once_and_its_report_waits) {
  castwatch_process castwatch({.args = {"-n"}, .environment = fake_clock("0")});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  send_datagram({bytes({1, 0, 0, 0})}, default_group, default_port);
  send_datagram({bytes({3, 0, 0, 0})}, default_group, default_port);
  std::string lines =
      ready_text() + "    1\t127.0.0.1: 3000\t0.000\t    1\n    2\t127.0.0.1: 3000\t0.000\t    3\n";
  EXPECT_TRUE(wait_until([&] { return castwatch.read_for(20ms) == lines; }))
      << castwatch.read_for(0ms);
  EXPECT_EQ(castwatch.read_for(300ms), lines);
  send_datagram({bytes({4, 0, 0, 0})}, default_group, default_port);
  lines +=
      "****************\nMessage not received: 2\n****************\n    3\t127.0.0.1: "
      "3000\t0.000\t    4\n";
  EXPECT_TRUE(wait_until([&] { return castwatch.read_for(20ms) == lines; }))
      << castwatch.read_for(0ms);
  castwatch.stop(default_port, 3);
}

TEST_F(in_namespace, text_lines_wait_in_the_buffer) {
  castwatch_process castwatch(launch{});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  send_datagram({"hello"}, default_group, default_port);
  EXPECT_EQ(castwatch.read_for(300ms), "");
  outcome result = castwatch.stop(default_port, 1);
  EXPECT_EQ(result.output,
            ready_text() + "Receive msg 1 from 127.0.0.1:3000: hello\n" + receive_failed);
}

// ---- stopped by a signal ----

// The system call that the process is blocked in, -1 if it runs or is not in one.
long blocked_in(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return file >> number ? number : -1;
}

// Once no signal is pending, the program's handler has run (or the signal was ignored).
bool no_signal_pending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    bool pending_set = line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0;
    if (pending_set && std::stoull(line.substr(7), nullptr, 16) != 0) return false;
  }
  return true;
}

struct signal_case {
  std::string name;
  int signal;
  strings args;
  std::vector<datagram> datagrams;
  std::string lines;
};

using stopped_by = table<signal_case>;

// Sent while castwatch waits for the next datagram, with lines and reports still buffered.
TEST_P(stopped_by, signal_writes_out_what_is_buffered_then_ends_by_it) {
  castwatch_process castwatch({.args = GetParam().args, .environment = fake_clock("0")});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  for (const datagram &d : GetParam().datagrams) send_datagram(d, default_group, default_port);
  ASSERT_TRUE(wait_until([&] {
    return udp_counter("InDatagrams") >= long(GetParam().datagrams.size()) &&
           blocked_in(castwatch.pid()) == SYS_recvfrom;
  }));
  kill(castwatch.pid(), GetParam().signal);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.output, ready_text() + GetParam().lines);
  EXPECT_EQ(result.signal, GetParam().signal);
}

std::vector<signal_case> signal_cases() {
  std::vector<signal_case> cases;
  for (auto [signal, name] :
       {std::pair{SIGTERM, "sigterm"}, {SIGINT, "sigint"}, {SIGHUP, "sighup"}}) {
    cases.push_back(
        {std::string(name) + "_text",
         signal,
         {},
         {{"one"}, {"two"}, {"three"}},
         "Receive msg 1 from 127.0.0.1:3000: one\nReceive msg 2 from 127.0.0.1:3000: two\n"
         "Receive msg 3 from 127.0.0.1:3000: three\n"});
    cases.push_back({std::string(name) + "_numeric",
                     signal,
                     {"-n"},
                     {{bytes({1, 0, 0, 0})}, {bytes({2, 0, 0, 0})}, {bytes({4, 0, 0, 0})}},
                     "    1\t127.0.0.1: 3000\t0.000\t    1\n    2\t127.0.0.1: 3000\t0.000\t    2\n"
                     "    3\t127.0.0.1: 3000\t0.000\t    4\n"
                     "****************\nMessage not received: 3\n****************\n"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(castwatch, stopped_by, ::testing::ValuesIn(signal_cases()),
                         case_name<signal_case>);

// Sends castwatch more than the pipe and the stdio buffer hold, in two halves so that none is
// dropped, and waits until it is blocked in a write; *lines gets the lines it was sent.
void fill_the_pipe(pid_t castwatch, std::string *lines) {
  *lines = ready_text();
  for (int i = 1; i <= 80; ++i) {
    std::string payload = std::to_string(i) + std::string(1000, 'x');
    send_datagram({payload}, default_group, default_port);
    *lines += "Receive msg " + std::to_string(i) + " from 127.0.0.1:3000: " + payload + "\n";
    if (i == 40) {
      ASSERT_TRUE(wait_until([] { return udp_counter("InDatagrams") >= 40; }));
    }
  }
  ASSERT_TRUE(wait_until([&] { return blocked_in(castwatch) == SYS_write; }));
}

// The one-letter state of a process ('Z' once it has ended, before it is reaped).
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t end_of_name = text.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? '?'
                                                                            : text[end_of_name + 2];
}

// A signal that comes while a write waits for room in the pipe must not cost that write.
TEST_F(in_namespace, signal_during_a_blocked_write_loses_no_line) {
  castwatch_process castwatch(launch{});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  std::string lines;
  ASSERT_NO_FATAL_FAILURE(fill_the_pipe(castwatch.pid(), &lines));
  kill(castwatch.pid(), SIGTERM);
  ASSERT_TRUE(wait_until([&] { return no_signal_pending(castwatch.pid()); }));
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_GT(result.output.size(), 65536u);  // the default capacity of a pipe
  // A prefix of the lines sent, cut after a whole line.
  auto same = std::mismatch(result.output.begin(), result.output.end(), lines.begin()).first;
  EXPECT_EQ(std::size_t(same - result.output.begin()), result.output.size())
      << "bytes alike, of all written";
  EXPECT_EQ(result.output.back(), '\n');
}

// A user who asks again is not kept waiting for a reader that has stopped reading.
TEST_F(in_namespace, second_signal_during_a_blocked_write_ends_at_once) {
  castwatch_process castwatch(launch{});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  std::string lines;
  ASSERT_NO_FATAL_FAILURE(fill_the_pipe(castwatch.pid(), &lines));
  kill(castwatch.pid(), SIGINT);
  ASSERT_TRUE(wait_until([&] { return no_signal_pending(castwatch.pid()); }));
  EXPECT_EQ(blocked_in(castwatch.pid()), SYS_write);
  kill(castwatch.pid(), SIGTERM);
  EXPECT_TRUE(wait_until([&] { return process_state(castwatch.pid()) == 'Z'; }))
      << "still " << process_state(castwatch.pid()) << " in system call "
      << blocked_in(castwatch.pid());
  EXPECT_EQ(castwatch.wait_for_exit().signal, SIGTERM);
}

// As nohup leaves it: a signal ignored at start stays ignored.
TEST_F(in_namespace, signal_ignored_at_start_stays_ignored) {
  castwatch_process castwatch({.wrapper = {"nohup"}});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  kill(castwatch.pid(), SIGHUP);
  ASSERT_TRUE(wait_until([&] { return no_signal_pending(castwatch.pid()); }));
  send_datagram({"still here"}, default_group, default_port);
  outcome result = castwatch.stop(default_port, 1);
  EXPECT_EQ(result.output,
            ready_text() + "Receive msg 1 from 127.0.0.1:3000: still here\n" + receive_failed);
  EXPECT_EQ(result.status, 1);
}

// ---- a terminal on standard output ----

struct terminal_case {
  std::string name;
  std::string payload;
  std::string shown;
};

using on_terminal = table<terminal_case>;

TEST_P(on_terminal, payload_cannot_drive_the_terminal) {
  outcome result = receive({.terminal = true}, {{GetParam().payload}});
  EXPECT_EQ(result.output, ready_text() + "Receive msg 1 from 127.0.0.1:3000: " + GetParam().shown +
                               "\n" + receive_failed);
}

INSTANTIATE_TEST_SUITE_P(
    castwatch, on_terminal,
    ::testing::Values(
        terminal_case{"plain_text", "hello world", "hello world"},
        terminal_case{"tab_and_line_feed_pass", "a\tb\nc", "a\tb\nc"},
        terminal_case{"escape_sequence", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        terminal_case{"carriage_return_and_del", "ab\rc\x7f", "ab\\x0dc\\x7f"},
        terminal_case{"lowest_and_highest_c0", "\x01\x1f", "\\x01\\x1f"},
        terminal_case{"beyond_ascii_passes", "caf\xc3\xa9", "caf\xc3\xa9"},
        terminal_case{"stops_at_zero", std::string("a\0\x1b", 3), "a"},
        terminal_case{"raw_c1_lowest_and_highest", "\x80\x9f", "\\x80\\x9f"},
        terminal_case{"raw_csi",
                      "\x9b"
                      "31m",
                      "\\x9b31m"},
        terminal_case{"utf8_csi",
                      "\xc2\x9b"
                      "31m",
                      "\\xc2\\x9b31m"},
        terminal_case{"utf8_osc",
                      "\xc2\x9d"
                      "0;owned\xc2\x9c",
                      "\\xc2\\x9d0;owned\\xc2\\x9c"},
        terminal_case{"utf8_c1_lowest_and_highest", "\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        terminal_case{"no_break_space_after_c1_passes", "\xc2\xa0", "\xc2\xa0"},
        // U+00DB, U+0101, U+20AC, U+1F600: bytes 80 to 9F inside each.
        terminal_case{"c1_bytes_inside_characters_pass",
                      "\xc3\x9b\xc4\x81\xe2\x82\xac\xf0\x9f\x98\x80",
                      "\xc3\x9b\xc4\x81\xe2\x82\xac\xf0\x9f\x98\x80"},
        terminal_case{"c1_after_a_character", "\xc3\xa9\x85", "\xc3\xa9\\x85"},
        terminal_case{"cut_character_leaves_a_lone_byte", "\xe2\x82", "\xe2\\x82"},
        terminal_case{"overlong_form_is_no_character", "\xc1\x9b", "\xc1\\x9b"},
        terminal_case{"surrogate_is_no_character", "\xed\xa0\x80", "\xed\xa0\\x80"},
        terminal_case{"beyond_u10ffff_is_no_character", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"}),
    case_name<terminal_case>);

}  // namespace

int main(int argc, char **argv) {
  return sandbox::gtest_main(argc, argv, skip_reason(default_port));
}
