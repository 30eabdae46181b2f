// Black-box tests of castfeed: the built program sends in a private network namespace per test,
// to castwatch and to members of the group that the tests hold themselves.
#include <net/if.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "gtest_main.h"
#include "multicast_support.h"

namespace {

using namespace multicast_support;
using multicast_support::PrintTo;
using clock_type = std::chrono::steady_clock;

// Starts the castfeed program as a child process and judges it from outside: by its exit status,
// by what it writes, and by the datagrams that arrive. A receiver, either castwatch or a member
// socket, has joined the group before castfeed sends, because multicast is not kept for those who
// join late. The closing line on standard error goes through read_summary, and several tests hold
// its count against the kernel's UDP counters, so what is claimed and what went out must agree.
// Many tests are tables: a case struct, one TEST_P body and a list of values.
const std::string castfeed_path = CASTFEED_PATH;
const std::string castwatch_path = CASTWATCH_PATH;

const std::string default_group = "224.1.1.1";
constexpr int default_port = 4444;
const std::string default_text = "castfeed test message";
// Compared byte for byte: the refusal tests expect it after their message line, and help_text
// takes it in after the version line. It has to stay above help_text, since globals of one source
// file are initialised in the order of their definitions.
const std::string usage =
    "Usage: castfeed [-g group] [-p port] [-i interface] [-t ttl] [-n]\n"
    "                [--first number] [-c count] [-r rate] [-s size] [--ping]\n"
    "                [--expect hosts] [text]\n"
    "       castfeed -v | -h\n";

const std::string help_text =
    "castfeed version 3.0\n" + usage +
    "\n"
    "  -g group        The IPv4 or IPv6 multicast group to send to. The default\n"
    "                  group is 224.1.1.1.\n"
    "  -p port         The UDP port of the group, 1 to 65535. The default is 4444.\n"
    "  -i interface    The interface to send on: its name, or for an IPv4 group its\n"
    "                  IPv4 address. By default the system chooses.\n"
    "  -t ttl          The time to live (IPv6: the hop limit), 0 to 255. The default\n"
    "                  1 keeps the datagrams on the local link.\n"
    "  -n              Numeric mode: each datagram carries a sequence number in\n"
    "                  bytes 0 to 3 and its send time in bytes 4 to 11, least\n"
    "                  significant byte first, as castwatch -n reads them.\n"
    "  --first number  The first sequence number, 0 to 4294967295; the default is 1.\n"
    "                  After 4294967295 comes 0.\n"
    "  -c count        The number of datagrams to send. The default 0 sends until\n"
    "                  interrupted.\n"
    "  -r rate         Datagrams per second, a positive decimal. The default is 1; 0\n"
    "                  sends as fast as the kernel takes them.\n"
    "  -s size         The datagram size in bytes, 0 to 65507. The default is 12\n"
    "                  with -n, else the length of the text; a larger size pads with\n"
    "                  zero bytes, a smaller one cuts (below 12 with -n: no send\n"
    "                  time).\n"
    "  --ping          Numbered datagrams whose answers (castwatch --echo) are\n"
    "                  counted per host: how many came back, how many were lost, and\n"
    "                  the round-trip times.\n"
    "  --expect hosts  With --ping: the number of hosts that must answer every\n"
    "                  datagram for status 0. The default is 1.\n"
    "  -v              Print version information.\n"
    "  -h              Print the command usage.\n"
    "  text            What each datagram carries without -n. The default text is\n"
    "                  \"castfeed test message\".\n";

// Turns on the capture of standard error for each launch, because castfeed puts refusals, failures
// and the summary there. The cases can then fill in a launch without setting it.
struct castfeed_process : program_process {
  explicit castfeed_process(launch how) : program_process(castfeed_path, with_errors(how)) {}

  // Static because it runs to make the argument of the base class constructor: at that point there
  // is no complete object yet whose member functions could be called.
  static launch with_errors(launch how) {
    how.capture_errors = true;
    return how;
  }
};

// Waits until the program has ended, so the arguments must bring the run to an end by themselves,
// by a -c count or by an error. Tests that stop castfeed from outside hold a castfeed_process
// instead.
outcome run_castfeed(const strings &args) {
  return castfeed_process({.args = args}).wait_for_exit();
}

// The payload expected of a numbered datagram: the number with its least significant byte first,
// then zeros. numbered(2, 6) is the bytes 2 0 0 0 0 0, and numbered(1, 2) keeps just the two low
// bytes. It holds no send time, so it fits whole payloads below 12 bytes; for longer ones a test
// compares the first four bytes.
std::string numbered(unsigned number, std::size_t size = 4) {
  std::string payload(size, '\0');
  // The bound of 4 keeps the shift below the 32 bits of the number, and the bound of size keeps
  // the index inside the payload; size 0 gives an empty string.
  for (std::size_t k = 0; k < std::min<std::size_t>(size, 4); ++k)
    payload[k] = char(number >> (8 * k));
  return payload;
}

// ---- the summary line ----

struct summary {
  unsigned long long datagrams = 0, bytes = 0;
  std::string group;
  // The scans accept no line without all five figures, so -1 is not seen in a summary that
  // read_summary returns.
  double seconds = -1, rate = -1;
};

// "1 datagram, 4 bytes"
std::string amount(unsigned long long datagrams, unsigned long long bytes) {
  // Each noun has its own singular, used for exactly 1: "1 datagram, 0 bytes" and "0 datagrams, 0
  // bytes" are both right.
  return std::to_string(datagrams) + (datagrams == 1 ? " datagram, " : " datagrams, ") +
         std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Read back by scanning and written again in the program's form: only a line in exactly that
// form gives the same text.
std::optional<summary> read_summary(const std::string &line) {
  summary s;
  char group[64] = "";
  // The suppressed %*s skip the nouns and do not count towards the 5, so "1 datagrams," still
  // passes here and is caught by the comparison further down. %63s leaves the last byte of group
  // for the terminating zero.
  if (std::sscanf(line.c_str(), "%llu %*s %llu %*s sent to %63s in %lf s (%lf/s)", &s.datagrams,
                  &s.bytes, group, &s.seconds, &s.rate) != 5)
    return std::nullopt;
  s.group = group;
  char again[256];
  std::snprintf(again, sizeof again, "%s sent to %s in %.3f s (%.1f/s)\n",
                amount(s.datagrams, s.bytes).c_str(), group, s.seconds, s.rate);
  return line == again ? std::optional(s) : std::nullopt;
}

// The seconds that a progress line shows, -1 if the text is none.
double progress_seconds(const std::string &text) {
  unsigned long long datagrams = 0, bytes = 0;
  double seconds = 0;
  // The scan alone is too lenient: it would take "in 1.4 s" and ignore what follows the "s".
  // Writing the line again settles both.
  if (std::sscanf(text.c_str(), "%llu %*s %llu %*s sent in %lf s", &datagrams, &bytes, &seconds) !=
      3)
    return -1;
  char again[128];
  // Progress shows whole seconds and ends with the escape sequence that erases to the end of the
  // terminal line, so a shorter line leaves nothing of a longer one behind it.
  std::snprintf(again, sizeof again, "%s sent in %.0f s\x1b[K", amount(datagrams, bytes).c_str(),
                seconds);
  return text == again ? seconds : -1;
}

// A separator at the end gives no empty last part, but one at the start gives an empty first part:
// "a\nb\n" split at the newline is two parts, "\ra" split at the carriage return is "" and "a".
// Empty text gives no parts at all.
strings split(const std::string &text, char separator) {
  strings parts;
  std::istringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
  return parts;
}

// ---- a member of the group of the test's own ----

struct arrival {
  std::string payload;
  // Stays -1 when the kernel delivered no control message with the value, so a missing one cannot
  // pass for a real TTL, not even for 0.
  int ttl = -1;
  int device = 0;  // index of the device it came in on
  std::string source;
  // Nanoseconds on the wall clock, the same clock as wall_clock_ns, so the two can be compared; 0
  // when no stamp came.
  long long at_ns = 0;  // the kernel's time stamp of its arrival
};

// An IPv4 member joins on an interface address, an IPv6 one on a named device.
class member {
 public:
  // When the constructor returns, the socket is bound and joined, so a run of castfeed started
  // afterwards finds it listening. A failing step is recorded as a test failure but does not end
  // the test, as a constructor cannot use the ASSERT macros.
  member(const std::string &group, int port, const std::string &interface = "0.0.0.0") {
    // A colon tells the families apart: IPv6 text contains one, dotted IPv4 text does not.
    bool v6 = group.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 32 << 20 is 33554432 bytes, or 32 MiB. The FORCE form of the option may go beyond the
    // system's limit for receive buffers but needs the privilege to administer the network, hence
    // the check of its result.
    int on = 1, room = 32 << 20;
    // Has to come before the bind in the join functions, because bind is where the port's use by
    // another socket is judged.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Room for every datagram a test sends: the test reads them only after the run.
    EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room), 0)
        << std::strerror(errno);
    // Makes recvmsg deliver the kernel's time stamp as a control message, which read_control turns
    // into at_ns.
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    v6 ? join_ipv6(group, port, interface) : join_ipv4(group, port, interface);
  }
  // Closing the socket also ends its group membership, so there is no separate leave.
  ~member() { close(fd_); }
  // The object owns the descriptor; a copy would close the same number a second time, by then
  // perhaps that of another file.
  member(const member &) = delete;
  member &operator=(const member &) = delete;

