// Black-box tests of castwatch: the built program runs in a private network namespace per test.
#include <net/if.h>
#include <sys/syscall.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "gtest_main.h"
#include "multicast_support.h"

namespace {

using namespace multicast_support;
using multicast_support::PrintTo;

// The paths of the built program and of the clock library come in as macros, so the build has to
// define both. They name files on disk: a stale build of either is what the tests would run.
const std::string castwatch_path = CASTWATCH_PATH;
const std::string fake_clock_path = FAKE_CLOCK_PATH;

const std::string default_group = "224.1.1.1";
// The number is also written out in help_text, in the bind line of expected_set_up and in the
// "default" case of bound_port_of. A new default port has to be changed in all of them together.
constexpr int default_port = 4444;
// What the runs ended through stop() leave on standard error. It has no second line with the error
// text, unlike the set-up failures, and exact comparisons rely on that.
const std::string receive_failed = "recvfrom() failed.\n";
// Compared byte for byte: help_text holds it in the middle and refusal_text at its end. One
// changed character in the program's usage therefore fails the help case and the refusal cases
// together.
const std::string usage =
    "Usage: castwatch [-g group]... [-p port] [-i interface]... [-s source] [-n]\n"
    "                 [-c count] [-w seconds] [--json] [--same-clock] [--echo]\n"
    "       castwatch -v | -h\n";
// Built from usage while the globals are initialised, which happens in the order of their
// definitions in this file. Moved above usage, it would read a string that is not constructed yet.
const std::string help_text =
    "castwatch version 3.0\n" + usage +
    "\n"
    "  -g group      A multicast group to join, IPv4 or IPv6; repeat for several,\n"
    "                each counted on its own. The default group is 224.1.1.1.\n"
    "  -p port       The UDP port to bind, 1 to 65535. The default port is 4444.\n"
    "  -i interface  An interface to join on, by name or by one of its addresses;\n"
    "                repeat for several. By default the system chooses.\n"
    "  -s source     Join for this one sender only (source-specific multicast);\n"
    "                nothing else is counted.\n"
    "  -n            Numeric mode: each datagram starts with a sequence number, as\n"
    "                castfeed -n sends it.\n"
    "  -c count      End after that many datagrams of each group.\n"
    "  -w seconds    End after that many seconds from the join.\n"
    "  --json        One JSON object a line on standard output, for every datagram,\n"
    "                report and summary.\n"
    "  --same-clock  The senders share this host's clock: report the one-way delay.\n"
    "  --echo        Numeric mode that answers each numbered datagram with its first\n"
    "                12 bytes to its sender by unicast, for castfeed --ping.\n"
    "  -v            Print version information.\n"
    "  -h            Print the command usage.\n";

// A refused command line: the message on standard error, then the usage.
std::string refusal_text(const std::string &message) {
  // For the message "unknown option '-x'" this gives "castwatch: unknown option '-x'", a line
  // feed, and then the three usage lines, which bring their own line feeds.
  return "castwatch: " + message + "\n" + usage;
}

// One such line is expected for each group given, in the order of the options, so a run with two
// groups starts its errors with two calls of this joined together.
std::string ready_text(const std::string &group = default_group) {
  return "Now receiving from multicast group: " + group + "\n";
}

// ---- the sender ----

struct datagram {
  std::string payload;
  std::string source = "127.0.0.1";
  // The 3000 found in nearly all expected lines is this default. Because the sender binds to it,
  // the port in the output is known beforehand instead of being picked by the system.
  int source_port = 3000;
  // send_datagram hands this to an IPv6 socket option, so it belongs with IPv6 groups. Left empty,
  // the system's own routing decides where the datagram goes out.
  std::string device = "";  // where given, the interface to send on
};

// An IPv6 socket address for IPv6 text, else an IPv4 one.
struct socket_address {
  // The text has to be a numeric address, as no name is looked up. The same constructor serves the
  // sender's own address and the group, so one pair of calls covers both families.
  socket_address(const std::string &text, int port) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    auto *in = reinterpret_cast<sockaddr_in *>(&storage);
    if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof *in6;
    } else {
      *in = {AF_INET, htons(static_cast<uint16_t>(port)), {inet_addr(text.c_str())}, {}};
      length = sizeof *in;
    }
  }
  // The pointer leads into this object and is good for its lifetime, so the object has to be a
  // named variable that outlives the bind or sendto using it.
  const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }

  // Large enough for both address forms. The zeros matter for IPv6: the flow label and the scope
  // id are not set in the constructor and have to be 0.
  sockaddr_storage storage{};
  // The size of the form that was stored, not of the whole storage: 16 bytes for IPv4 and 28 for
  // IPv6. bind and sendto are given it next to get().
  socklen_t length = 0;
};

// Opens a new socket for each datagram, which lets successive datagrams come from different
// addresses and ports. The source has to be an address the namespace holds, or the bind fails and
// the test with it.
void send_datagram(const datagram &d, const std::string &group, int port) {
  socket_address from(d.source, d.source_port), to(group, port);
  // The group decides the family. A source of the other family would give bind an address that
  // does not fit the socket, so IPv6 groups need an IPv6 source in place of the default 127.0.0.1.
  int family = to.storage.ss_family;
  int fd = socket(family, SOCK_DGRAM, 0);
  // This ASSERT leaves this function only, which is why the function returns void; the calling
  // test carries on, marked as failed.
  ASSERT_GE(fd, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // castwatch switches loopback off on its own socket only; the sender needs it on.
  setsockopt(fd, family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6,
             family == AF_INET ? IP_MULTICAST_LOOP : IPV6_MULTICAST_LOOP, &on, sizeof on);
  if (!d.device.empty()) {
    // IPV6_MULTICAST_IF wants the index of an interface, not its name or address. It sets where
    // this socket's multicast goes out, with no need of a multicast route in the namespace.
    int index = int(if_nametoindex(d.device.c_str()));
    EXPECT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index), 0)
        << std::strerror(errno);
  }
  EXPECT_EQ(bind(fd, from.get(), from.length), 0) << std::strerror(errno);
  // A datagram is sent whole or refused, so the count returned has to equal the payload's size.
  // For an empty payload that is 0, which is a success here and still sends a datagram.
  EXPECT_EQ(sendto(fd, d.payload.data(), d.payload.size(), 0, to.get(), to.length),
            ssize_t(d.payload.size()))
      << std::strerror(errno);
  close(fd);
}

// A member of a group that is not castwatch's, held by the test for its life.
class member_of_group {
 public:
  // The socket is never bound and reads nothing: the join alone makes the host accept datagrams to
  // the group. INADDR_ANY leaves the choice of interface to the system, by its route to the group.
  explicit member_of_group(const std::string &group) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    ip_mreq request{{inet_addr(group.c_str())}, {htonl(INADDR_ANY)}};
    EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0)
        << std::strerror(errno);
  }
  // Closing the socket is what ends the membership, since the kernel drops a socket's memberships
  // with it. The object therefore has to live until the test has sent its datagrams.
  ~member_of_group() { close(fd_); }
  // A copy would hold the same descriptor, and the first of the two to go would close it, ending
  // the membership under the other.
  member_of_group(const member_of_group &) = delete;
  member_of_group &operator=(const member_of_group &) = delete;

 private:
  int fd_;
};

// Built from a range and not from a C string, so zero bytes stay in: bytes({1, 0, 0, 0}) is four
// bytes long. A constant above 255 does not compile, as braces refuse the narrowing.
std::string bytes(std::initializer_list<unsigned char> list) {
  return std::string(list.begin(), list.end());
}

// Numbers as castfeed -n sends them, the wider ones cut to their low 32 bits.
std::vector<datagram> numbered(std::initializer_list<long long> numbers) {
  // The lowest byte goes first: 258 becomes 02 01 00 00, and 4294967295 becomes four bytes ff.
  // With four bytes and no send time, these datagrams give castwatch nothing to work out a delay
  // from.
  std::vector<datagram> datagrams;
  for (long long n : numbers) {
    auto u = static_cast<uint32_t>(n);
    datagrams.push_back(
        {bytes({static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)})});
  }
  return datagrams;
}

// ---- the program under test ----

struct castwatch_process : program_process {
  // Fixes the program to run and leaves the rest, such as arguments, environment and wrapper, to
  // the launch. The traced runs use program_process directly, as their argument list also names
  // the trace file.
  explicit castwatch_process(const launch &how) : program_process(castwatch_path, how) {}
};

// Runs castwatch until it has joined, sends the datagrams, then ends the receive.
outcome receive(launch how, const std::vector<datagram> &datagrams,
                const std::string &group = default_group, int port = default_port) {
  // On a terminal, standard error is left on that same terminal, so the text about the set-up and
  // the failed receive turns up in the output between the lines. In other runs it is captured and
  // compared by itself.
  how.capture_errors = !how.terminal;
  castwatch_process castwatch(how);
  // A datagram sent before the join would be lost for good, as UDP sends nothing again. The wait
  // looks for the membership on lo, so this helper is for groups joined there; if it fails, the
  // output so far is shown.
  EXPECT_TRUE(wait_until([&] { return joined("lo", group); })) << castwatch.read_for(0ms);
  for (const datagram &d : datagrams) send_datagram(d, group, port);
  // stop is told the port and how many datagrams went out. The calls in this file keep to that
  // rule, so a test that sends one more has to raise its number as well.
  return castwatch.stop(port, long(datagrams.size()));
}

// The socket calls of the set-up as strace shows them, the descriptor number left out, from
// the UDP socket's creation on (looking up an interface asks netlink before).
strings traced_set_up(const std::string &trace_file) {
  // For the line "setsockopt(3, SOL_SOCKET, SO_REUSEADDR, [1], 4) = 0" the result is
  // "setsockopt(SOL_SOCKET, SO_REUSEADDR, [1], 4)". The returned value is dropped, so a call that
  // failed looks like one that passed.
  std::ifstream trace(trace_file);
  strings calls;
  for (std::string line; std::getline(trace, line);) {
    // The result is searched from the end, where strace writes it, so that an argument holding the
    // same characters could not cut the line short.
    std::size_t open = line.find('('), result = line.rfind(" = ");
    // Lines that are not a completed call, such as a note about a signal, lack one of the two
    // marks and are skipped.
    if (open == std::string::npos || result == std::string::npos) continue;
    bool udp_socket =
        line.rfind("socket(AF_INET, ", 0) == 0 || line.rfind("socket(AF_INET6, ", 0) == 0;
    // Calls are dropped until the first UDP socket appears. From then on each one is kept,
    // whatever its descriptor, so a second socket would show up in the list as well.
    if (calls.empty() && !udp_socket) continue;
    std::string name = line.substr(0, open), args = line.substr(open + 1, result - open - 1);
    // socket has no descriptor among its arguments; the others have it first. Its number depends
    // on what else the process has open, so comparing it would make the tests brittle.
    if (name != "socket") args.erase(0, args.find(", ") + 2);
    calls.push_back(name + "(" + args);
  }
  return calls;
}

// Runs castwatch under strace, which records its socket calls in a file of the test's own;
// leak checking would need to trace the program too, which strace already does.
struct traced_castwatch {
  // The program runs as strace's child command here, with its trace going to the file and not to
  // standard error, which is left for castwatch's own messages and can be compared exactly.
  explicit traced_castwatch(const strings &args)
      : file("/tmp/" + sandbox::unique_name("cwtrace") + ".txt"),
        process(castwatch_path,
                {.args = args,
                 .environment = {"ASAN_OPTIONS=detect_leaks=0"},
                 .wrapper = {"strace", "-qq", "-o", file, "-e", "trace=socket,bind,setsockopt"},
                 .capture_errors = true}) {}
  // Runs before the members are destroyed, so the name is still there to remove. The trace has to
  // be read while this object lives.
  ~traced_castwatch() { std::remove(file.c_str()); }

  // Has to stay declared before process: members are initialised in this order, and the strace
  // command line built for process contains the file's name.
  std::string file;
  program_process process;
};

// ---- command line: cases that end before any set-up ----

struct exit_case {
  // These names become part of the test names through case_name. GoogleTest accepts letters,
  // digits and underscores there, and the names within one suite have to differ.
  std::string name;
  strings args;
  // Output and errors are both compared whole. An empty string is a statement too: nothing may be
  // written to that stream.
  std::string output;
  std::string errors;
  int status;
};

strings repeated_interfaces(int count) {
  strings args;
  for (int i = 1; i <= count; ++i) args.insert(args.end(), {"-i", "10.0.0." + std::to_string(i)});
  return args;
}

using command_line = table<exit_case>;

// Each ends at once: a command line that a script got wrong never starts a run.
TEST_P(command_line, prints_and_exits) {
  // A command line taken by mistake would start a run that waits for datagrams without end. The
  // limit of three seconds below turns that into a failed test.
  castwatch_process castwatch({.args = GetParam().args, .capture_errors = true});
  outcome result = castwatch.wait_for_exit(3s);
  EXPECT_EQ(result.output, GetParam().output);
  EXPECT_EQ(result.errors, GetParam().errors);
  EXPECT_EQ(result.status, GetParam().status);
}

// A refusal has the same shape throughout: nothing on standard output, the message and the usage
// on standard error, and status 1. The help asked for with -h goes to standard output with status
// 0 instead.
exit_case refusal_of(const std::string &name, const strings &args, const std::string &message) {
  return {name, args, "", refusal_text(message), 1};
}

INSTANTIATE_TEST_SUITE_P(
    castwatch, command_line,
    ::testing::Values(
        exit_case{"sole_v", {"-v"}, "castwatch version 3.0\n", "", 0},
        exit_case{"sole_h", {"-h"}, help_text, "", 0},
        refusal_of("n_then_v", {"-n", "-v"}, "option '-v' takes no other argument"),
        refusal_of("v_then_n", {"-v", "-n"}, "option '-v' takes no other argument"),
        refusal_of("h_extra", {"-h", "extra"}, "option '-h' takes no other argument"),
        refusal_of("stray_value", {"-n", "224.1.1.1"},
                   "extra argument '224.1.1.1': it follows no option"),
        refusal_of("unknown_option", {"-x"}, "unknown option '-x'"),
        refusal_of("unknown_long_option", {"--jsn"}, "unknown option '--jsn'"),
        refusal_of("options_not_grouped", {"-nc", "5"}, "unknown option '-nc'"),
        refusal_of("seventeenth_interface", repeated_interfaces(17),
                   "option '-i' given more than 16 times"),
        refusal_of("group_given_twice", {"-g", "239.1.1.1", "-g", "239.001.1.1"},
                   "option '-g': group '239.001.1.1' given twice"),
        refusal_of("count_without_value_after_interface", {"-i", "e2", "-c"},
                   "option '-c' needs a count"),
        refusal_of("trailing_group", {"-g"}, "option '-g' needs a group"),
        refusal_of("trailing_port", {"-p"}, "option '-p' needs a port"),
        refusal_of("trailing_interface", {"-i"}, "option '-i' needs an interface"),
        refusal_of("trailing_source", {"-s"}, "option '-s' needs a source"),
        refusal_of("trailing_deadline", {"-n", "-w"}, "option '-w' needs a deadline"),
        refusal_of("option_in_place_of_the_group", {"-g", "-n"}, "option '-g' needs a group"),
        refusal_of("option_in_place_of_the_port", {"-p", "-g", "-p"}, "option '-p' needs a port"),
        refusal_of("option_in_place_of_the_count", {"-c", "--json"}, "option '-c' needs a count"),
        refusal_of("negative_deadline", {"-w", "-1"},
                   "option '-w': bad deadline '-1': expected a positive number of seconds, such "
                   "as 10 or 0.5"),
        refusal_of("port_with_minus", {"-p", "4-4"},
                   "option '-p': bad port '4-4': expected a number from 1 to 65535")),
    case_name<exit_case>);

// ---- command line: values that are refused ----

struct bad_value_case {
  std::string name;
  strings args;
  // Without the "castwatch: " in front and the usage behind it; refusal_text adds both in the
  // test.
  std::string message;  // the line before the usage
};

using bad_value = table<bad_value_case>;

// No socket is made for a command line that is refused: strace sees no UDP socket at all.
TEST_P(bad_value, is_named_before_the_help_and_nothing_is_bound) {
  // The run goes through strace because the output alone could not show whether a socket had been
  // made and closed again before the refusal.
  traced_castwatch castwatch(GetParam().args);
  outcome result = castwatch.process.wait_for_exit();
  EXPECT_EQ(result.errors, refusal_text(GetParam().message));
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(traced_set_up(castwatch.file), strings{});
}

// These four are the ends of the messages, after the second colon. They are shared by many cases,
// so a reworded message in the program is followed in one place.
const std::string not_a_group =
    "expected an IPv4 multicast address, 224.0.0.0 to 239.255.255.255, or an IPv6 one, ff00::/8";
const std::string not_an_interface = "expected the name or a local address of an interface";
const std::string not_a_source = "expected the unicast IPv4 or IPv6 address of a sender";
const std::string not_a_deadline = "expected a positive number of seconds, such as 10 or 0.5";

// Derives the arguments and the message from the same value, so they cannot drift apart: option
// -p, value 0 and the word port give "option '-p': bad port '0': expected a number from 1 to
// 65535".
bad_value_case bad(const std::string &name, const std::string &option, const std::string &value,
                   const std::string &what, const std::string &expected) {
  return {name,
          {option, value},
          "option '" + option + "': bad " + what + " '" + value + "': " + expected};
}

// The range has to be checked before the number is cut to 16 bits: 70000 would become 4464, a
// usable port, and 65536 would become 0.
bad_value_case bad_port(const std::string &name, const std::string &value) {
  return bad(name, "-p", value, "port", "expected a number from 1 to 65535");
}

// The case of twenty nines lies above 18446744073709551615, the highest 64-bit number, so it has
// to be refused and not wrapped or held at the top.
bad_value_case bad_count(const std::string &name, const std::string &value) {
  return bad(name, "-c", value, "count", "expected a whole number from 1");
}

// Some were taken before: a port read as far as it is a number, in its low 16 bits, and any
// group or interface text that the kernel then refused or, for 224.1.1, took as 224.1.0.1.
INSTANTIATE_TEST_SUITE_P(
    castwatch, bad_value,
    ::testing::Values(
        bad_port("port_0", "0"), bad_port("port_65536", "65536"),
        bad_port("port_beyond_16_bits", "70000"), bad_port("port_with_a_tail", "4600x"),
        bad_port("port_with_space_and_sign", " +4601"), bad_port("port_not_a_number", "abc"),
        bad_port("port_empty", ""), bad("group_cut_short", "-g", "224.1.1", "group", not_a_group),
        bad("group_not_multicast", "-g", "10.1.1.1", "group", not_a_group),
        bad("group_above_multicast", "-g", "240.0.0.1", "group", not_a_group),
        bad("group_part_beyond_255", "-g", "239.1.1.256", "group", not_a_group),
        bad("group_a_name", "-g", "group", "group", not_a_group),
        bad("group_ipv6_unicast", "-g", "2001:db8::1", "group", not_a_group),
        bad("group_ipv6_malformed", "-g", "ff15:::1", "group", not_a_group),
        bad("interface_address_no_interface_has", "-i", "10.9.9.9", "interface", not_an_interface),
        bad("interface_ipv6_address_no_interface_has", "-i", "2001:db8::9", "interface",
            not_an_interface),
        bad("interface_any", "-i", "0.0.0.0", "interface", not_an_interface),
        bad("interface_no_such_name", "-i", "nowhere", "interface", not_an_interface),
        bad_value_case{"later_interface",
                       {"-i", "127.0.0.1", "-i", "10.9.9.9"},
                       "option '-i': bad interface '10.9.9.9': " + not_an_interface},
        bad("source_multicast", "-s", "224.1.1.2", "source", not_a_source),
        bad("source_any", "-s", "0.0.0.0", "source", not_a_source),
        bad("source_ipv6_any", "-s", "::", "source", not_a_source),
        bad("source_a_name", "-s", "host", "source", not_a_source),
        bad_value_case{
            "ipv6_source_for_an_ipv4_group",
            {"-s", "2001:db8::1"},
            "option '-s': bad source '2001:db8::1': expected an IPv4 address, as the group "
            "224.1.1.1 is one"},
        bad_value_case{
            "ipv4_source_for_an_ipv6_group_given_later",
            {"-s", "10.0.0.5", "-g", "ff15::1"},
            "option '-s': bad source '10.0.0.5': expected an IPv6 address, as the group ff15::1 "
            "is one"},
        bad_count("count_0", "0"), bad_count("count_a_fraction", "1.5"),
        bad_count("count_not_a_number", "x"),
        bad_count("count_beyond_64_bits", "99999999999999999999"),
        bad("deadline_0", "-w", "0", "deadline", not_a_deadline),
        bad("deadline_0_point_0", "-w", "0.0", "deadline", not_a_deadline),
        bad("deadline_with_exponent", "-w", "1e3", "deadline", not_a_deadline),
        bad("deadline_infinite", "-w", "inf", "deadline", not_a_deadline),
        bad("deadline_point_alone", "-w", ".", "deadline", not_a_deadline),
        bad("deadline_decimal_comma", "-w", "1,5", "deadline", not_a_deadline)),
    case_name<bad_value_case>);

// The status says whether the text could be written; /dev/null shows the redirection is no fault.
struct unwritable_case {
  std::string name;
  std::string option;
  // /dev/full refuses each write for lack of space. Text this short fits into the stdio buffer, so
  // the error comes up at the flush and not at the print, and the status has to take account of
  // that.
  std::string output_file;
  int status;
};

using written_to = table<unwritable_case>;

// The program's path arrives as $0 and its option as $@, both quoted, and the shell adds the
// redirection. exec puts castwatch in the shell's place, so the status read here is its own.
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
  // Runs before castwatch is started, since the program joins as soon as it is up. Left empty, the
  // namespace is used as the fixture made it.
  std::string preparation;  // shell commands run in the namespace first
  strings args;
  std::string message;
};

using set_up_failure = table<failure_case>;

// The message has to be the first thing said: the errors are compared whole, so a "Now receiving"
// line printed before the failing join would break the case.
TEST_P(set_up_failure, prints_its_message_and_exits_1) {
  if (!GetParam().preparation.empty()) sandbox::must(GetParam().preparation);
  castwatch_process castwatch({.args = GetParam().args, .capture_errors = true});
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.errors, GetParam().message);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.status, 1);
}