  // What has arrived, up to count datagrams, waiting at most for the limit.
  std::vector<arrival> receive(std::size_t count, std::chrono::milliseconds limit = 5s) {
    // May return fewer than count when the time runs out, so callers check the size or compare the
    // whole list. Datagrams beyond count stay in the queue for a later call.
    std::vector<arrival> arrivals;
    // One deadline for the whole call: the limit bounds the total wait and does not start again
    // with each datagram.
    auto deadline = clock_type::now() + limit;
    while (arrivals.size() < count) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      // The time left is tested before poll is called, since poll takes a negative timeout as a
      // wait without end. A timeout and a poll error both end the loop with what has been
      // collected.
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
      arrivals.push_back(receive_one());
    }
    return arrivals;
  }

 private:
  // Called once poll has reported something to read, so the blocking recvmsg does not hold the
  // test up.
  arrival receive_one() {
    // Larger than the 65507 bytes that fit in a UDP datagram over IPv4, so even the largest
    // payload arrives uncut.
    std::string buffer(65536, '\0');
    // The CMSG macros read cmsghdr structures straight out of this buffer, which therefore needs
    // their alignment.
    alignas(cmsghdr) char control[256];
    sockaddr_storage from{};
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{&from, sizeof from, &vector, 1, control, sizeof control, 0};
    ssize_t n = recvmsg(fd_, &message, 0);
    arrival a;
    // recvmsg gives -1 on failure. Converted to size_t unchanged, that would be a huge length and
    // substr would return all 65536 zero bytes; raised to 0 it gives an empty payload.
    a.payload = buffer.substr(0, std::size_t(std::max<ssize_t>(n, 0)));
    a.source = source_text(from);
    // Looks at each control message by its type, so neither their order nor the absence of one
    // matters.
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
      read_control(*c, a);
    return a;
  }

  static std::string source_text(const sockaddr_storage &from) {
    char text[INET6_ADDRSTRLEN] = "";
    const auto &in = reinterpret_cast<const sockaddr_in &>(from);
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(from);
    if (from.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    else
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
  }

  // Fills in the one field that this control message is about and leaves the others alone. Level
  // and type are tested together because type numbers are unique only within a level. The data is
  // copied out with memcpy, as its place in the buffer need not suit the alignment of the target
  // type.
  static void read_control(const cmsghdr &c, arrival &a) {
    if (c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_HOPLIMIT)
      std::memcpy(&a.ttl, CMSG_DATA(&c), sizeof a.ttl);
    if (c.cmsg_level == IPPROTO_IPV6 && c.cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(&c), sizeof info);
      a.device = int(info.ipi6_ifindex);
    }
    if (c.cmsg_level == IPPROTO_IP && c.cmsg_type == IP_TTL)
      std::memcpy(&a.ttl, CMSG_DATA(&c), sizeof a.ttl);
    if (c.cmsg_level == IPPROTO_IP && c.cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(&c), sizeof info);
      a.device = info.ipi_ifindex;
    }
    if (c.cmsg_level == SOL_SOCKET && c.cmsg_type == SO_TIMESTAMPNS) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(&c), sizeof at);
      // Seconds and the rest in one number: 2 s and 5 ns become 2000000005. The LL constant makes
      // the product 64 bits wide.
      a.at_ns = at.tv_sec * 1000000000LL + at.tv_nsec;
    }
  }

  void join_ipv4(const std::string &group, int port, const std::string &interface) {
    int on = 1;
    // These ask for the control messages that read_control looks for: the TTL of each datagram and
    // the index of the device it came in on.
    for (int option : {IP_RECVTTL, IP_PKTINFO}) setsockopt(fd_, IPPROTO_IP, option, &on, sizeof on);
    // Bound to the port on any address, because the datagrams are addressed to the group and not
    // to the interface.
    sockaddr_in any{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_ANY)}, {}};
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any), 0) << std::strerror(errno);
    ip_mreq request{{inet_addr(group.c_str())}, {inet_addr(interface.c_str())}};
    EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request), 0)
        << std::strerror(errno);
  }

  void join_ipv6(const std::string &group, int port, const std::string &device) {
    int on = 1;
    // V6ONLY has to be set before the bind: it keeps this socket off the IPv4 side of the same
    // port. The other two ask for the hop limit and the device as control messages.
    for (int option : {IPV6_RECVHOPLIMIT, IPV6_RECVPKTINFO, IPV6_V6ONLY})
      setsockopt(fd_, IPPROTO_IPV6, option, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any), 0) << std::strerror(errno);
    ipv6_mreq request{};
    inet_pton(AF_INET6, group.c_str(), &request.ipv6mr_multiaddr);
    // IPv6 joins by device index instead of address. An unknown name gives index 0, which leaves
    // the choice of device to the kernel.
    request.ipv6mr_interface = if_nametoindex(device.c_str());
    EXPECT_EQ(setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request), 0)
        << std::strerror(errno);
  }

  int fd_ = -1;
};

// Lets a test compare contents, order and number in one step: a datagram that never came shows as
// a shorter list.
strings payloads_of(const std::vector<arrival> &arrivals) {
  strings payloads;
  for (const arrival &a : arrivals) payloads.push_back(a.payload);
  return payloads;
}

// ---- the command line ----

struct refused_case {
  std::string name;
  strings args;
  std::string message;  // the line before the usage
};

using command_line = table<refused_case>;

// The whole of standard error is compared, so there may be no second complaint and no summary. The
// counter at 0 shows that the refusal came before the first datagram.
TEST_P(command_line, bad_value_is_named_with_the_usage_and_status_1) {
  outcome result = run_castfeed(GetParam().args);
  EXPECT_EQ(result.errors, "castfeed: " + GetParam().message + "\n" + usage);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(udp_counter("OutDatagrams"), 0);
}

// This text brings its own "expected", as it is appended to messages written out in the table. The
// two constants below leave it out, because bad() puts it in front.
const std::string not_a_group =
    "expected an IPv4 multicast address, 224.0.0.0 to 239.255.255.255, or an IPv6 one, ff00::/8";
const std::string not_an_interface = "an IPv4 address in dotted form or an interface name";
const std::string rate_wanted = "a positive decimal number of datagrams per second, or 0";

// Builds a case for a single option with a value that is refused. For "-p", "0", "port" and "a
// number from 1 to 65535" the arguments are -p 0 and the message is "option '-p': bad port '0':
// expected a number from 1 to 65535".
refused_case bad(const std::string &name, const std::string &option, const std::string &value,
                 const std::string &what, const std::string &expected) {
  return {name,
          {option, value},
          "option '" + option + "': bad " + what + " '" + value + "': expected " + expected};
}