// These hold the first line of the message, naming the option that failed; the cases add the
// second line, the system's error text.
const std::string join_failed = "setsockopt() IP_ADD_MEMBERSHIP failed.\n";
const std::string source_join_failed = "setsockopt() IP_ADD_SOURCE_MEMBERSHIP failed.\n";
const std::string ipv6_join_failed = "setsockopt() IPV6_JOIN_GROUP failed.\n";
// The option in the message shows which way the join went. With a source, an IPv4 group joined on
// an address or by the system's choice uses IP_ADD_SOURCE_MEMBERSHIP; an interface given by name,
// or an IPv6 group, uses this one.
const std::string join_by_index_failed = "setsockopt() MCAST_JOIN_SOURCE_GROUP failed.\n";
// Without this route the system has no interface to choose for the group, and a join that names
// none fails with "No such device". A join with -i would not depend on it.
const std::string no_route = "ip route del 224.0.0.0/4 dev lo";

// The namespace has no IPv6 multicast route: lo gets none.
INSTANTIATE_TEST_SUITE_P(
    castwatch, set_up_failure,
    ::testing::Values(failure_case{"same_interface_twice",
                                   "",
                                   {"-i", "127.0.0.1", "-i", "127.0.0.1"},
                                   join_failed + "Address already in use\n"},
                      failure_case{
                          "no_route_to_group", no_route, {}, join_failed + "No such device\n"},
                      failure_case{"no_route_to_a_source_group",
                                   no_route,
                                   {"-s", "10.0.0.5"},
                                   source_join_failed + "No such device\n"},
                      failure_case{"ipv6_same_interface_twice",
                                   "",
                                   {"-g", "ff15::1", "-i", "lo", "-i", "lo"},
                                   ipv6_join_failed + "Address already in use\n"},
                      failure_case{"no_route_to_an_ipv6_group",
                                   "",
                                   {"-g", "ff15::1"},
                                   ipv6_join_failed + "No such device\n"},
                      failure_case{"no_route_to_an_ipv6_source_group",
                                   "",
                                   {"-g", "ff35::1", "-s", "2001:db8::1"},
                                   join_by_index_failed + "No such device\n"}),
    case_name<failure_case>);

TEST_F(in_namespace, bind_fails_on_a_port_held_without_reuse) {
  // The holder does not set SO_REUSEADDR. Linux lets two UDP sockets share a port when both have
  // it set, so castwatch's own setting is not enough here and its bind fails.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{AF_INET, htons(default_port), {htonl(INADDR_ANY)}, {}};
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  castwatch_process castwatch({.capture_errors = true});
  outcome result = castwatch.wait_for_exit();
  // The port has to stay held until castwatch has ended; closed any earlier, the bind might
  // succeed and the run would not end by itself.
  close(holder);
  EXPECT_EQ(result.errors, "bind() failed.\nAddress already in use\n");
  EXPECT_EQ(result.status, 1);
}

// Steps that no namespace can make fail: a seccomp filter in the child refuses one call.
struct refused_call {
  std::string name;
  // The system call and, where given, its level and option as well. That is what lets the join
  // pass and the later IP_MULTICAST_TTL fail, though both are setsockopt calls.
  refusal call;
  // The cases also fix the order of the steps. For "receive" and "deadline" the "Now receiving"
  // line comes first, so the timer is set after the joins; for the socket options it is absent, so
  // they are done before it is printed.
  std::string message;
  // Extra arguments steer the program to the call that is refused: a source join is made with -s
  // alone, and the timer is set with -w alone.
  strings args = {};
};

using refused_step = table<refused_call>;

TEST_P(refused_step, prints_its_message_and_exits_1) {
  castwatch_process castwatch(
      {.args = GetParam().args, .refuse = GetParam().call, .capture_errors = true});
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.errors, GetParam().message);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.status, 1);
}

// The system's text for EPERM, the error that a refused call returns here. The "receive" case goes
// without it, as that message has one line.
const std::string refused = "Operation not permitted\n";
// lo is named because the namespace has no IPv6 multicast route. Without -i the join would fail
// for that reason, and the later steps, hops and loopback, would not be reached.
const strings ipv6_on_lo = {"-g", "ff15::1", "-i", "lo"};

// A receive that fails keeps its one line, as it always had.
INSTANTIATE_TEST_SUITE_P(
    castwatch, refused_step,
    ::testing::Values(
        refused_call{"socket", {SYS_socket}, "socket() failed.\n" + refused},
        refused_call{"reuse_address",
                     {SYS_setsockopt, SOL_SOCKET, SO_REUSEADDR},
                     "setsockopt() SO_REUSEADDR failed.\n" + refused},
        refused_call{"bind", {SYS_bind}, "bind() failed.\n" + refused},
        refused_call{
            "join", {SYS_setsockopt, IPPROTO_IP, IP_ADD_MEMBERSHIP}, join_failed + refused},
        refused_call{"ttl",
                     {SYS_setsockopt, IPPROTO_IP, IP_MULTICAST_TTL},
                     "setsockopt() IP_MULTICAST_TTL failed.\n" + refused},
        refused_call{"loop",
                     {SYS_setsockopt, IPPROTO_IP, IP_MULTICAST_LOOP},
                     "setsockopt() IP_MULTICAST_LOOP failed.\n" + refused},
        refused_call{"receive",
                     {SYS_recvfrom},
                     "Now receiving from multicast group: 224.1.1.1\nrecvfrom() failed.\n"},
        refused_call{"join_by_name",
                     {SYS_setsockopt, IPPROTO_IP, IP_ADD_MEMBERSHIP},
                     join_failed + refused,
                     {"-i", "lo"}},
        refused_call{"source_join",
                     {SYS_setsockopt, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP},
                     source_join_failed + refused,
                     {"-s", "10.0.0.5"}},
        refused_call{"source_join_by_name",
                     {SYS_setsockopt, IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP},
                     join_by_index_failed + refused,
                     {"-s", "10.0.0.5", "-i", "lo"}},
        refused_call{"ipv6_only",
                     {SYS_setsockopt, IPPROTO_IPV6, IPV6_V6ONLY},
                     "setsockopt() IPV6_V6ONLY failed.\n" + refused,
                     ipv6_on_lo},
        refused_call{"ipv6_join",
                     {SYS_setsockopt, IPPROTO_IPV6, IPV6_JOIN_GROUP},
                     ipv6_join_failed + refused,
                     ipv6_on_lo},
        refused_call{"ipv6_source_join",
                     {SYS_setsockopt, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP},
                     join_by_index_failed + refused,
                     {"-g", "ff35::1", "-i", "lo", "-s", "::1"}},
        refused_call{"hops",
                     {SYS_setsockopt, IPPROTO_IPV6, IPV6_MULTICAST_HOPS},
                     "setsockopt() IPV6_MULTICAST_HOPS failed.\n" + refused,
                     ipv6_on_lo},
        refused_call{"ipv6_loop",
                     {SYS_setsockopt, IPPROTO_IPV6, IPV6_MULTICAST_LOOP},
                     "setsockopt() IPV6_MULTICAST_LOOP failed.\n" + refused,
                     ipv6_on_lo},
        refused_call{
            "deadline",
            {SYS_setitimer},
            "Now receiving from multicast group: 224.1.1.1\nsetitimer() failed.\n" + refused,
            {"-w", "5"}}),
    case_name<refused_call>);

// ---- the bound port ----

struct port_case {
  std::string name;
  strings args;
  int port;
};

using bound_port_of = table<port_case>;

// The port is read from castwatch's own socket in the running process and not inferred from the
// arguments, so a wrong one is reported as a number and not as a datagram that went missing.
TEST_P(bound_port_of, options) {
  castwatch_process castwatch({.args = GetParam().args, .capture_errors = true});
  int port = -1;
  ASSERT_TRUE(wait_until([&] {
    // Both conditions are needed. The bind comes before the join, so a port can be seen while the
    // group is not joined yet, and a datagram sent at that moment would be lost.
    port = sandbox::udp_socket_of(castwatch.pid()).local_port;
    return port > 0 && joined("lo", default_group);
  })) << castwatch.read_for(0ms);
  EXPECT_EQ(port, GetParam().port);
  // Goes to the port that was found, which shows that the datagrams to it really reach the
  // program, beyond its being bound.
  send_datagram({"x"}, default_group, port);
  outcome result = castwatch.stop(port, 1);
  EXPECT_EQ(result.output, "Receive msg 1 from 127.0.0.1:3000: x\n");
  EXPECT_EQ(result.errors, ready_text() + receive_failed);
}

INSTANTIATE_TEST_SUITE_P(
    castwatch, bound_port_of,
    ::testing::Values(port_case{"default", {}, 4444}, port_case{"decimal", {"-p", "5000"}, 5000},
                      port_case{"later_replaces_earlier", {"-p", "5000", "-p", "5001"}, 5001},
                      port_case{"highest", {"-p", "65535"}, 65535}),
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

// Written the way strace prints the call. The 8 at the end is the size of the structure, two IPv4
// addresses of four bytes.
std::string join_call(const std::string &interface) {
  return "setsockopt(SOL_IP, IP_ADD_MEMBERSHIP, {imr_multiaddr=inet_addr(\"224.1.1.1\"), "
         "imr_interface=inet_addr(\"" +
         interface + "\")}, 8)";
}

// The whole list is compared, so the order counts too: reuse before the bind that depends on it,
// then the joins, and after the last of them a TTL of 2 and loopback off. A further socket option
// in the program has to be added here.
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
  // Empty stands for a command line without -i, where the system chooses the interface.
  strings interface_addresses;  // in the order of the -i options
};

class joins : public interfaces, public ::testing::WithParamInterface<join_case> {};

// Two views of the same joins are checked. The kernel's list shows on which devices the group was
// joined, but in no useful order; the trace shows the order and that there was one call for each
// option.
TEST_P(joins, once_per_interface_in_option_order) {
  strings args;
  for (const std::string &address : GetParam().interface_addresses)
    args.insert(args.end(), {"-i", address});
  std::set<std::string> expected_devices;
  for (const std::string &address : GetParam().interface_addresses)
    expected_devices.insert(device_of(address) + " 224.1.1.1");
  if (expected_devices.empty()) expected_devices.insert("lo 224.1.1.1");

  traced_castwatch castwatch(args);
  std::set<std::string> ours;
  EXPECT_TRUE(wait_until([&] {
    // The condition is run again and again until it holds, so what the last try collected has to
    // go first.
    ours.clear();
    for (const std::string &m : memberships())
      if (m.find(" 224.1.1.1") != std::string::npos) ours.insert(m);
    return ours == expected_devices;
  })) << ::testing::PrintToString(ours);
  // The program is ended before its trace is read, so that the file is complete and a late call
  // would be seen too.
  castwatch.process.stop(default_port, 0);
  strings expected_joins = GetParam().interface_addresses;
  if (expected_joins.empty()) expected_joins.push_back("0.0.0.0");
  EXPECT_EQ(traced_set_up(castwatch.file), expected_set_up(expected_joins));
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
  // The whole of standard output, byte for byte. "Now receiving" and the failed receive go to
  // standard error and are compared apart from it.
  std::string lines;  // what follows the set-up text, up to the failed receive
  // Used three times: to wait for the join, to send to, and in the "Now receiving" line, which
  // repeats the group as it was typed. A case with its own -g has to give the same text here.
  std::string group = default_group;
  strings environment = {};
};