// Many values lie one step outside a range: 65536 for the port, 256 for the ttl, 65508 for the
// size, 4294967296 for the first number and 18446744073709551616, which is 2^64, for the count. A
// 1 with 400 zeros is beyond the largest double, about 1.8e308. The ping with size 11 falls one
// byte short of 4 bytes of number and 8 of time. The address given before its IPv6 group shows
// that the two are checked against each other whichever comes first.
INSTANTIATE_TEST_SUITE_P(
    castfeed, command_line,
    ::testing::Values(
        refused_case{"group_not_multicast",
                     {"-g", "10.1.1.1"},
                     "option '-g': bad group '10.1.1.1': " + not_a_group},
        refused_case{"group_above_multicast",
                     {"-g", "240.0.0.1"},
                     "option '-g': bad group '240.0.0.1': " + not_a_group},
        refused_case{"group_cut_short",
                     {"-g", "224.1.1"},
                     "option '-g': bad group '224.1.1': " + not_a_group},
        refused_case{
            "group_a_name", {"-g", "group"}, "option '-g': bad group 'group': " + not_a_group},
        refused_case{"group_ipv6_unicast",
                     {"-g", "2001:db8::1"},
                     "option '-g': bad group '2001:db8::1': " + not_a_group},
        bad("port_0", "-p", "0", "port", "a number from 1 to 65535"),
        bad("port_65536", "-p", "65536", "port", "a number from 1 to 65535"),
        bad("port_with_a_tail", "-p", "4444x", "port", "a number from 1 to 65535"),
        bad("port_with_a_sign", "-p", "+4444", "port", "a number from 1 to 65535"),
        bad("port_empty", "-p", "", "port", "a number from 1 to 65535"),
        bad("interface_beyond_255", "-i", "10.0.0.256", "interface", not_an_interface),
        bad("interface_no_such_name", "-i", "nowhere", "interface", not_an_interface),
        refused_case{"interface_address_with_an_ipv6_group",
                     {"-i", "10.0.0.1", "-g", "ff15::1"},
                     "interface address '10.0.0.1' with an IPv6 group: name the interface"},
        bad("ttl_256", "-t", "256", "ttl", "a number from 0 to 255"),
        bad("ttl_negative", "-t", "-1", "ttl", "a number from 0 to 255"),
        bad("count_negative", "-c", "-1", "count", "a whole number, 0 for no end"),
        bad("count_beyond_64_bits", "-c", "18446744073709551616", "count",
            "a whole number, 0 for no end"),
        bad("count_a_fraction", "-c", "1.5", "count", "a whole number, 0 for no end"),
        bad("rate_negative", "-r", "-1", "rate", rate_wanted),
        bad("rate_with_exponent", "-r", "1e3", "rate", rate_wanted),
        bad("rate_hexadecimal", "-r", "0x10", "rate", rate_wanted),
        bad("rate_infinite", "-r", "inf", "rate", rate_wanted),
        bad("rate_point_alone", "-r", ".", "rate", rate_wanted),
        bad("rate_two_points", "-r", "1.2.3", "rate", rate_wanted),
        bad("rate_leading_space", "-r", " 1", "rate", rate_wanted),
        bad("rate_beyond_double", "-r", "1" + std::string(400, '0'), "rate", rate_wanted),
        bad("size_65508", "-s", "65508", "size", "a number from 0 to 65507"),
        bad("size_not_a_number", "-s", "big", "size", "a number from 0 to 65507"),
        refused_case{"unknown_option", {"-x"}, "unknown option '-x'"},
        refused_case{"missing_count", {"-n", "-c"}, "option '-c' needs a count"},
        refused_case{"missing_group", {"-g"}, "option '-g' needs a group"},
        refused_case{"missing_port", {"-p"}, "option '-p' needs a port"},
        refused_case{"missing_interface", {"-i"}, "option '-i' needs an interface"},
        refused_case{"missing_ttl", {"-t"}, "option '-t' needs a ttl"},
        refused_case{"missing_rate", {"-r"}, "option '-r' needs a rate"},
        refused_case{"missing_size", {"-s"}, "option '-s' needs a size"},
        refused_case{"missing_first", {"-n", "--first"}, "option '--first' needs a number"},
        refused_case{"option_in_place_of_the_count", {"-c", "-n"}, "option '-c' needs a count"},
        refused_case{
            "long_option_in_place_of_the_rate", {"-r", "--first", "5"}, "option '-r' needs a rate"},
        refused_case{"unknown_long_option", {"--ping-pong"}, "unknown option '--ping-pong'"},
        refused_case{
            "expect_without_ping", {"--expect", "3"}, "option '--expect' is for --ping only"},
        refused_case{
            "ping_too_small_for_the_time",
            {"--ping", "-s", "11"},
            "option '--ping' needs a size of 12 bytes or more, for the number and the time"},
        bad("expect_0", "--expect", "0", "hosts", "a whole number from 1 to 1000000"),
        bad("first_beyond_32_bits", "--first", "4294967296", "number",
            "a number from 0 to 4294967295"),
        bad("first_negative", "--first", "-1", "number", "a number from 0 to 4294967295"),
        refused_case{"second_text", {"one", "two"}, "extra argument 'two': only one text is sent"},
        refused_case{
            "text_with_n", {"-n", "hi"}, "text 'hi' with -n: numbered datagrams carry none"},
        refused_case{"text_longer_than_a_datagram",
                     {std::string(65508, 'x')},
                     "a text of 65508 bytes is longer than a datagram; cut it with -s"}),
    case_name<refused_case>);

struct request_case {
  std::string name;
  strings args;
  std::string output_file;  // where the wrapper sends standard output, "" for a pipe of ours
  std::string output;
  std::string errors;
  int status;
};

using requests = table<request_case>;

TEST_P(requests, print_and_exit) {
  strings wrapper;
  // The shell gets the program's path as $0 and its arguments as "$@", so they pass through
  // unsplit, and only the redirection is the shell's work. With exec the program takes the shell's
  // place, so the status and signals are its own.
  if (!GetParam().output_file.empty())
    wrapper = {"sh", "-c", "exec \"$0\" \"$@\" >" + GetParam().output_file};
  outcome result = castfeed_process({.args = GetParam().args, .wrapper = wrapper}).wait_for_exit();
  // Empty expected text needs a branch of its own: as a prefix it would match any output. Other
  // texts are compared as a prefix, so more output may follow them.
  if (GetParam().output.empty()) {
    EXPECT_EQ(result.output, "");
  } else {
    EXPECT_EQ(result.output.substr(0, GetParam().output.size()), GetParam().output);
  }
  EXPECT_EQ(result.errors, GetParam().errors);
  EXPECT_EQ(result.status, GetParam().status);
}

// /dev/full fails each write with ENOSPC, which this is the system's text for. Buffered output may
// meet the error only when it is flushed, so a program that does not look at that point would end
// with status 0.
const std::string full_device =
    "castfeed: cannot write the standard output: No space left on device\n";

// The "-n -h" case shows that help is given even after another option. /dev/null is the
// counterpart of /dev/full: output thrown away is no error.
INSTANTIATE_TEST_SUITE_P(
    castfeed, requests,
    ::testing::Values(
        request_case{"version", {"-v"}, "", "castfeed version 3.0\n", "", 0},
        request_case{"help", {"-h"}, "", help_text, "", 0},
        request_case{"help_among_options", {"-n", "-h"}, "", help_text, "", 0},
        request_case{"help_to_a_full_device", {"-h"}, "/dev/full", "", full_device, 1},
        request_case{"version_to_a_full_device", {"-v"}, "/dev/full", "", full_device, 1},
        request_case{"help_to_null", {"-h"}, "/dev/null", "", "", 0}),
    case_name<request_case>);

// ---- castwatch as the receiver ----

struct stream_case {
  std::string name;
  strings args;
  // The same number as the -c in args, kept as a number too for the expected lines and counters;
  // the two must be changed together.
  unsigned count;
};

using received_by_castwatch = table<stream_case>;