outcome run_session(const session_case &c, bool terminal = false) {
  return receive({.args = c.args, .environment = c.environment, .terminal = terminal}, c.datagrams,
                 c.group);
}

using session = table<session_case>;

// The status is 1 because the run has neither count nor deadline, so it ends by the receive that
// stop() makes fail.
TEST_P(session, prints_lines) {
  outcome result = run_session(GetParam());
  EXPECT_EQ(result.output, GetParam().lines);
  EXPECT_EQ(result.errors, ready_text(GetParam().group) + receive_failed);
  EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(options, session,
                         ::testing::Values(session_case{"group_as_typed",
                                                        {"-g", "239.001.2.3"},
                                                        {{"hi"}},
                                                        "Receive msg 1 from 127.0.0.1:3000: hi\n",
                                                        "239.001.2.3"},
                                           session_case{"later_port_replaces_earlier",
                                                        {"-p", "5000", "-p", "4444"},
                                                        {{"hi"}},
                                                        "Receive msg 1 from 127.0.0.1:3000: hi\n"}),
                         case_name<session_case>);

// No zero byte follows the last x inside the payload, so the printing has to go by the length
// received.
const std::string block_1024(1024, 'x');

// Distinct lines, so that a part left out or repeated shows.
std::string numbered_block(std::size_t size) {
  std::string block;
  for (int line = 0; block.size() < size; ++line) block += "line " + std::to_string(line) + ";";
  return block.substr(0, size);
}

// 65507 is the most an IPv4 UDP datagram can carry: 65535 bytes less 20 for the IP header and 8
// for the UDP header.
const std::string block_60000 = numbered_block(60000), block_65507 = numbered_block(65507);

// Literals are split after a hex escape where the next character is a hex digit, because C++ would
// read it into the escape: "\x9b2J" is not "\x9b" followed by "2J". A payload with a zero inside
// needs std::string and its length, or it would end there before it was sent.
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
        session_case{"60000_bytes_whole",
                     {},
                     {{block_60000}},
                     "Receive msg 1 from 127.0.0.1:3000: " + block_60000 + "\n"},
        session_case{"largest_ipv4_payload_whole",
                     {},
                     {{block_65507}},
                     "Receive msg 1 from 127.0.0.1:3000: " + block_65507 + "\n"},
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
  // The options already set for the sanitizer are kept and one is added behind a colon, as this
  // entry takes the place of the variable. getenv gives null when it is unset, hence the empty
  // text.
  const char *asan_options = std::getenv("ASAN_OPTIONS");
  // The sanitizer runtime otherwise insists on being the first library loaded.
  return {"LD_PRELOAD=" + fake_clock_path, "CASTWATCH_FAKE_CLOCK=" + clock,
          "ASAN_OPTIONS=" + std::string(asan_options ? asan_options : "") +
              ":verify_asan_link_order=0"};
}

// The clock is "0", one time that serves however many datagrams there are, so the elapsed column
// reads 0.000 and the cases are about the numbers alone.
session_case numeric_case(const std::string &name, const std::vector<datagram> &datagrams,
                          const std::string &lines) {
  return {name, {"-n"}, datagrams, lines, default_group, fake_clock("0")};
}

// The first number is compared with 0, so a first 256 reports 1 to 255 and a first 0 is a
// duplicate. Later ones are compared with the one before, across the wrap: 4294967295 to 0 is one
// step on, and 2 to 4294967295 is three steps back, a gap. As the very first number, though,
// 4294967295 counts as a jump forward.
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
        numeric_case(
            "all_ones_is_the_highest", {{bytes({0xff, 0xff, 0xff, 0xff})}},
            "    1\t127.0.0.1: 3000\t0.000\t4294967295\n"
            "****************\nMessages not received: 1 to 4294967294\n****************\n"),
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
                     "****************\nGap detected: 5 from 2147483647\n****************\n"),
        numeric_case("past_the_top_of_int_in_order", numbered({2147483647, 2147483648, 2147483649}),
                     "    1\t127.0.0.1: 3000\t0.000\t2147483647\n"
                     "****************\nMessages not received: 1 to 2147483646\n****************\n"
                     "    2\t127.0.0.1: 3000\t0.000\t2147483648\n"
                     "    3\t127.0.0.1: 3000\t0.000\t2147483649\n"),
        numeric_case("wrap_to_0_in_order", numbered({4294967295, 0, 2}),
                     "    1\t127.0.0.1: 3000\t0.000\t4294967295\n"
                     "****************\nMessages not received: 1 to 4294967294\n****************\n"
                     "    2\t127.0.0.1: 3000\t0.000\t    0\n"
                     "    3\t127.0.0.1: 3000\t0.000\t    2\n"
                     "****************\nMessage not received: 1\n****************\n"),
        numeric_case("back_across_the_wrap_is_a_gap", numbered({2, 4294967295}),
                     "    1\t127.0.0.1: 3000\t0.000\t    2\n"
                     "****************\nMessage not received: 1\n****************\n"
                     "    2\t127.0.0.1: 3000\t0.000\t4294967295\n"
                     "****************\nGap detected: 4294967295 from 2\n****************\n")),
    case_name<session_case>);

// The elapsed column, with the clock of the program replaced by chosen times.

session_case clocked(const std::string &name, const std::string &clock,
                     const std::string &elapsed) {
  // Two datagrams, as the first sets the start and shows 0.000 whatever the clock says. The clock
  // text is a list in microseconds, one for each arrival: "0,2500000" gives 2.500 on the second
  // line.
  return {name,
          {"-n"},
          {{bytes({1, 0, 0, 0})}, {bytes({2, 0, 0, 0})}},
          "    1\t127.0.0.1: 3000\t0.000\t    1\n    2\t127.0.0.1: 3000\t" + elapsed + "\t    2\n",
          default_group,
          fake_clock(clock)};
}

// Fractions are cut, not rounded: 1999 microseconds is 0.001. Seconds and milliseconds each carry
// their own sign when the clock goes back, so -1500000 is -1 and -500, written "-1.-500", and
// -500000 is "0.-500".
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
  // One datagram is enough and is all that can be foretold: with the real clock the elapsed time
  // of a second one would differ from run to run.
  outcome result = receive({.args = {"-n"}}, {{bytes({1, 0, 0, 0})}});
  EXPECT_EQ(result.output, "    1\t127.0.0.1: 3000\t0.000\t    1\n");
}

// ---- flushing ----

TEST_F(in_namespace, numeric_line_is_flushed_at_once_and_its_report_waits) {
  // The number 2 is left out so that a report is due after the second line. The report is written
  // to the buffer without a flush and comes out together with the next line.
  castwatch_process castwatch({.args = {"-n"}, .environment = fake_clock("0")});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  send_datagram({bytes({1, 0, 0, 0})}, default_group, default_port);
  send_datagram({bytes({3, 0, 0, 0})}, default_group, default_port);
  std::string lines =
      "    1\t127.0.0.1: 3000\t0.000\t    1\n    2\t127.0.0.1: 3000\t0.000\t    3\n";
  // read_for returns the output so far and not just what is new, so the same text can be compared
  // again after more time has passed.
  EXPECT_TRUE(wait_until([&] { return castwatch.read_for(20ms) == lines; }))
      << castwatch.read_for(0ms);
  // A further 300 ms without a datagram: the report on the missing 2 must not have come out by
  // itself.
  EXPECT_EQ(castwatch.read_for(300ms), lines);
  send_datagram({bytes({4, 0, 0, 0})}, default_group, default_port);
  // The report stands before the line of number 4, in the order they were written, though both
  // reach the reader at the same moment.
  lines +=
      "****************\nMessage not received: 2\n****************\n    3\t127.0.0.1: "
      "3000\t0.000\t    4\n";
  EXPECT_TRUE(wait_until([&] { return castwatch.read_for(20ms) == lines; }))
      << castwatch.read_for(0ms);
  castwatch.stop(default_port, 3);
}

TEST_F(in_namespace, text_lines_wait_in_the_buffer) {
  castwatch_process castwatch({.capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  send_datagram({"hello"}, default_group, default_port);
  // Into a pipe, text lines stay in the program's stdio buffer. That nothing has come after 300 ms
  // could also mean a lost datagram; the output compared after stop() rules that out.
  EXPECT_EQ(castwatch.read_for(300ms), "");
  outcome result = castwatch.stop(default_port, 1);
  EXPECT_EQ(result.output, "Receive msg 1 from 127.0.0.1:3000: hello\n");
  EXPECT_EQ(result.errors, ready_text() + receive_failed);
}

// ---- stopped by a signal ----

// The system call that the process is blocked in, -1 if it runs or is not in one.
long blocked_in(pid_t pid) {
  // The file begins with the number of the call, or with the word "running", which does not parse
  // as one.
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  // -1 has to be given outright when the reading fails, as the failed >> has set number to 0, and
  // 0 is itself a system call number (read on x86-64).
  return file >> number ? number : -1;
}

// Once no signal is pending, the program's handler has run (or the signal was ignored).
bool no_signal_pending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // SigPnd is the mask of the thread and ShdPnd that of the whole process; a signal sent by kill
    // is entered in the second. Both names are seven characters with the colon, which substr(7)
    // takes off before the hex mask is read.
    bool pending_set = line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0;
    if (pending_set && std::stoull(line.substr(7), nullptr, 16) != 0) return false;
  }
  // Also reached when the file cannot be opened because the process is gone, so a caller that
  // needs it alive has to check that separately.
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
  // The counter shows that the datagrams arrived, and being back in recvfrom that the last one was
  // dealt with. Neither is enough alone: the program also sits in recvfrom before the first one,
  // and the counter may rise before the line is written.
  ASSERT_TRUE(wait_until([&] {
    return udp_counter("InDatagrams") >= long(GetParam().datagrams.size()) &&
           blocked_in(castwatch.pid()) == SYS_recvfrom;
  }));
  kill(castwatch.pid(), GetParam().signal);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.output, GetParam().lines);
  // The program must be ended by the signal itself, not by exiting with a number, so that a shell
  // or a script can tell that it was interrupted.
  EXPECT_EQ(result.signal, GetParam().signal);
}

// Makes six cases, each of three signals in text and in numeric mode. The numeric ones end with a
// report on the missing 3, which waits in the buffer with no later line to flush it, so it is the
// handler that has to write it out.
std::vector<signal_case> signal_cases() {
  std::vector<signal_case> cases;
  // The first element names its type, std::pair; the braces after it are read as the same type.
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
  // The 80 lines come to 83102 bytes (9 of 1037 and 71 of 1039), against 65536 that the pipe
  // takes. No one may read castwatch's output meanwhile, as that would make room and the write
  // would go through.
  lines->clear();
  for (int i = 1; i <= 80; ++i) {
    std::string payload = std::to_string(i) + std::string(1000, 'x');
    send_datagram({payload}, default_group, default_port);
    *lines += "Receive msg " + std::to_string(i) + " from 127.0.0.1:3000: " + payload + "\n";
    // Waits until the first 40 have been taken in, as the kernel drops datagrams that no longer
    // fit into the socket's receive buffer, and a missing one would shift the numbers in the
    // expected lines.
    if (i == 40) {
      ASSERT_TRUE(wait_until([] { return udp_counter("InDatagrams") >= 40; }));
    }
  }
  // Blocked in write means that the pipe is full. The ASSERT leaves only this function, so callers
  // wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(wait_until([&] { return blocked_in(castwatch) == SYS_write; }));
}