// castwatch -n's lines after its first, each with its counter and number from 1 to count.
void expect_numbered_lines(const std::string &output, unsigned count) {
  std::istringstream lines(output);
  std::string line;
  // counter, sender, elapsed time, number
  unsigned expected = 1;
  // Stops at the first line without exactly four fields or at the end of the output, and leaves
  // that line in place for the messages below. The counter and the number in the datagram must
  // both equal the position, so a gap, a repeat or a swap shows up.
  for (strings fields; std::getline(lines, line) && (fields = split(line, '\t')).size() == 4;
       ++expected) {
    EXPECT_EQ(std::stoul(fields[0]), expected) << line;
    EXPECT_EQ(std::stoul(fields[3]), expected) << line;
  }
  // After the last good line expected is one further: 50 datagrams leave it at 51.
  EXPECT_EQ(expected, count + 1) << "first line that is no numbered datagram: " << line;
  EXPECT_TRUE(lines.eof()) << "after the last datagram: " << line;
}

// What castwatch -n -c COUNT says on standard error of a whole stream from this host: the
// counts, then the timing that castfeed's send times give.
void expect_whole_stream(const std::string &errors, unsigned count, const std::string &group) {
  // For a count of 50 it ends "50 received, 0 lost (0.00 %), 0 duplicated, 0 out of order, numbers
  // 1 to 50; 50 expected, 0 never came". These lines are known in advance to the letter; only the
  // timing that follows varies.
  std::string counts =
      "Now receiving from multicast group: " + group + "\ncastwatch: " + std::to_string(count) +
      " received, 0 lost (0.00 %), 0 duplicated, 0 out of order, numbers 1 to " +
      std::to_string(count) + "; " + std::to_string(count) + " expected, 0 never came\n";
  EXPECT_EQ(errors.substr(0, counts.size()), counts);
  // Read back and written again in the program's form: only a line in that form is the same.
  const char form[] =
      "castwatch: jitter %.3f ms, delay min %.3f ms, median %.3f ms, 99th "
      "percentile %.3f ms, max %.3f ms\n";
  // substr throws when its start is past the end. The min turns output that is too short into an
  // empty timing text, which fails below with the output shown.
  std::string timing = errors.substr(std::min(counts.size(), errors.size()));
  double f[5] = {};
  // A failed ASSERT leaves this function only; the calling test goes on with its own checks.
  ASSERT_EQ(std::sscanf(timing.c_str(),
                        "castwatch: jitter %lf ms, delay min %lf ms, median %lf ms, 99th "
                        "percentile %lf ms, max %lf ms",
                        &f[0], &f[1], &f[2], &f[3], &f[4]),
            5)
      << errors;
  char again[256];
  std::snprintf(again, sizeof again, form, f[0], f[1], f[2], f[3], f[4]);
  EXPECT_EQ(timing, again);
  // The figures differ from run to run, so what can be checked is their order: minimum, median,
  // 99th percentile and maximum must not decrease.
  EXPECT_TRUE(f[1] <= f[2] && f[2] <= f[3] && f[3] <= f[4]) << timing;
}