// The one-letter state of a process ('Z' once it has ended, before it is reaped).
char process_state(pid_t pid) {
  // The line looks like "123 (castwatch) S 1 ...". The name in brackets may itself hold spaces and
  // brackets, so the last ")" is searched for, and the state stands two characters on. The answer
  // is '?' when there is nothing to read.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t end_of_name = text.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? '?'
                                                                            : text[end_of_name + 2];
}

// A signal that comes while a write waits for room in the pipe must not cost that write.
TEST_F(in_namespace, signal_during_a_blocked_write_loses_no_line) {
  // Text mode and no clock: its lines carry no time, so they can be foretold without replacing it.
  castwatch_process castwatch(launch{});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  std::string lines;
  ASSERT_NO_FATAL_FAILURE(fill_the_pipe(castwatch.pid(), &lines));
  kill(castwatch.pid(), SIGTERM);
  // The signal has to have been handled while the pipe is still full. Going straight to
  // wait_for_exit, which collects the output, might free the write before the signal arrived, and
  // the case would not be tested.
  ASSERT_TRUE(wait_until([&] { return no_signal_pending(castwatch.pid()); }));
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.signal, SIGTERM);
  // More than the pipe held when it was full, so the write that was waiting, or one after it, must
  // have been completed once the reader took the data.
  EXPECT_GT(result.output.size(), 65536u);  // the default capacity of a pipe
  // A prefix of the lines sent, cut after a whole line.
  auto same = std::mismatch(result.output.begin(), result.output.end(), lines.begin()).first;
  // The position of the first difference is compared with the length, so a failure prints two
  // numbers and not some 80000 bytes twice. Lines for datagrams that castwatch had not read when
  // the signal came may be missing at the end.
  EXPECT_EQ(std::size_t(same - result.output.begin()), result.output.size())
      << "bytes alike, of all written";
  // The lines are 1037 or 1039 bytes long, which does not fit the size of a buffer evenly; a write
  // cut off in the middle would nearly surely leave the output without a line feed at its end.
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
  // After the first signal the program is still waiting to finish its write. Without this check
  // the test could pass with a program that had already ended on the first one.
  EXPECT_EQ(blocked_in(castwatch.pid()), SYS_write);
  kill(castwatch.pid(), SIGTERM);
  // The state is looked at without reading the pipe. wait_for_exit would empty it, and the program
  // could then end because its write went through and not because of the second signal. 'Z' stays
  // visible until the process is reaped.
  EXPECT_TRUE(wait_until([&] { return process_state(castwatch.pid()) == 'Z'; }))
      << "still " << process_state(castwatch.pid()) << " in system call "
      << blocked_in(castwatch.pid());
  // The second signal, not the SIGINT that came first, is the one that ended it.
  EXPECT_EQ(castwatch.wait_for_exit().signal, SIGTERM);
}

// As nohup leaves it: a signal ignored at start stays ignored.
TEST_F(in_namespace, signal_ignored_at_start_stays_ignored) {
  // nohup sets SIGHUP to be ignored and then starts the program in its own place. An ignored
  // signal stays ignored across exec, so castwatch finds it so and must not install its handler
  // over it.
  castwatch_process castwatch({.wrapper = {"nohup"}, .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  kill(castwatch.pid(), SIGHUP);
  ASSERT_TRUE(wait_until([&] { return no_signal_pending(castwatch.pid()); }));
  // Sent after the signal, so its line in the output shows that the program was still receiving
  // and had not merely been slow to end.
  send_datagram({"still here"}, default_group, default_port);
  outcome result = castwatch.stop(default_port, 1);
  EXPECT_EQ(result.output, "Receive msg 1 from 127.0.0.1:3000: still here\n");
  EXPECT_EQ(result.errors, ready_text() + receive_failed);
  EXPECT_EQ(result.status, 1);
}

// ---- runs that end by themselves: the count, the deadline, the summary, the status ----

std::string summary(const std::string &counts) { return "castwatch: " + counts + "\n"; }

struct run_case {
  std::string name;
  strings args;
  std::vector<datagram> datagrams;
  // What follows the "Now receiving" line on standard error, compared whole. In text mode a
  // summary comes with -c but not with -w alone, where this is empty.
  std::string errors;  // the summary, in numeric mode
  // The cases give 0 for a run without fault, 2 when a number was lost, came twice or came out of
  // order, and 3 when the deadline passed before the count was reached or with nothing received.
  // Where 2 and 3 both apply, 2 wins.
  int status;
};

using run_ends = table<run_case>;

// No stop and no signal here: the program has to end by its own count or deadline, and
// wait_for_exit just waits for that.
TEST_P(run_ends, with_its_summary_and_status) {
  castwatch_process castwatch(
      {.args = GetParam().args, .environment = fake_clock("0"), .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  for (const datagram &d : GetParam().datagrams) send_datagram(d, default_group, default_port);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.errors, ready_text() + GetParam().errors);
  EXPECT_EQ(result.status, GetParam().status);
}

// -n -c with as many datagrams as are sent; of those expected, a number that came twice
// leaves one place that nothing filled.
run_case counted(const std::string &name, std::initializer_list<long long> numbers,
                 const std::string &counts, int status) {
  // For {1, 2, 2, 3} there are four datagrams and three distinct numbers, so "4 expected, 1 never
  // came". This is apart from the loss: {1, 2, 4} has one lost but "3 expected, 0 never came", as
  // three different numbers did come.
  std::size_t distinct = std::set<long long>(numbers).size();
  // The loss in the counts is a share of the span from first to last number: 7 distinct places
  // with one empty is 14.29 %, and 4294967290 to 3 across the wrap is ten places with three
  // filled, 70.00 %.
  return {name,
          {"-n", "-c", std::to_string(numbers.size())},
          numbered(numbers),
          summary(counts + "; " + std::to_string(numbers.size()) + " expected, " +
                  std::to_string(numbers.size() - distinct) + " never came"),
          status};
}

// The line reports still compare each number with the one before; the summary counts what
// never came, what came again and what came after a higher number.
INSTANTIATE_TEST_SUITE_P(
    count, run_ends,
    ::testing::Values(
        counted("whole_stream", {1, 2, 3, 4, 5},
                "5 received, 0 lost (0.00 %), 0 duplicated, 0 out of order, numbers 1 to 5", 0),
        counted("one_left_out", {1, 2, 4},
                "3 received, 1 lost (25.00 %), 0 duplicated, 0 out of order, numbers 1 to 4", 2),
        counted("one_sent_twice", {1, 2, 2, 3},
                "4 received, 0 lost (0.00 %), 1 duplicated, 0 out of order, numbers 1 to 3", 2),
        counted("two_swapped", {1, 3, 2, 4},
                "4 received, 0 lost (0.00 %), 0 duplicated, 1 out of order, numbers 1 to 4", 2),
        counted("one_left_out_one_twice_two_swapped", {1, 2, 4, 4, 6, 5, 7},
                "7 received, 1 lost (14.29 %), 1 duplicated, 1 out of order, numbers 1 to 7", 2),
        counted("late_copy_is_a_duplicate", {1, 2, 3, 1},
                "4 received, 0 lost (0.00 %), 1 duplicated, 0 out of order, numbers 1 to 3", 2),
        counted("late_number_inside_a_lost_run", {1, 5, 3},
                "3 received, 2 lost (40.00 %), 0 duplicated, 1 out of order, numbers 1 to 5", 2),
        counted("below_the_first", {5, 3, 4},
                "3 received, 0 lost (0.00 %), 0 duplicated, 2 out of order, numbers 3 to 5", 2),
        counted("counted_from_the_first_received", {7, 8, 9},
                "3 received, 0 lost (0.00 %), 0 duplicated, 0 out of order, numbers 7 to 9", 0),
        counted("wraps_past_the_top", {4294967294, 4294967295, 0, 1},
                "4 received, 0 lost (0.00 %), 0 duplicated, 0 out of order, numbers 4294967294 "
                "to 1",
                0),
        counted("lost_across_the_wrap", {4294967290, 4294967295, 3},
                "3 received, 7 lost (70.00 %), 0 duplicated, 0 out of order, numbers 4294967290 "
                "to 3",
                2),
        counted("back_across_the_wrap", {4294967295, 1, 0, 2},
                "4 received, 0 lost (0.00 %), 0 duplicated, 1 out of order, numbers 4294967295 "
                "to 2",
                2),
        run_case{"text_mode_with_a_count",
                 {"-c", "2"},
                 {{"a"}, {"b"}},
                 summary("2 received; 2 expected, 0 never came"),
                 0}),
    case_name<run_case>);

// The deadline runs in real time although the clock is replaced, so the datagrams have to arrive
// within it. In "loss_counts_before_the_count" 1 and 3 span three numbers, one lost is 33.33 %,
// and of the five expected three never came: the status is 2 for the loss, not 3 for the deadline.
INSTANTIATE_TEST_SUITE_P(
    deadline, run_ends,
    ::testing::Values(
        run_case{"before_the_count",
                 {"-n", "-c", "3", "-w", "1"},
                 numbered({1, 2}),
                 summary("2 received, 0 lost (0.00 %), 0 duplicated, 0 out of order, numbers "
                         "1 to 2; 3 expected, 1 never came"),
                 3},
        run_case{"with_nothing_before_the_count",
                 {"-n", "-c", "1000", "-w", "0.5"},
                 {},
                 summary("0 received, no numbers; 1000 expected, 1000 never came"),
                 3},
        run_case{
            "with_nothing_sent", {"-n", "-w", "0.3"}, {}, summary("0 received, no numbers"), 3},
        run_case{"ends_a_whole_stream",
                 {"-n", "-w", "1"},
                 numbered({1, 2}),
                 summary("2 received, 0 lost (0.00 %), 0 duplicated, 0 out of order, numbers "
                         "1 to 2"),
                 0},
        run_case{"loss_counts_before_the_count",
                 {"-n", "-c", "5", "-w", "1"},
                 numbered({1, 3}),
                 summary("2 received, 1 lost (33.33 %), 0 duplicated, 0 out of order, numbers "
                         "1 to 3; 5 expected, 3 never came"),
                 2},
        run_case{"text_before_the_count",
                 {"-c", "3", "-w", "1"},
                 {{"a"}},
                 summary("1 received; 3 expected, 2 never came"),
                 3},
        run_case{"text_with_nothing_sent", {"-w", "0.3"}, {}, "", 3},
        run_case{"text_after_a_datagram", {"-w", "1"}, {{"a"}}, "", 0}),
    case_name<run_case>);

TEST_F(in_namespace, count_leaves_later_datagrams_unread) {
  // The count is reached with "two". "three" may be sent when the program has already gone, which
  // the sender does not notice, as multicast reports no missing receiver.
  castwatch_process castwatch({.args = {"-c", "2"}});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  for (const char *text : {"one", "two", "three"})
    send_datagram({text}, default_group, default_port);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.output,
            "Receive msg 1 from 127.0.0.1:3000: one\n"
            "Receive msg 2 from 127.0.0.1:3000: two\n");
  EXPECT_EQ(result.status, 0);
}

TEST_F(in_namespace, deadline_waits_its_time) {
  // Taken before the program starts, so the measured time covers the start as well and cannot fall
  // short of a deadline that was kept. There is no upper limit, which a busy machine could exceed.
  auto started = std::chrono::steady_clock::now();
  castwatch_process castwatch({.args = {"-w", "1.5"}});
  outcome result = castwatch.wait_for_exit();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.status, 3);
}

struct signal_summary_case {
  std::string name;
  strings args;
  // Put before the line feed of the summary. Empty where there is no -c, as nothing was then
  // expected.
  std::string expected;  // what the count adds to the summary
};

using stopped_in_numeric_mode = table<signal_summary_case>;

// A stop signal is no end of a test run: with -c or -w too the program ends by the signal.
TEST_P(stopped_in_numeric_mode, prints_the_summary_then_ends_by_the_signal) {
  castwatch_process castwatch(
      {.args = GetParam().args, .environment = fake_clock("0"), .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  for (const datagram &d : numbered({1, 2, 4})) send_datagram(d, default_group, default_port);
  // Waits for the third datagram to be dealt with, as otherwise the signal could come before it
  // was counted and the summary would say less than "3 received".
  ASSERT_TRUE(wait_until([&] {
    return udp_counter("InDatagrams") >= 3 && blocked_in(castwatch.pid()) == SYS_recvfrom;
  }));
  kill(castwatch.pid(), SIGINT);
  outcome result = castwatch.wait_for_exit();
  // The numbers 1, 2 and 4 span four places with one empty, 25.00 %. With -c 10 the seven that had
  // not come by the signal are named too.
  EXPECT_EQ(result.errors, ready_text() + summary("3 received, 1 lost (25.00 %), 0 duplicated, "
                                                  "0 out of order, numbers 1 to 4" +
                                                  GetParam().expected));
  EXPECT_EQ(result.signal, SIGINT);
}

INSTANTIATE_TEST_SUITE_P(castwatch, stopped_in_numeric_mode,
                         ::testing::Values(signal_summary_case{"without_an_end", {"-n"}, ""},
                                           signal_summary_case{"before_count_and_deadline",
                                                               {"-n", "-c", "10", "-w", "60"},
                                                               "; 10 expected, 7 never came"}),
                         case_name<signal_summary_case>);

// ---- IPv6 and source-specific groups ----

// Besides the shared pair: a second sender's address on v6a, and an IPv4 address on
// castwatch's interface v6b to name it by.
class ipv6_senders : public ipv6_link {
 protected:
  void SetUp() override {
    ipv6_link::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the
    // commands below would run on devices that do not exist.
    if (IsSkipped()) return;
    // nodad leaves out the duplicate address detection. During it the address is tentative and
    // cannot be bound yet, so a sender that started at once could fail.
    sandbox::must("ip addr add 2001:db8::2/64 dev v6a nodad");
    sandbox::must("ip addr add 10.0.0.6/32 dev v6b");
  }
};

const std::string ipv6_group = "ff15::1";

// The payload leaves from v6a while castwatch joins on v6b, the other end of the pair, so the
// datagrams cross a link and do not merely loop back on one device.
datagram from_ipv6(const std::string &payload, const std::string &source = "2001:db8::1",
                   int port = 3000) {
  return {payload, source, port, "v6a"};
}

struct ipv6_case {
  std::string name;
  strings args;  // besides the group and the count
  datagram sent;
  std::string line;
};

class ipv6_session : public ipv6_senders, public ::testing::WithParamInterface<ipv6_case> {};

// The brackets keep the colons of the address apart from the one before the port, in text and in
// numeric mode.
TEST_P(ipv6_session, names_the_sender_in_brackets) {
  // The count of 1 ends the run by itself after the one datagram, with status 0 and no failed
  // receive.
  strings args = {"-g", ipv6_group, "-c", "1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  castwatch_process castwatch(
      {.args = args, .environment = fake_clock("0"), .capture_errors = true});
  // joined6 and not joined, since IPv6 memberships are listed separately. The helper receive is
  // not used for these cases because it looks for the group on lo.
  ASSERT_TRUE(wait_until([] { return joined6("v6b", ipv6_group); })) << castwatch.read_for(0ms);
  send_datagram(GetParam().sent, ipv6_group, default_port);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.output, GetParam().line);
  EXPECT_EQ(result.status, 0) << result.errors;
}

// The interface by its name, by an IPv6 address or by an IPv4 address that it holds.
INSTANTIATE_TEST_SUITE_P(
    castwatch, ipv6_session,
    ::testing::Values(ipv6_case{"text_on_a_named_interface",
                                {"-i", "v6b"},
                                from_ipv6("hello"),
                                "Receive msg 1 from [2001:db8::1]:3000: hello\n"},
                      ipv6_case{"numeric_on_an_interface_by_ipv6_address",
                                {"-n", "-i", "2001:db8::b"},
                                from_ipv6(bytes({1, 0, 0, 0}), "2001:db8::2", 7),
                                "    1\t[2001:db8::2]:    7\t0.000\t    1\n"},
                      ipv6_case{"text_on_an_interface_by_ipv4_address",
                                {"-i", "10.0.0.6"},
                                from_ipv6("hi"),
                                "Receive msg 1 from [2001:db8::1]:3000: hi\n"}),
    case_name<ipv6_case>);

// An IPv6 socket on the port would also take IPv4 datagrams to it, from mapped addresses.
TEST_F(ipv6_senders, ipv6_group_takes_no_ipv4_datagram) {
  castwatch_process castwatch({.args = {"-g", ipv6_group, "-i", "v6b", "-c", "1"}});
  ASSERT_TRUE(wait_until([] { return joined6("v6b", ipv6_group); })) << castwatch.read_for(0ms);
  // Goes by unicast to castwatch's own port and is sent first. As the count is 1, it would take
  // the only place if the socket accepted IPv4, and the IPv6 datagram would be missing from the
  // output.
  send_datagram({"ipv4", "10.0.0.5"}, "10.0.0.6", default_port);
  send_datagram(from_ipv6("ipv6"), ipv6_group, default_port);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.output, "Receive msg 1 from [2001:db8::1]:3000: ipv6\n");
}

bool joined_anywhere(const std::string &device, const std::string &group) {
  // A colon is found in IPv6 text and not in dotted IPv4 text, so it picks which of the two lists
  // is read.
  return group.find(':') == std::string::npos ? joined(device, group) : joined6(device, group);
}

struct source_case {
  std::string name;
  strings args;
  std::string group;
  std::string device;  // where castwatch joins
  // Sent in this order, other first. Their payloads differ, so that the line shows which of them
  // was printed.
  datagram other, chosen;
  std::string lines;
};

class source_specific : public ipv6_senders, public ::testing::WithParamInterface<source_case> {};

// The other sender goes first: a join of any source would print its datagram first.
TEST_P(source_specific, hears_the_chosen_sender_only) {
  // The count in the arguments ends the run: 1 where one sender is chosen, and 2 where both are to
  // be heard.
  castwatch_process castwatch({.args = GetParam().args});
  ASSERT_TRUE(wait_until([] { return joined_anywhere(GetParam().device, GetParam().group); }))
      << castwatch.read_for(0ms);
  send_datagram(GetParam().other, GetParam().group, default_port);
  send_datagram(GetParam().chosen, GetParam().group, default_port);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.output, GetParam().lines);
  EXPECT_EQ(result.status, 0);
}

// Both use the default port 3000 and leave through lo, so the address is the only thing by which
// the kernel can tell them apart.
const datagram from_lo{"elsewhere", "127.0.0.1"}, from_source{"source", "10.0.0.5"};
const std::string heard_source = "Receive msg 1 from 10.0.0.5:3000: source\n";

// The two cases without -s are the counterpart of the others: the same two datagrams are sent and
// both are heard. This shows that "elsewhere" does reach castwatch's interface and that its
// absence in the other cases is due to the chosen source.
INSTANTIATE_TEST_SUITE_P(
    castwatch, source_specific,
    ::testing::Values(source_case{"ipv4_interface_chosen_by_the_system",
                                  {"-g", "232.1.1.1", "-s", "10.0.0.5", "-c", "1"},
                                  "232.1.1.1",
                                  "lo",
                                  from_lo,
                                  from_source,
                                  heard_source},
                      source_case{
                          "ipv4_interface_by_address",
                          {"-g", "232.1.1.1", "-s", "10.0.0.5", "-i", "10.0.0.5", "-c", "1"},
                          "232.1.1.1",
                          "lo",
                          from_lo,
                          from_source,
                          heard_source},
                      source_case{"ipv4_interface_by_name",
                                  {"-g", "232.1.1.1", "-s", "10.0.0.5", "-i", "lo", "-c", "1"},
                                  "232.1.1.1",
                                  "lo",
                                  from_lo,
                                  from_source,
                                  heard_source},
                      source_case{"ipv4_any_source_hears_both",
                                  {"-g", "232.1.1.1", "-c", "2"},
                                  "232.1.1.1",
                                  "lo",
                                  from_lo,
                                  from_source,
                                  "Receive msg 1 from 127.0.0.1:3000: elsewhere\n"
                                  "Receive msg 2 from 10.0.0.5:3000: source\n"},
                      source_case{"ipv6",
                                  {"-g", "ff35::1", "-s", "2001:db8::2", "-i", "v6b", "-c", "1"},
                                  "ff35::1",
                                  "v6b",
                                  from_ipv6("elsewhere", "2001:db8::1"),
                                  from_ipv6("source", "2001:db8::2"),
                                  "Receive msg 1 from [2001:db8::2]:3000: source\n"},
                      source_case{"ipv6_any_source_hears_both",
                                  {"-g", "ff35::1", "-i", "v6b", "-c", "2"},
                                  "ff35::1",
                                  "v6b",
                                  from_ipv6("elsewhere", "2001:db8::1"),
                                  from_ipv6("source", "2001:db8::2"),
                                  "Receive msg 1 from [2001:db8::1]:3000: elsewhere\n"
                                  "Receive msg 2 from [2001:db8::2]:3000: source\n"}),
    case_name<source_case>);

// ---- JSON lines ----

// The fake clock's base, 1700000000 s after 1970, as UTC.
const std::string base_time = "2023-11-14T22:13:2";

json_object datagram_object(const std::string &time, int counter, int sequence) {
  // The time completes base_time, which stops after the tens of the seconds: "0.250000Z" gives
  // 2023-11-14T22:13:20.250000Z. Numbers are written as text here because the parsed objects hold
  // their values so.
  return {{"event", "datagram"},
          {"time", base_time + time},
          {"sender", "10.0.0.5"},
          {"port", "3000"},
          {"group", "224.1.1.1"},
          {"interface", "lo"},
          {"counter", std::to_string(counter)},
          {"sequence", std::to_string(sequence)},
          {"length", "4"}};
}