// Fewer datagrams than castwatch's receive buffer holds, so none can be dropped for it.
TEST_P(received_by_castwatch, numbers_1_to_n_with_no_report) {
  // Only here: the pacing tests must not wait for one busy CPU.
  const one_cpu in_order;
  std::string count = std::to_string(GetParam().count);
  // castwatch is started first and, with -c, ends by itself after the count. The wait for the
  // membership on lo is needed because datagrams sent before the join would go unseen, and
  // castwatch would wait for ones that never come.
  program_process castwatch(castwatch_path, {.args = {"-n", "-c", count}, .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  outcome sent = run_castfeed(GetParam().args);
  outcome received = castwatch.wait_for_exit();

  expect_numbered_lines(received.output, GetParam().count);
  expect_whole_stream(received.errors, GetParam().count, default_group);
  EXPECT_EQ(received.status, 0);
  std::optional<summary> told = read_summary(sent.errors);
  ASSERT_TRUE(told) << sent.errors;
  EXPECT_EQ(told->datagrams, GetParam().count);
  // 12 bytes each, 4 of number and 8 of time: 100 datagrams make 1200 bytes.
  EXPECT_EQ(told->bytes, 12 * GetParam().count);
  EXPECT_EQ(told->group, "224.1.1.1:4444");
  EXPECT_EQ(sent.status, 0);
  // Out and in must both equal the count: each datagram went out once and was delivered once.
  EXPECT_EQ(udp_counter("OutDatagrams"), long(GetParam().count));
  EXPECT_EQ(udp_counter("InDatagrams"), long(GetParam().count));
}

// The first case sends without pause, the second with 2 ms between datagrams, which for 50 of them
// is 49 gaps or about 0.1 s.
INSTANTIATE_TEST_SUITE_P(
    castfeed, received_by_castwatch,
    ::testing::Values(stream_case{"full_speed", {"-n", "-c", "100", "-r", "0"}, 100},
                      stream_case{"paced", {"-n", "-c", "50", "-r", "500"}, 50}),
    case_name<stream_case>);

// Across the veth pair, from v6a to castwatch on v6b.
TEST_F(ipv6_link, castwatch_receives_an_ipv6_stream) {
  // Each program is given its own end of the pair by name, as an IPv6 group takes no interface
  // address.
  program_process castwatch(
      castwatch_path,
      {.args = {"-n", "-c", "50", "-g", "ff15::1", "-i", "v6b"}, .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined6("v6b", "ff15::1"); }));
  outcome sent = run_castfeed({"-n", "-c", "50", "-r", "500", "-g", "ff15::1", "-i", "v6a"});
  outcome received = castwatch.wait_for_exit();

  expect_numbered_lines(received.output, 50);
  // The tab in front and the bracket and colon behind pin the whole address as the sender field,
  // so a longer address that merely contains it does not match.
  EXPECT_NE(received.output.find("\t[2001:db8::1]:"), std::string::npos) << received.output;
  expect_whole_stream(received.errors, 50, "ff15::1");
  EXPECT_EQ(received.status, 0);
  std::optional<summary> told = read_summary(sent.errors);
  ASSERT_TRUE(told) << sent.errors;
  EXPECT_EQ(told->datagrams, 50u);
  EXPECT_EQ(told->group, "[ff15::1]:4444");
  EXPECT_EQ(sent.status, 0);
}

// ---- what the datagrams carry ----

struct content_case {
  std::string name;
  strings args;  // besides -c 2 -r 0
  strings payloads;
  // Cases that stop before this field take the defaults. group and port set up the receiving
  // member only, so a case that passes -g or -p must repeat the values here.
  int ttl = 1;
  std::string group = default_group;
  int port = default_port;
};

using datagrams_carry = table<content_case>;

// Two datagrams per case show that a text is repeated unchanged and that a number moves on. The
// loop over the ttl checks nothing when no datagram came; the comparison of the payloads before it
// catches that.
TEST_P(datagrams_carry, payload_and_ttl) {
  member ours(GetParam().group, GetParam().port);
  strings args = {"-c", "2", "-r", "0"};
  // The case's own arguments go last because one of them is "--": options placed after it would be
  // taken as text.
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  outcome result = run_castfeed(args);
  EXPECT_EQ(result.status, 0) << result.errors;
  std::vector<arrival> arrivals = ours.receive(2);
  EXPECT_EQ(payloads_of(arrivals), GetParam().payloads);
  for (const arrival &a : arrivals) EXPECT_EQ(a.ttl, GetParam().ttl);
}

// The padded texts are built with an explicit length, 3 letters and 5 zeros for size 8, because a
// plain literal would end at its first zero byte. With --first 4294967295 the second datagram must
// carry 0, the wrap of a 32-bit number. Numbered payloads of 6 bytes hold two zeros after the
// number: below 12 bytes no part of the send time is put in. A ttl of 0 still reaches the member,
// which sits on the sending host.
INSTANTIATE_TEST_SUITE_P(
    castfeed, datagrams_carry,
    ::testing::Values(
        content_case{"default_text_and_ttl", {}, {default_text, default_text}},
        content_case{"given_text", {"hello"}, {"hello", "hello"}},
        content_case{"text_after_the_end_of_options", {"--", "-x-"}, {"-x-", "-x-"}},
        content_case{"options_after_the_text", {"hello", "-t", "3"}, {"hello", "hello"}, 3},
        content_case{"larger_size_pads_with_zeros",
                     {"-s", "8", "abc"},
                     {std::string("abc\0\0\0\0\0", 8), std::string("abc\0\0\0\0\0", 8)}},
        content_case{"smaller_size_cuts", {"-s", "2", "hello"}, {"he", "he"}},
        content_case{"size_0", {"-s", "0"}, {"", ""}},
        content_case{"largest_size",
                     {"-s", "65507", "x"},
                     {"x" + std::string(65506, '\0'), "x" + std::string(65506, '\0')}},
        content_case{"ttl_0", {"-t", "0"}, {default_text, default_text}, 0},
        content_case{"ttl_255", {"-t", "255"}, {default_text, default_text}, 255},
        content_case{"numbered_without_time", {"-n", "-s", "4"}, {numbered(1), numbered(2)}},
        content_case{"numbered_from_the_first_given",
                     {"-n", "-s", "4", "--first", "4294967295"},
                     {numbered(4294967295), numbered(0)}},
        content_case{"numbered_padded", {"-n", "-s", "6"}, {numbered(1, 6), numbered(2, 6)}},
        content_case{"numbered_cut", {"-n", "-s", "2"}, {numbered(1, 2), numbered(2, 2)}},
        content_case{"numbered_size_0", {"-n", "-s", "0"}, {"", ""}},
        content_case{"group_and_port",
                     {"-g", "239.1.2.3", "-p", "5000"},
                     {default_text, default_text},
                     1,
                     "239.1.2.3",
                     5000}),
    case_name<content_case>);

// Uses the real-time clock because the datagrams' send times and the kernel's stamps are compared
// with it; a steady clock has another starting point.
long long wall_clock_ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The inverse of how castfeed writes numbers: bytes 1 and 2 give 1 + 2 * 256 = 513. The cast to
// unsigned char comes first because a char may be signed, and a byte of 128 or more would then set
// all higher bits. size may be at most 8, and the range must lie within bytes.
long long little_endian(const std::string &bytes, std::size_t from, std::size_t size) {
  unsigned long long value = 0;
  for (std::size_t k = 0; k < size; ++k)
    value |= static_cast<unsigned long long>(static_cast<unsigned char>(bytes[from + k]))
             << (8 * k);
  return static_cast<long long>(value);
}

// Each paced datagram carries its own send time: after the run had started, before the
// kernel's time stamp of its arrival, and the later ones later by their pace.
TEST_F(in_namespace, numbered_datagrams_carry_their_send_time) {
  member ours(default_group, default_port);
  // Taken before the launch, so it is a lower bound for the first send time whatever the program's
  // start costs.
  long long started = wall_clock_ns();
  outcome result = run_castfeed({"-n", "-c", "3", "-r", "20"});
  EXPECT_EQ(result.status, 0) << result.errors;
  std::vector<arrival> arrivals = ours.receive(3);
  ASSERT_EQ(arrivals.size(), 3u);
  long long previous = started;
  for (unsigned k = 0; k < 3; ++k) {
    const arrival &a = arrivals[k];
    ASSERT_EQ(a.payload.size(), 12u);
    EXPECT_EQ(a.payload.substr(0, 4), numbered(k + 1));
    long long sent = little_endian(a.payload, 4, 8);
    // At 20 per second the datagrams are 50 ms apart. Asking for 40 ms leaves 10 ms for an earlier
    // one that went late, since that shortens the gap to the next. The first one only has to be no
    // earlier than the start.
    EXPECT_GE(sent, previous + (k == 0 ? 0 : 40000000)) << "datagram " << k + 1;
    EXPECT_LE(sent, a.at_ns) << "datagram " << k + 1;
    previous = sent;
  }
}

// A soak test past 2^31 datagrams, shortened: numbers that wrap from 4294967295 to 0 are one
// whole stream to castwatch.
TEST_F(in_namespace, stream_from_4294967290_wraps_whole) {
  const one_cpu in_order;
  // 12 datagrams from 4294967290 on: six numbers up to 4294967295, then 0 to 5. A receiver that
  // compared the numbers without the wrap would see a jump back of nearly 2^32.
  program_process castwatch(castwatch_path, {.args = {"-n", "-c", "12"}, .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  outcome sent = run_castfeed({"-n", "-c", "12", "-r", "0", "--first", "4294967290"});
  outcome received = castwatch.wait_for_exit();
  EXPECT_EQ(sent.status, 0) << sent.errors;
  EXPECT_EQ(received.status, 0) << received.errors;
  strings lines = split(received.output, '\n');
  ASSERT_GE(lines.size(), 1u);
  // The number is the last field of castwatch's lines, so this shows that the stream began at the
  // number given with --first.
  EXPECT_EQ(split(lines[0], '\t').back(), "4294967290");
  EXPECT_EQ(received.output.find("Gap"), std::string::npos) << received.output;
  EXPECT_NE(received.errors.find("castwatch: 12 received, 0 lost (0.00 %), 0 duplicated, 0 out "
                                 "of order, numbers 4294967290 to 5; 12 expected, 0 never came\n"),
            std::string::npos)
      << received.errors;
}

// On one host the clock is shared: each datagram's delay on loopback is far below the 100 ms
// between two of them, and so is the jitter, both in castwatch's JSON summary.
TEST_F(in_namespace, paced_stream_delay_within_its_pace) {
  program_process castwatch(castwatch_path,
                            {.args = {"-n", "-c", "10", "--json"}, .capture_errors = true});
  ASSERT_TRUE(wait_until([] { return joined("lo", default_group); }));
  outcome sent = run_castfeed({"-n", "-c", "10", "-r", "10"});
  outcome received = castwatch.wait_for_exit();
  EXPECT_EQ(received.status, 0) << received.errors;
  std::vector<json_object> objects = parse_json_lines(received.output);
  // Ten datagrams and the summary as the last object.
  ASSERT_EQ(objects.size(), 11u) << received.output;
  json_object summary = objects.back();
  ASSERT_EQ(summary["event"], "summary");
  for (const char *figure :
       {"jitter_ms", "delay_min_ms", "delay_median_ms", "delay_p99_ms", "delay_max_ms"}) {
    // Presence is asserted first, since stod throws on empty text and the test would end with an
    // exception instead of naming the figure.
    ASSERT_EQ(summary.count(figure), 1u) << figure;
    EXPECT_LT(std::stod(summary[figure]), 100.0) << figure;
  }
  EXPECT_GT(std::stod(summary["delay_min_ms"]), 0.0);
  EXPECT_LE(std::stod(summary["delay_min_ms"]), std::stod(summary["delay_median_ms"]));
  EXPECT_LE(std::stod(summary["delay_median_ms"]), std::stod(summary["delay_p99_ms"]));
  EXPECT_LE(std::stod(summary["delay_p99_ms"]), std::stod(summary["delay_max_ms"]));
}

// 2500 datagrams of 6 bytes, 15000 in all, are read only after the run and must be in sending
// order. The ASSERT in the loop stops at the first wrong one, as one slip would otherwise be
// reported for each that follows.
TEST_F(in_namespace, full_speed_numbers_every_datagram_across_batches) {
  member ours(default_group, default_port);
  outcome result = run_castfeed({"-n", "-c", "2500", "-r", "0", "-s", "6"});
  std::vector<arrival> arrivals = ours.receive(2500);
  ASSERT_EQ(arrivals.size(), 2500u);
  for (unsigned k = 1; k <= 2500; ++k)
    ASSERT_EQ(arrivals[k - 1].payload, numbered(k, 6)) << "datagram " << k;
  std::optional<summary> told = read_summary(result.errors);
  ASSERT_TRUE(told) << result.errors;
  EXPECT_EQ(told->datagrams, 2500u);
  EXPECT_EQ(told->bytes, 15000u);
  EXPECT_EQ(udp_counter("OutDatagrams"), 2500);
}

// ---- pacing ----

struct pace_case {
  std::string name;
  std::string count, rate;
  // The first datagram goes out at once, so there is one gap fewer than datagrams: 3 at 2 per
  // second take 1.0 s, 5 at 10 per second 0.4 s.
  double seconds;  // (count - 1) / rate
};

using paced = table<pace_case>;

TEST_P(paced, run_takes_its_time) {
  auto started = clock_type::now();
  outcome result = run_castfeed({"-c", GetParam().count, "-r", GetParam().rate});
  double took = std::chrono::duration<double>(clock_type::now() - started).count();
  // The lower bound has no slack, because a run that ends sooner did not keep the pace. The upper
  // one allows for the start of the program; the summary's own time below is held to half a
  // second.
  EXPECT_GE(took, GetParam().seconds);
  EXPECT_LT(took, GetParam().seconds + 2);  // a loaded machine may start the program late
  std::optional<summary> told = read_summary(result.errors);
  ASSERT_TRUE(told) << result.errors;
  EXPECT_GE(told->seconds, GetParam().seconds);
  EXPECT_LT(told->seconds, GetParam().seconds + 0.5);
  // The rate told counts gaps, not datagrams: three in 1.0 s are 2 per second. A single datagram
  // has no gap, and 0 is expected.
  double rate = GetParam().seconds > 0 ? std::stod(GetParam().rate) : 0;
  // A tenth of the rate allows for late sends, and 0.05 for rounding to one decimal: 10 per second
  // may be off by 1.05, 0.5 per second by 0.1.
  EXPECT_NEAR(told->rate, rate, rate / 10 + 0.05);
}

// The single datagram at 0.001 per second shows that there is no wait after the last one: a gap at
// that rate would be 1000 s.
INSTANTIATE_TEST_SUITE_P(castfeed, paced,
                         ::testing::Values(pace_case{"three_at_2_per_second", "3", "2", 1.0},
                                           pace_case{"two_at_half_a_second", "2", "0.5", 2.0},
                                           pace_case{"five_at_10_per_second", "5", "10", 0.4},
                                           pace_case{"one_goes_at_once", "1", "0.001", 0.0}),
                         case_name<pace_case>);

// The kernel turns receive time stamps on for all sockets in a work item of its own, a moment
// after the first socket asks for them; until then a datagram is stamped when it is read. A
// probe that waits in the queue before it is read tells whether they are on.
bool stamped_on_arrival(member &ours) {
  run_castfeed({"-c", "1"});
  std::this_thread::sleep_for(20ms);
  // Read after the sleep and before the datagram is taken. A stamp made on arrival is some 20 ms
  // older than this; one made during the read is younger, and the answer is false.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Takes the probe out of the queue, so the measurement that follows starts with an empty one. A
  // probe that does not come within the default limit also counts as false.
  std::vector<arrival> probe = ours.receive(1);
  return probe.size() == 1 && probe[0].at_ns < now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Every datagram is due at a fixed offset from the first: a late wake-up delays that one only.
// Sleeping 1/rate after each send instead would put the last ones 50 ms or more behind.
TEST_F(in_namespace, pace_follows_absolute_deadlines) {
  member ours(default_group, default_port);
  // Each try sends and reads a probe of its own. Without this the first arrivals could bear the
  // time of reading, which comes after the whole run, and the lateness would mean nothing.
  ASSERT_TRUE(wait_until([&] { return stamped_on_arrival(ours); }));
  outcome result = run_castfeed({"-n", "-c", "1001", "-r", "1000"});
  std::vector<arrival> arrivals = ours.receive(1001);
  ASSERT_EQ(arrivals.size(), 1001u) << result.errors;
  std::vector<double> lateness;
  // Datagram k is due k ms after the first: number 503 arriving at 503.2 ms is 0.2 ms late. The
  // first one is 0 by definition.
  for (std::size_t k = 0; k < arrivals.size(); ++k)
    lateness.push_back(double(arrivals[k].at_ns - arrivals[0].at_ns) / 1e6 - double(k));  // ms
  // Below zero is possible without any early send: when the first datagram itself was late, all
  // others seem early by that much. 1 ms is allowed for it.
  EXPECT_GT(*std::min_element(lateness.begin(), lateness.end()), -1.0) << "a datagram went early";
  // The least lateness of the last 100 is taken, not the greatest: a drift makes all of them late,
  // while a busy machine delays some and leaves others on time.
  EXPECT_LT(*std::min_element(lateness.end() - 100, lateness.end()), 10.0) << "the pace drifts";
}

// ---- the end ----

struct signal_case {
  std::string name;
  int signal;
  strings args;
  // Payload bytes per datagram, for the check that the bytes told are the datagrams times this.
  std::size_t size;
  long sent_before;  // datagrams to wait for before the signal
};

using stopped_by = table<signal_case>;

TEST_P(stopped_by, signal_ends_with_the_summary_of_what_went_out) {
  castfeed_process castfeed({.args = GetParam().args});
  long before = GetParam().sent_before;
  // Waits on the kernel's counter instead of sleeping, so the signal comes when sending is known
  // to be under way however slowly the program started.
  ASSERT_TRUE(wait_until([&] { return udp_counter("OutDatagrams") >= before; }));
  kill(castfeed.pid(), GetParam().signal);
  // The args hold no -c, so only the signal ends the run. The 5 s limit is what shows, in the case
  // with 100 s between datagrams, that the wait was cut short.
  outcome result = castfeed.wait_for_exit(5s);
  EXPECT_EQ(result.status, 0);
  std::optional<summary> told = read_summary(result.errors);
  ASSERT_TRUE(told) << result.errors;
  // Read after the exit, when the counter no longer moves. At full speed the signal falls amid a
  // stream of sends, and all that the kernel accepted must be in the summary.
  EXPECT_EQ(told->datagrams, static_cast<unsigned long long>(udp_counter("OutDatagrams")));
  EXPECT_EQ(told->bytes, told->datagrams * GetParam().size);
  EXPECT_EQ(told->group, "224.1.1.1:4444");
}

// 20 datagrams at 200 per second put the signal about 0.1 s into the run; the wait for 5000 at
// full speed puts it well into the stream.
INSTANTIATE_TEST_SUITE_P(
    castfeed, stopped_by,
    ::testing::Values(signal_case{"sigint_paced", SIGINT, {"-r", "200"}, default_text.size(), 20},
                      signal_case{"sigterm_paced", SIGTERM, {"-r", "200"}, default_text.size(), 20},
                      signal_case{"sigint_at_full_speed", SIGINT, {"-n", "-r", "0"}, 12, 5000},
                      signal_case{"sigterm_at_full_speed", SIGTERM, {"-n", "-r", "0"}, 12, 5000},
                      // The next datagram is 100 s away: the signal must end the wait.
                      signal_case{
                          "sigint_in_a_long_wait", SIGINT, {"-r", "0.01"}, default_text.size(), 1}),
    case_name<signal_case>);

struct failure_case {
  std::string name;
  std::string preparation;  // shell commands run in the namespace first
  strings args;
  // The system call that is made to fail for the launched program; the cases that name one expect
  // the text "Operation not permitted".
  refusal refuse;
  std::string errors;
};

using fails = table<failure_case>;

TEST_P(fails, with_the_system_text_and_status_1) {
  // Runs before the launch, so that the route is already gone when castfeed looks for one.
  if (!GetParam().preparation.empty()) sandbox::must(GetParam().preparation);
  outcome result =
      castfeed_process({.args = GetParam().args, .refuse = GetParam().refuse}).wait_for_exit();
  EXPECT_EQ(result.errors, GetParam().errors);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(udp_counter("OutDatagrams"), 0);
}

// Failures before sending give a single line. When the send itself is refused the run has begun,
// so the summary follows with 0 datagrams, and with nothing sent its time and rate are 0 as well.
INSTANTIATE_TEST_SUITE_P(
    castfeed, fails,
    ::testing::Values(
        failure_case{"no_route_to_the_group",
                     "ip route del 224.0.0.0/4 dev lo",
                     {},
                     {},
                     "castfeed: cannot send to 224.1.1.1:4444: Network is unreachable\n"},
        failure_case{"no_route_to_an_ipv6_group",
                     "",
                     {"-g", "ff15::1"},
                     {},
                     "castfeed: cannot send to [ff15::1]:4444: Network is unreachable\n"},
        failure_case{"address_no_interface_has",
                     "",
                     {"-i", "10.9.9.9"},
                     {},
                     "castfeed: cannot send on interface address 10.9.9.9: Cannot assign requested "
                     "address\n"},
        failure_case{
            "no_socket", "", {}, {SYS_socket}, "castfeed: socket: Operation not permitted\n"},
        failure_case{"send_refused",
                     "",
                     {"-r", "0"},
                     {SYS_sendmmsg},
                     "castfeed: sending to 224.1.1.1:4444 failed: Operation not permitted\n"
                     "0 datagrams, 0 bytes sent to 224.1.1.1:4444 in 0.000 s (0.0/s)\n"}),
    case_name<failure_case>);

// ---- the interface ----

// A veth pair with 10.0.0.1 on cf0a; lo keeps 10.0.0.5.
class interfaces : public in_namespace {
 protected:
  // The base class goes first: the devices and addresses made here belong in the test's own
  // namespace.
  void SetUp() override {
    in_namespace::SetUp();
    sandbox::make_veth({.end = "cf0a", .peer = "cf0b", .up = true});
    sandbox::must("ip addr add 10.0.0.1/24 dev cf0a");
  }
};

struct interface_case {
  std::string name;
  strings args;
  std::string device;
  // The sender's address expected, and also the address whose device the member joins on.
  std::string source;
};

// interfaces already is a fixture with a SetUp, so the parameters come in through
// WithParamInterface beside it.
class sends_on : public interfaces, public ::testing::WithParamInterface<interface_case> {};

// The copy that multicast loopback hands back comes in on the device it went out on.
TEST_P(sends_on, the_chosen_interface) {
  member ours(default_group, default_port, GetParam().source);
  strings args = {"-c", "1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  outcome result = run_castfeed(args);
  EXPECT_EQ(result.status, 0) << result.errors;
  std::vector<arrival> arrivals = ours.receive(1);
  ASSERT_EQ(arrivals.size(), 1u);
  // Device and source are checked separately: a datagram could leave by the right device and still
  // bear the address of another.
  EXPECT_EQ(arrivals[0].device, int(if_nametoindex(GetParam().device.c_str())));
  EXPECT_EQ(arrivals[0].source, GetParam().source);
}

// The address and the name of cf0a must lead to the same device and source. Without -i the route
// decides, and the datagram goes out on lo with that device's address.
INSTANTIATE_TEST_SUITE_P(
    castfeed, sends_on,
    ::testing::Values(interface_case{"given", {"-i", "10.0.0.1"}, "cf0a", "10.0.0.1"},
                      interface_case{"by_name", {"-i", "cf0a"}, "cf0a", "10.0.0.1"},
                      interface_case{"system_chooses", {}, "lo", "10.0.0.5"}),
    case_name<interface_case>);

struct ipv6_case {
  std::string name;
  strings args;        // besides the group, -c 1 and -i
  std::string device;  // to send on
  std::string source;
  int hop_limit;
};

class sends_ipv6 : public ipv6_link, public ::testing::WithParamInterface<ipv6_case> {};

// The member on v6b gets what goes out of v6a over the pair, and what goes out of v6b looped
// back; the source address tells the device.
TEST_P(sends_ipv6, on_the_named_interface_with_its_hop_limit) {
  // Joined on v6b in each case, whichever end sends; so the arrival device below is v6b throughout
  // and only the source address tells the two ends apart.
  member ours("ff15::1", default_port, "v6b");
  strings args = {"-g", "ff15::1", "-c", "1", "-i", GetParam().device};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  outcome result = run_castfeed(args);
  EXPECT_EQ(result.status, 0) << result.errors;
  std::vector<arrival> arrivals = ours.receive(1);
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].payload, default_text);
  EXPECT_EQ(arrivals[0].source, GetParam().source);
  EXPECT_EQ(arrivals[0].device, int(if_nametoindex("v6b")));
  EXPECT_EQ(arrivals[0].ttl, GetParam().hop_limit);
}

// Hop limits 7 and 255 arrive unreduced, as the pair is a single link with no router between its
// ends.
INSTANTIATE_TEST_SUITE_P(
    castfeed, sends_ipv6,
    ::testing::Values(ipv6_case{"default_hop_limit", {}, "v6a", "2001:db8::1", 1},
                      ipv6_case{"hop_limit_7", {"-t", "7"}, "v6a", "2001:db8::1", 7},
                      ipv6_case{"hop_limit_255", {"-t", "255"}, "v6a", "2001:db8::1", 255},
                      ipv6_case{"other_interface", {}, "v6b", "2001:db8::b", 1}),
    case_name<ipv6_case>);

// What the kernel no longer allows ends the run: what went out before is told.
struct loss_case {
  std::string name;
  strings args;
  std::string command;
  strings reasons;  // the system texts the kernel may give, depending on when the send comes
};

class lost_while_sending : public interfaces, public ::testing::WithParamInterface<loss_case> {};

TEST_P(lost_while_sending, reports_the_system_text_and_what_went_out) {
  castfeed_process castfeed({.args = GetParam().args});
  // Five datagrams out means that the start and the first sends went well, so the failure that the
  // command brings about falls in the middle of the stream.
  ASSERT_TRUE(wait_until([] { return udp_counter("OutDatagrams") >= 5; }));
  sandbox::must(GetParam().command);
  outcome result = castfeed.wait_for_exit(5s);
  EXPECT_EQ(result.status, 1);
  std::string prefix = "castfeed: sending to 224.1.1.1:4444 failed: ";
  // Asserted before the text is cut up: the reason is whatever stands between this prefix and the
  // end of the first line.
  ASSERT_EQ(result.errors.substr(0, prefix.size()), prefix) << result.errors;
  std::size_t end = result.errors.find('\n');
  ASSERT_NE(end, std::string::npos) << result.errors;
  std::string reason = result.errors.substr(prefix.size(), end - prefix.size());
  const strings &reasons = GetParam().reasons;
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end()) << reason;
  // Takes all that follows the first line. As read_summary compares the whole text, anything
  // besides the one summary line fails here.
  std::optional<summary> told = read_summary(result.errors.substr(end + 1));
  ASSERT_TRUE(told) << result.errors;
  // The send that failed must not be counted: the summary equals what the kernel let out.
  EXPECT_EQ(told->datagrams, static_cast<unsigned long long>(udp_counter("OutDatagrams")));
}

// Without -i the kernel sends out of the device that holds the source address it chose at
// connect time, so removing the route alone changes nothing; removing that address does.
// A removed device is down for a moment first: a send in that moment finds no route, a later
// one no device.
INSTANTIATE_TEST_SUITE_P(castfeed, lost_while_sending,
                         ::testing::Values(loss_case{"interface_down",
                                                     {"-r", "100", "-i", "10.0.0.1"},
                                                     "ip link set cf0a down",
                                                     {"Network is unreachable"}},
                                           loss_case{"interface_removed",
                                                     {"-r", "100", "-i", "10.0.0.1"},
                                                     "ip link del cf0a",
                                                     {"Network is unreachable", "No such device"}},
                                           loss_case{"source_address_removed",
                                                     {"-r", "100"},
                                                     "ip addr del 10.0.0.5/32 dev lo",
                                                     {"Network is unreachable"}}),
                         case_name<loss_case>);

// ---- a terminal on standard error ----

TEST_F(in_namespace, progress_on_a_terminal_about_once_a_second) {
  castfeed_process castfeed({.args = {"-r", "20"}, .terminal = true});
  std::string seen;
  // Progress comes about once a second, so two carriage returns take a few seconds; 8 s leaves
  // room for a slow start.
  EXPECT_TRUE(wait_until(
      [&] {
        seen = castfeed.read_for(20ms);
        return std::count(seen.begin(), seen.end(), '\r') >= 2;
      },
      8s))
      << seen;
  kill(castfeed.pid(), SIGINT);
  outcome result = castfeed.wait_for_exit(5s);
  // "\r" and a progress line, twice or more; then "\r", erase to the end of the line, the summary.
  strings parts = split(result.output, '\r');
  // At least four parts: the empty one before the first carriage return, two progress lines, and
  // the summary.
  ASSERT_GE(parts.size(), 4u) << result.output;
  // Nothing may stand before the first carriage return. In the loop below a malformed line counts
  // as -1 second, which is not above the value before it, so it fails there too.
  EXPECT_EQ(parts.front(), "");
  // About once a second: no two lines show the same second.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i)
    EXPECT_GT(progress_seconds(parts[i]), i == 1 ? 0.0 : progress_seconds(parts[i - 1]))
        << parts[i];
  // These three characters erase what is left of the progress line, which would otherwise show
  // behind a shorter summary. They are cut off before the rest is read as a summary.
  ASSERT_EQ(parts.back().substr(0, 3), "\x1b[K");
  EXPECT_TRUE(read_summary(parts.back().substr(3))) << parts.back();
  EXPECT_EQ(result.status, 0);
}

// ---- a ping across hosts ----

// A host of its own on the test's bridge, 10.1.0.N, where castwatch --echo answers.
struct echo_host {
  // Host n is joined by a veth pair: the end ecN stays in the test's namespace as a port of br0,
  // the end ec is created inside the host's own namespace. br0 must exist already.
  explicit echo_host(int n) : address("10.1.0." + std::to_string(n)) {
    std::string pid = std::to_string(ns.pid()), ours = "ec" + std::to_string(n);
    sandbox::must("ip link add " + ours + " type veth peer name ec netns " + pid);
    sandbox::must("ip link set " + ours + " master br0 up");
    // Done inside the host: its end gets the address, and the multicast range is routed to it. A
    // failure is only recorded, as a constructor cannot use ASSERT.
    EXPECT_EQ(run("ip link set lo up && ip link set ec up && ip addr add " + address +
                  "/24 dev ec && ip route add 224.0.0.0/4 dev ec"),
              0);
    // nsenter with -n enters just the network namespace of the process that holds it, so castwatch
    // sees ec and the route but the usual files.
    castwatch = std::make_unique<program_process>(castwatch_path,
                                                  launch{.args = {"--echo", "-i", "ec"},
                                                         .wrapper = {"nsenter", "-t", pid, "-n"},
                                                         .capture_errors = true});
  }

  // True once the group is listed on the host's device, which grep -q reports by status 0 alone.
  bool joined() const { return run("ip maddr show dev ec | grep -q 224.1.1.1") == 0; }

  // A shell command in the host's namespace, whole: nsenter alone would take only its first
  // command there.
  int run(const std::string &command) const { return ns.run("sh -c '" + command + "'"); }

  std::string address;
  // Members are made in this order before the constructor's body runs, so the namespace and its
  // pid are there for the first command.
  sandbox::netns_holder ns;
  std::unique_ptr<program_process> castwatch;  // ends before its namespace
};

// The test's namespace sends on br0, whose ports lead to three hosts.
class three_echoes : public in_namespace {
 protected:
  void SetUp() override {
    in_namespace::SetUp();
    // Without snooping the bridge sends multicast to all its ports, so delivery does not hang on
    // what it has learnt about members.
    sandbox::must(
        "ip link add br0 type bridge mcast_snooping 0 && ip link set br0 up && "
        "ip addr add 10.1.0.1/24 dev br0");
    for (int n = 2; n <= 4; ++n) hosts.push_back(std::make_unique<echo_host>(n));
    // A host that had not joined yet would miss the first datagrams, and the ping would count them
    // as lost.
    ASSERT_TRUE(wait_until([&] {
      return std::all_of(hosts.begin(), hosts.end(), [](const auto &h) { return h->joined(); });
    }));
  }

  std::vector<std::unique_ptr<echo_host>> hosts;
};

struct host_line {
  std::string host;
  unsigned back = 0, sent = 0, lost = 0;
  double min = -1, median = -1, max = -1;
};

// The lines of the hosts, each read back and written again in the program's form.
std::vector<host_line> host_lines(const std::string &output) {
  std::vector<host_line> lines;
  for (const std::string &line : split(output, '\n')) {
    host_line h;
    char host[64] = "";
    // Lines that do not yield all seven values, such as the one with the number of hosts, are
    // passed over. The set of digits and points takes IPv4 addresses only.
    if (std::sscanf(line.c_str(),
                    "%63[0-9.]: %u of %u back, %u lost, round trip min %lf ms, median %lf ms, "
                    "max %lf ms",
                    host, &h.back, &h.sent, &h.lost, &h.min, &h.median, &h.max) != 7)
      continue;
    char again[256];
    std::snprintf(again, sizeof again,
                  "%s: %u of %u back, %u lost, round trip min %.3f ms, median %.3f ms, max "
                  "%.3f ms",
                  host, h.back, h.sent, h.lost, h.min, h.median, h.max);
    // The scan would accept other numbers of decimals or text after the last "ms"; writing the
    // line again rules that out.
    EXPECT_EQ(line, again);
    h.host = host;
    lines.push_back(h);
  }
  return lines;
}

// Every tenth datagram that reaches the third host is dropped by its firewall: one command
// shows which hosts the stream reaches, what each lost, and how fast each answers.
TEST_F(three_echoes, ping_counts_each_hosts_answers) {
  // Tried before anything is set up, so that a kernel without nftables gives a skipped test and
  // not a failed one.
  if (hosts[2]->run("nft list tables >/dev/null") != 0)
    GTEST_SKIP() << "nft cannot work here (a kernel without nftables, or no nft)";
  // The rule's counter runs from 0 to 9 and drops at 9: datagrams 10, 20 and 30 of the 30 are lost
  // and 27 are answered. The rule stands in double quotes because run() puts the whole command in
  // single ones.
  ASSERT_EQ(hosts[2]->run("nft add table inet losses && nft add chain inet losses incoming "
                          "\"{ type filter hook input priority 0; }\" && nft add rule inet "
                          "losses incoming udp dport 4444 numgen inc mod 10 == 9 drop"),
            0);
  outcome result = run_castfeed({"--ping", "-i", "br0", "-c", "30", "-r", "200", "--expect", "3"});
  // Status 2 here: as many hosts answered as expected, but not every datagram.
  EXPECT_EQ(result.status, 2) << result.output << result.errors;
  std::vector<host_line> lines = host_lines(result.output);
  ASSERT_EQ(lines.size(), 3u) << result.output;
  const unsigned expected_back[] = {30, 30, 27};
  for (std::size_t i = 0; i < 3; ++i) {
    // The lines are expected in the order of the addresses, which is the order in which the hosts
    // were made.
    EXPECT_EQ(lines[i].host, hosts[i]->address);
    EXPECT_EQ(lines[i].back, expected_back[i]) << lines[i].host;
    EXPECT_EQ(lines[i].sent, 30u);
    EXPECT_EQ(lines[i].lost, 30 - expected_back[i]) << lines[i].host;
    EXPECT_GT(lines[i].min, 0);
    EXPECT_LE(lines[i].min, lines[i].median);
    EXPECT_LE(lines[i].median, lines[i].max);
    EXPECT_LT(lines[i].max, 1000);  // the grace for the last answers
  }
  EXPECT_NE(result.output.find("3 hosts answered, 3 expected\n"), std::string::npos);

  // Without the firewall every host answers everything, but a fourth was expected.
  ASSERT_EQ(hosts[2]->run("nft delete table inet losses"), 0);
  outcome again = run_castfeed({"--ping", "-i", "br0", "-c", "10", "-r", "200", "--expect", "4"});
  // Status 3 here: fewer hosts answered than expected, although those that did lost nothing.
  EXPECT_EQ(again.status, 3) << again.output;
  for (const host_line &line : host_lines(again.output)) EXPECT_EQ(line.back, 10u) << line.host;
  EXPECT_NE(again.output.find("3 hosts answered, 4 expected\n"), std::string::npos);
  // The same ping with the right number of hosts, so the status 3 before it came from the
  // expectation alone.
  outcome enough = run_castfeed({"--ping", "-i", "br0", "-c", "10", "-r", "200", "--expect", "3"});
  EXPECT_EQ(enough.status, 0) << enough.output;
}

}  // namespace

int main(int argc, char **argv) {
  return sandbox::gtest_main(argc, argv, skip_reason(default_port));
}