// Every datagram, every report and the summary, each an object on a line of its own, which
// jq reads line by line as well.
TEST_F(in_namespace, json_lines_tell_every_datagram_report_and_the_summary) {
  // One clock time for each of the five datagrams, a quarter of a second apart, so that a time put
  // on the wrong object would show.
  castwatch_process castwatch({.args = {"--json", "-n", "-c", "5"},
                               .environment = fake_clock("0,250000,500000,750000,1000000"),
                               .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  for (datagram d : numbered({1, 2, 4, 4, 3})) {
    // The loop variable is a copy, so its source can be changed before it is sent. The address
    // differs from the default sender to show that the field is filled from the datagram.
    d.source = "10.0.0.5";
    send_datagram(d, default_group, default_port);
  }
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.status, 2) << result.errors;
  // A report follows the datagram that caused it: 4 after 2 reports 3 as lost, the second 4 is a
  // duplicate, and 3 after 4 is out of order. In the summary the late 3 has filled its place, so
  // nothing is lost, yet of five expected one never came, as four distinct numbers did.
  std::vector<json_object> expected = {
      datagram_object("0.000000Z", 1, 1),
      datagram_object("0.250000Z", 2, 2),
      datagram_object("0.500000Z", 3, 4),
      {{"event", "lost"}, {"group", "224.1.1.1"}, {"first", "3"}, {"last", "3"}},
      datagram_object("0.750000Z", 4, 4),
      {{"event", "duplicate"}, {"group", "224.1.1.1"}, {"sequence", "4"}},
      datagram_object("1.000000Z", 5, 3),
      {{"event", "out_of_order"}, {"group", "224.1.1.1"}, {"sequence", "3"}, {"previous", "4"}},
      {{"event", "summary"},
       {"group", "224.1.1.1"},
       {"received", "5"},
       {"lost", "0"},
       {"duplicated", "1"},
       {"out_of_order", "1"},
       {"first", "1"},
       {"last", "4"},
       {"expected", "5"},
       {"never_came", "1"}},
  };
  EXPECT_EQ(parse_json_lines(result.output), expected) << result.output;
  // In the jq filter, // falls back to .first where an object has no .sequence, which is so for
  // the loss and the summary. Fields an object lacks come out as null.
  EXPECT_EQ(through_jq(result.output, "-c '[.event, .counter, .sequence // .first, .last]'"),
            "[\"datagram\",1,1,null]\n[\"datagram\",2,2,null]\n[\"datagram\",3,4,null]\n"
            "[\"lost\",null,3,3]\n[\"datagram\",4,4,null]\n[\"duplicate\",null,4,null]\n"
            "[\"datagram\",5,3,null]\n[\"out_of_order\",null,3,null]\n[\"summary\",null,1,4]\n");
  // The summary in words still goes to standard error.
  EXPECT_NE(result.errors.find("castwatch: 5 received, 0 lost (0.00 %), 1 duplicated, 1 out of "
                               "order, numbers 1 to 4; 5 expected, 1 never came\n"),
            std::string::npos)
      << result.errors;
}

struct json_text_case {
  std::string name;
  std::string payload;
  // The same as the payload for valid text without a zero byte, else with the replacement
  // characters in it or cut at the zero.
  std::string decoded;  // what a JSON reader makes of the text
};

using json_text = table<json_text_case>;

// What a datagram carries is no JSON: each of its bytes must come out as a reader decodes it,
// and nothing in it may end the string or the object early.
TEST_P(json_text, payload_is_one_string_that_jq_decodes) {
  outcome result = receive({.args = {"--json", "-c", "1"}}, {{GetParam().payload}});
  std::vector<json_object> objects = parse_json_lines(result.output);
  ASSERT_EQ(objects.size(), 2u) << result.output;
  EXPECT_EQ(objects[0]["text"], GetParam().decoded);
  // The length counts the bytes of the datagram, not of the text: for the payload "ab", zero, "cd"
  // it is 5 while the text is "ab".
  EXPECT_EQ(objects[0]["length"], std::to_string(GetParam().payload.size()));
  EXPECT_EQ(objects[1], (json_object{{"event", "summary"},
                                     {"group", "224.1.1.1"},
                                     {"received", "1"},
                                     {"expected", "1"},
                                     {"never_came", "0"}}));
  // Just the first line goes to jq. The summary has no .text, and with -j its null would be
  // appended to the decoded payload without a line break.
  EXPECT_EQ(through_jq(result.output.substr(0, result.output.find('\n') + 1), "-j .text"),
            GetParam().decoded);
}

// The invalid case shows that the replacement is made byte by byte: ff, e2 and 82 give three times
// U+FFFD, which is ef bf bd in UTF-8, and not one for the cut character. The forged field has to
// stay inside the string, its quotes escaped.
INSTANTIATE_TEST_SUITE_P(
    castwatch, json_text,
    ::testing::Values(json_text_case{"plain", "hello", "hello"},
                      json_text_case{"quote_and_backslash", "say \"hi\" \\n", "say \"hi\" \\n"},
                      json_text_case{"forged_field", "\",\"event\":\"summary",
                                     "\",\"event\":\"summary"},
                      json_text_case{"controls", "a\x01\n\r\t\x1b\x7f", "a\x01\n\r\t\x1b\x7f"},
                      json_text_case{"utf8_passes", "caf\xc3\xa9 \xe2\x80\xae \xf0\x9f\x98\x80",
                                     "caf\xc3\xa9 \xe2\x80\xae \xf0\x9f\x98\x80"},
                      json_text_case{"invalid_utf8_is_the_replacement_character", "a\xff\xe2\x82z",
                                     "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
                      json_text_case{"ends_at_zero", std::string("ab\0cd", 5), "ab"}),
    case_name<json_text_case>);

// On a terminal the objects escape what text mode escapes there, as \u escapes that a JSON
// reader decodes to the same characters.
TEST_F(in_namespace, json_on_a_terminal_escapes_what_would_drive_it) {
  outcome result = receive({.args = {"--json"}, .terminal = true},
                           {{"a\xe2\x80\xae"
                             "b\x1b]0;x\x07\xf3\xa0\x80\x81\xff\xc3\xa9"}});
  // Searched for and not compared whole, as the terminal also gets what is written to standard
  // error.
  EXPECT_NE(result.output.find("\"text\":\"a\\u202eb\\u001b]0;x\\u0007\\udb40\\udc01\\ufffd"
                               "\xc3\xa9\"}\n"),
            std::string::npos)
      << result.output;
}

// ---- timing ----

// A datagram as castfeed -n sends it: the number, then the send time in nanoseconds since
// 1970, here as an offset from the fake clock's base.
datagram stamped(std::uint32_t number, long long sent_us) {
  // The four bytes of the number come first and the eight of the time behind them, twelve in all,
  // which is what --echo sends back.
  std::string payload = numbered({number})[0].payload;
  // Microseconds are added to the base and then turned into nanoseconds. The result, about 1.7
  // times 10 to the 18th, needs the 64 bits it is held in.
  auto ns = static_cast<unsigned long long>(1700000000LL * 1000000 + sent_us) * 1000;
  // Lowest byte first, as with the number; the conversion to char keeps the low eight bits of each
  // shift.
  for (int k = 0; k < 8; ++k) payload += char(ns >> (8 * k));
  return {payload, "10.0.0.5"};
}

// Sent every 10 ms, the third late by 2 ms and the fifth lost: the transit times are 1, 1, 3
// and 1 ms, so the jitter (RFC 3550) is 2000/16 + (2000 - 125)/16 us, and the delays sorted
// are 1, 1, 1 and 3 ms. The sender 10.0.0.5 is an address of this host: one clock.
TEST_F(in_namespace, jitter_and_delay_of_a_paced_stream) {
  // The clock gives the arrivals: 1000, 11000, 23000 and 41000 microseconds, against send times of
  // 0, 10000, 20000 and 40000. The differences are the delays that the summary is to show.
  castwatch_process castwatch({.args = {"-n", "-c", "4", "--json"},
                               .environment = fake_clock("1000,11000,23000,41000"),
                               .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  for (const datagram &d : {stamped(1, 0), stamped(2, 10000), stamped(3, 20000), stamped(5, 40000)})
    send_datagram(d, default_group, default_port);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.status, 2);
  // The jitter goes from 0 to 125 and then to 242.1875 microseconds, printed as 0.242 ms. With
  // four delays of 1, 1, 1 and 3 ms, the 99th percentile is the highest one. The lost 4 is one of
  // five numbers, 20.00 %, while four datagrams were expected and came.
  EXPECT_NE(result.errors.find("castwatch: 4 received, 1 lost (20.00 %), 0 duplicated, 0 out of "
                               "order, numbers 1 to 5; 4 expected, 0 never came\n"
                               "castwatch: jitter 0.242 ms, delay min 1.000 ms, median 1.000 "
                               "ms, 99th percentile 3.000 ms, max 3.000 ms\n"),
            std::string::npos)
      << result.errors;
  std::vector<json_object> objects = parse_json_lines(result.output);
  ASSERT_FALSE(objects.empty());
  // The summary is the last line written, after the objects for the datagrams and the report on
  // the lost number.
  json_object summary = objects.back();
  EXPECT_EQ(summary["jitter_ms"], "0.242");
  EXPECT_EQ(summary["delay_min_ms"], "1.000");
  EXPECT_EQ(summary["delay_median_ms"], "1.000");
  EXPECT_EQ(summary["delay_p99_ms"], "3.000");
  EXPECT_EQ(summary["delay_max_ms"], "3.000");
}

// An older castfeed, or one cut to four bytes, sends no time: nothing is said about timing.
TEST_F(in_namespace, no_timing_without_send_times) {
  castwatch_process castwatch(
      {.args = {"-n", "-c", "2"}, .environment = fake_clock("0"), .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  for (const datagram &d : numbered({1, 2})) send_datagram(d, default_group, default_port);
  outcome result = castwatch.wait_for_exit();
  // The errors are compared whole, so a line about jitter or delay after the summary would fail
  // the test.
  EXPECT_EQ(result.errors, ready_text() +
                               "castwatch: 2 received, 0 lost (0.00 %), 0 duplicated, 0 out of "
                               "order, numbers 1 to 2; 2 expected, 0 never came\n");
}

// ---- answers for castfeed --ping ----

// What comes back to a sender's own socket within the limit, one datagram a string.
strings answers_to(int fd, std::chrono::milliseconds limit) {
  // Collects until nothing has come for the length of the limit. The wait starts anew after each
  // answer, so the call takes at least the limit and longer when answers keep coming.
  strings answers;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, int(limit.count())) > 0) {
    // Larger than the largest UDP payload, so an answer that was too long would be seen in full
    // and not cut to fit.
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) break;
    // The length is passed on because the answers contain zero bytes.
    answers.emplace_back(buffer, std::size_t(n));
  }
  return answers;
}

// The number and the send time go back, never more than those twelve bytes, and a datagram
// without a send time gets no answer.
TEST_F(in_namespace, echo_answers_the_number_and_time_only) {
  castwatch_process castwatch({.args = {"--echo", "-c", "3"}, .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  // Not bound, so the system gives it a port at the first send, and the same socket is used for
  // the whole exchange. send_datagram would close its socket at once, and the answers would have
  // nowhere to go.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
  socket_address to(default_group, default_port);
  // plain is exactly twelve bytes, four for the number and eight for the time; padded is the same
  // form with 1000 bytes behind it.
  const std::string plain = stamped(1, 0).payload,
                    padded = stamped(2, 5).payload + std::string(1000, 'x');
  for (const std::string &payload : {plain, numbered({7})[0].payload, padded})
    ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, to.get(), to.length),
              ssize_t(payload.size()));
  // Three were sent and two come back: the one with the number 7 has no send time, and of padded
  // the first twelve bytes are returned. The order is that of sending.
  EXPECT_EQ(answers_to(fd, 300ms), (strings{plain, padded.substr(0, 12)}));
  close(fd);
  outcome result = castwatch.wait_for_exit();
  // Numeric mode besides: each datagram has its line, and 7 came out of its place.
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 3 + 2 * 3)
      << result.output;
  EXPECT_EQ(result.status, 2);
}

// ---- several groups ----

// Each group is counted on its own: the second misses a number, and the one status says so.
// Each line and report names its group.
TEST_F(in_namespace, two_groups_one_broken) {
  castwatch_process castwatch({.args = {"-n", "-c", "3", "-g", "239.1.1.1", "-g", "239.2.2.2"},
                               .environment = fake_clock("0"),
                               .capture_errors = true});
  // Both memberships have to be there before the first datagram, as they are added one after the
  // other.
  ASSERT_TRUE(wait_until([] { return joined("lo", "239.1.1.1") && joined("lo", "239.2.2.2"); }));
  for (const datagram &d : numbered({1, 2, 3})) send_datagram(d, "239.1.1.1", default_port);
  for (const datagram &d : numbered({1, 3, 4})) send_datagram(d, "239.2.2.2", default_port);
  outcome result = castwatch.wait_for_exit();
  // The counter in the first column runs on through both groups, 1 to 6, while the numbers are
  // compared within each group: the 1 of the second group after the 3 of the first is no gap.
  EXPECT_EQ(result.output,
            "    1\t127.0.0.1: 3000\t0.000\t    1\t239.1.1.1\n"
            "    2\t127.0.0.1: 3000\t0.000\t    2\t239.1.1.1\n"
            "    3\t127.0.0.1: 3000\t0.000\t    3\t239.1.1.1\n"
            "    4\t127.0.0.1: 3000\t0.000\t    1\t239.2.2.2\n"
            "    5\t127.0.0.1: 3000\t0.000\t    3\t239.2.2.2\n"
            "****************\nMessage not received: 2 in 239.2.2.2\n****************\n"
            "    6\t127.0.0.1: 3000\t0.000\t    4\t239.2.2.2\n");
  EXPECT_EQ(result.status, 2);
  // The summaries follow the order of the -g options, and the faultless group keeps its own counts
  // though the shared status is 2.
  EXPECT_EQ(result.errors,
            ready_text("239.1.1.1") + ready_text("239.2.2.2") +
                "castwatch: 239.1.1.1: 3 received, 0 lost (0.00 %), 0 duplicated, 0 out of "
                "order, numbers 1 to 3; 3 expected, 0 never came\n"
                "castwatch: 239.2.2.2: 3 received, 1 lost (25.00 %), 0 duplicated, 0 out of "
                "order, numbers 1 to 4; 3 expected, 0 never came\n");
}

// A datagram to a group that another program on the host joined is none of ours.
TEST_F(in_namespace, two_groups_count_nothing_of_a_third) {
  // Has to exist before the datagrams are sent. By default Linux hands a multicast datagram to a
  // socket bound to its port on any address once some program on the host has joined the group.
  // Without this member the datagram would be dropped earlier and the test would show nothing.
  member_of_group other("239.3.3.3");
  castwatch_process castwatch({.args = {"-c", "1", "-g", "239.1.1.1", "-g", "239.2.2.2", "--json"},
                               .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", "239.1.1.1") && joined("lo", "239.2.2.2"); }));
  // Sent first and to the same port, so that it would be the first object in the output if
  // castwatch took it.
  send_datagram({"third"}, "239.3.3.3", default_port);
  send_datagram({"one"}, "239.1.1.1", default_port);
  send_datagram({"two"}, "239.2.2.2", default_port);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(through_jq(result.output, "-c '[.event, .group, .text, .received]'"),
            "[\"datagram\",\"239.1.1.1\",\"one\",null]\n"
            "[\"datagram\",\"239.2.2.2\",\"two\",null]\n"
            "[\"summary\",\"239.1.1.1\",null,1]\n[\"summary\",\"239.2.2.2\",null,1]\n");
}

// IPv4 and IPv6 at once, each on its own socket; the IPv6 group reaches v6b by a route.
TEST_F(ipv6_link, ipv4_and_ipv6_groups_at_once) {
  // Lets the system choose v6b for an IPv6 join without -i, which fails in the namespace
  // otherwise. The sender is not affected, as it names its own device.
  sandbox::must("ip -6 route add ff15::/16 dev v6b table local");
  castwatch_process castwatch(
      {.args = {"-c", "1", "-g", "ff15::1", "-g", "224.1.1.1"}, .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group) && joined6("v6b", "ff15::1"); }))
      << castwatch.read_for(0ms);
  send_datagram({"ipv6", "2001:db8::1", 3000, "v6a"}, "ff15::1", default_port);
  send_datagram({"ipv4", "10.0.0.5"}, default_group, default_port);
  outcome result = castwatch.wait_for_exit();
  EXPECT_EQ(result.status, 0) << result.errors;
  // The two sockets are read in no set order.
  const std::string ipv6_line = "from [2001:db8::1]:3000 to ff15::1: ipv6\n",
                    ipv4_line = "from 10.0.0.5:3000 to 224.1.1.1: ipv4\n";
  // With more than one group the text lines also say to which group the datagram came. The message
  // number goes by arrival over both sockets, so either line may be number 1.
  EXPECT_TRUE(result.output == "Receive msg 1 " + ipv6_line + "Receive msg 2 " + ipv4_line ||
              result.output == "Receive msg 1 " + ipv4_line + "Receive msg 2 " + ipv6_line)
      << result.output;
  // The summaries keep the order of the options, the IPv6 group first, whichever datagram was read
  // first.
  EXPECT_NE(result.errors.find("castwatch: ff15::1: 1 received; 1 expected, 0 never came\n"
                               "castwatch: 224.1.1.1: 1 received; 1 expected, 0 never came\n"),
            std::string::npos)
      << result.errors;
}

// ---- a terminal on standard output ----

struct terminal_case {
  std::string name;
  std::string payload;
  // The payload's part of the line as the terminal is to get it, with escapes written out as the
  // four characters \x1b and the like.
  std::string shown;
};

using on_terminal = table<terminal_case>;

TEST_P(on_terminal, payload_cannot_drive_the_terminal) {
  // Without a captured standard error, the "Now receiving" line and the failed receive are part of
  // the same output, before and after the datagram's line.
  outcome result = receive({.terminal = true}, {{GetParam().payload}});
  EXPECT_EQ(result.output, ready_text() + "Receive msg 1 from 127.0.0.1:3000: " + GetParam().shown +
                               "\n" + receive_failed);
}

// Each byte of a refused character is escaped by itself as \x and two hex digits, also when the
// character is valid UTF-8 such as U+202E. A lone byte from 80 to 9f is escaped, but the same byte
// inside a valid character passes. The overlong c1 9b would decode to "[", and f4 90 80 80 to
// 110000 hex, just above the highest character.
INSTANTIATE_TEST_SUITE_P(
    castwatch, on_terminal,
    ::testing::Values(
        terminal_case{"plain_text", "hello world", "hello world"},
        terminal_case{"tab_passes_line_feed_is_escaped", "a\tb\nc", "a\tb\\x0ac"},
        terminal_case{"forged_line_stays_on_its_own", "fake\nReceive msg 99 from 6.6.6.6:1: forged",
                      "fake\\x0aReceive msg 99 from 6.6.6.6:1: forged"},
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
        // Bytes that UTF-8 cannot hold are each escaped.
        terminal_case{"cut_character", "\xe2\x82", "\\xe2\\x82"},
        terminal_case{"cut_character_then_text", "\xf0\x9f\x98z", "\\xf0\\x9f\\x98z"},
        terminal_case{"overlong_form_is_no_character", "\xc1\x9b", "\\xc1\\x9b"},
        terminal_case{"surrogate_is_no_character", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        terminal_case{"beyond_u10ffff_is_no_character", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        terminal_case{"lone_continuation_and_never_valid_bytes", "a\xbf\xfe\xff",
                      "a\\xbf\\xfe\\xff"},
        // U+202A and U+202E, U+2066 and U+2069: the ends of the two ranges of bidirectional
        // embeddings, overrides and isolates.
        terminal_case{"bidirectional_embedding_and_override",
                      "a\xe2\x80\xaa"
                      "b\xe2\x80\xae"
                      "c",
                      "a\\xe2\\x80\\xaab\\xe2\\x80\\xaec"},
        terminal_case{"bidirectional_isolates",
                      "a\xe2\x81\xa6"
                      "b\xe2\x81\xa9"
                      "c",
                      "a\\xe2\\x81\\xa6b\\xe2\\x81\\xa9c"},
        terminal_case{"bidirectional_marks", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
                      "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
        terminal_case{"line_and_paragraph_separators",
                      "a\xe2\x80\xa8"
                      "b\xe2\x80\xa9",
                      "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
        // The format characters (Cf), at the ends of their ranges.
        terminal_case{"soft_hyphen", "\xc2\xad", "\\xc2\\xad"},
        terminal_case{"arabic_number_signs", "\xd8\x80\xd8\x85", "\\xd8\\x80\\xd8\\x85"},
        terminal_case{"zero_width_space_to_left_to_right_mark", "\xe2\x80\x8b\xe2\x80\x8d",
                      "\\xe2\\x80\\x8b\\xe2\\x80\\x8d"},
        terminal_case{"word_joiner_to_invisible_plus", "\xe2\x81\xa0\xe2\x81\xa4",
                      "\\xe2\\x81\\xa0\\xe2\\x81\\xa4"},
        terminal_case{"deprecated_format_characters", "\xe2\x81\xaa\xe2\x81\xaf",
                      "\\xe2\\x81\\xaa\\xe2\\x81\\xaf"},
        terminal_case{"byte_order_mark", "\xef\xbb\xbf", "\\xef\\xbb\\xbf"},
        terminal_case{"interlinear_annotation", "\xef\xbf\xb9\xef\xbf\xbb",
                      "\\xef\\xbf\\xb9\\xef\\xbf\\xbb"},
        terminal_case{"musical_format", "\xf0\x9d\x85\xb3", "\\xf0\\x9d\\x85\\xb3"},
        terminal_case{"tags", "\xf3\xa0\x80\x81\xf3\xa0\x81\xbf",
                      "\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x81\\xbf"},
        // U+2027, U+202F, U+2065 and U+2070 beside them pass, as does U+FFFC.
        terminal_case{"beside_the_format_characters_pass",
                      "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0\xef\xbf\xbc",
                      "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0\xef\xbf\xbc"}),
    case_name<terminal_case>);

}  // namespace

int main(int argc, char **argv) {
  // Named so that it lives until main returns and thus through the whole test run; an unnamed
  // object would be gone at the end of its own statement.
  const one_cpu streams_in_order;
  // skip_reason is worked out as an argument, so before gtest_main begins and outside the tests
  // themselves. What gtest_main returns becomes the exit status that a build or script sees.
  return sandbox::gtest_main(argc, argv, skip_reason(default_port));
}
