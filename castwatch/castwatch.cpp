// castwatch: joins IPv4 or IPv6 multicast groups and prints every datagram sent to its port.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int max_interfaces = 16;
constexpr int max_groups = 16;
// The largest UDP payload: 65535 less the IPv4 header and UDP's, or less UDP's alone, as the
// IPv6 payload length leaves the IPv6 header out (jumbograms aside).
constexpr std::size_t max_ipv4_payload = 65507;
constexpr std::size_t max_ipv6_payload = 65527;
constexpr int multicast_ttl = 2;
constexpr long long microseconds_per_second = 1000000;
constexpr double far_deadline_seconds = 1e9;  // some 31 years: as good as none
// castfeed -n puts its send time, nanoseconds since 1970 in 64 bits, after the number.
constexpr std::size_t number_size = 4;
constexpr std::size_t stamped_size = number_size + 8;

// Exit statuses of a run that -c or -w ends, besides 0 for a whole stream; 1 stays the status
// of a command-line error and of a failed set-up or receive.
constexpr int status_numbers_wrong = 2;  // numbers lost, duplicated or out of order
constexpr int status_too_few = 3;        // the deadline came before COUNT datagrams, or any

const char version_text[] = "castwatch version 3.0\n";
const char join_message[] = "setsockopt() IP_ADD_MEMBERSHIP failed.\n";
const char default_group[] = "224.1.1.1";

// An IPv4 or an IPv6 address; AF_UNSPEC for none.
struct ip_address {
  sa_family_t family = AF_UNSPEC;
  in_addr v4{};
  in6_addr v6{};
};

// An interface to join the groups on, as typed and then found. One given by an IPv4 address
// keeps it, and an IPv4 join names the interface by that address; otherwise a join names it by
// its index. Neither: the system chooses.
struct interface {
  const char *text = nullptr;
  in_addr address{htonl(INADDR_ANY)};
  unsigned index = 0;
};

struct group {
  const char *text;  // as typed
  ip_address address;
};

struct settings {
  std::vector<group> groups;  // none given: the default group alone
  int TEST_PORT = 4444;
  int NUM = 0;
  interface IP[max_interfaces] = {};
  int ip_count = 0;
  ip_address source;  // with a family: datagrams from this sender only
  const char *source_text = nullptr;
  long long count = 0;          // per group; 0: no end by count
  double deadline_seconds = 0;  // 0: no deadline
  bool json = false;
  bool same_clock = false;
  bool echo = false;
  const char *alone = nullptr;  // -v or -h, which want no other argument
};

// ---- messages ----

// Everything but the datagrams' lines goes to standard error, so that a file of the lines
// holds nothing else and a terminal still shows why a run failed.
[[noreturn]] void fail(const char *message) {
  std::fflush(stdout);
  std::fputs(message, stderr);
  std::exit(1);
}

// The step's message, then the system's reason on a line of its own.
[[noreturn]] void fail_step(const char *message) {
  int error = errno;
  std::fflush(stdout);
  std::fprintf(stderr, "%s%s\n", message, std::strerror(error));
  std::exit(1);
}

// Status 0 only if the text reached the output: castwatch -h > /dev/full fails.
[[noreturn]] void exit_after_output() {
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

// ---- the values of the options ----

// Decimal digits only: no sign, no space, nothing after the number.
bool read_whole_number(const char *text, long long low, long long high, long long &value) {
  if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return false;
  errno = 0;
  value = std::strtoll(text, nullptr, 10);
  return errno == 0 && value >= low && value <= high;
}

// Four decimal parts of one to three digits: 239.001.2.3 is 239.1.2.3, where inet_addr would
// read 010 as octal 8 and take 224.1.1 as 224.1.0.1.
bool read_dotted(const char *text, in_addr &address) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *text++ != '.') return false;
    std::size_t digits = std::strspn(text, "0123456789");
    if (digits == 0 || digits > 3) return false;
    unsigned byte = unsigned(std::strtoul(text, nullptr, 10));
    if (byte > 255) return false;
    value = value << 8 | byte;
    text += digits;
  }
  address.s_addr = htonl(value);
  return *text == '\0';
}

bool read_address(const char *text, ip_address &a) {
  a.family = read_dotted(text, a.v4)                 ? AF_INET
             : inet_pton(AF_INET6, text, &a.v6) == 1 ? AF_INET6
                                                     : AF_UNSPEC;
  return a.family != AF_UNSPEC;
}

bool is_multicast(const ip_address &a) {
  return a.family == AF_INET ? IN_MULTICAST(ntohl(a.v4.s_addr)) : IN6_IS_ADDR_MULTICAST(&a.v6);
}

bool is_unspecified(const ip_address &a) {
  return a.family == AF_INET ? a.v4.s_addr == htonl(INADDR_ANY) : IN6_IS_ADDR_UNSPECIFIED(&a.v6);
}

bool same_address(const ip_address &a, const ip_address &b) {
  if (a.family != b.family) return false;
  return a.family == AF_INET ? a.v4.s_addr == b.v4.s_addr : IN6_ARE_ADDR_EQUAL(&a.v6, &b.v6);
}

ip_address address_of(const sockaddr &s) {
  ip_address a;
  a.family = s.sa_family;
  if (s.sa_family == AF_INET) a.v4 = reinterpret_cast<const sockaddr_in &>(s).sin_addr;
  if (s.sa_family == AF_INET6) a.v6 = reinterpret_cast<const sockaddr_in6 &>(s).sin6_addr;
  return a;
}

// Every address of the host's interfaces, each with its interface's index.
std::vector<std::pair<ip_address, unsigned>> local_addresses() {
  std::vector<std::pair<ip_address, unsigned>> result;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs *i = list; i != nullptr; i = i->ifa_next)
    if (i->ifa_addr != nullptr &&
        (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6))
      result.emplace_back(address_of(*i->ifa_addr), if_nametoindex(i->ifa_name));
  freeifaddrs(list);
  return result;
}

// The index of the interface that holds the address, 0 if none does.
unsigned index_of_address(const ip_address &a) {
  for (const auto &[local, index] : local_addresses())
    if (same_address(local, a)) return index;
  return 0;
}

// Digits with at most one point: strtod alone would also take signs, white space,
// hexadecimal, exponents, "inf" and "nan".
bool is_plain_decimal(const char *text) {
  const char *digits = "0123456789";
  std::size_t whole = std::strspn(text, digits);
  bool point = text[whole] == '.';
  std::size_t fraction = point ? std::strspn(text + whole + 1, digits) : 0;
  return whole + fraction > 0 && text[whole + (point ? 1 + fraction : 0)] == '\0';
}

// What a store function found wrong with a value.
enum refusal { accepted, bad, repeated, one_too_many };

refusal store_group(settings &s, const char *value) {
  group g{value, {}};
  if (!read_address(value, g.address) || !is_multicast(g.address)) return bad;
  for (const group &earlier : s.groups)
    if (same_address(earlier.address, g.address)) return repeated;
  if (s.groups.size() == max_groups) return one_too_many;
  s.groups.push_back(g);
  return accepted;
}

refusal store_port(settings &s, const char *value) {
  long long port = 0;
  if (!read_whole_number(value, 1, 65535, port)) return bad;
  s.TEST_PORT = int(port);
  return accepted;
}

// The interface is looked up once every option is read.
refusal store_interface(settings &s, const char *value) {
  if (s.ip_count == max_interfaces) return one_too_many;
  s.IP[s.ip_count++].text = value;
  return accepted;
}

refusal store_source(settings &s, const char *value) {
  ip_address source;
  if (!read_address(value, source) || is_multicast(source) || is_unspecified(source)) return bad;
  s.source = source;
  s.source_text = value;
  return accepted;
}

refusal store_count(settings &s, const char *value) {
  return read_whole_number(value, 1, LLONG_MAX, s.count) ? accepted : bad;
}

refusal store_deadline(settings &s, const char *value) {
  if (!is_plain_decimal(value)) return bad;
  double seconds = std::strtod(value, nullptr);
  if (!std::isfinite(seconds) || seconds <= 0) return bad;
  s.deadline_seconds = std::min(seconds, far_deadline_seconds);
  return accepted;
}

refusal set_numeric(settings &s, const char *) {
  s.NUM = 1;
  return accepted;
}

refusal set_json(settings &s, const char *) {
  s.json = true;
  return accepted;
}

refusal set_same_clock(settings &s, const char *) {
  s.same_clock = true;
  return accepted;
}

refusal set_echo(settings &s, const char *) {
  s.echo = true;
  s.NUM = 1;
  return accepted;
}

refusal ask_alone(settings &, const char *) { return accepted; }

// The one table of the command line: it parses, and it prints -h.
struct option {
  const char *name;
  const char *value_name;  // nullptr: the option takes no value
  const char *what;        // the value in a message
  refusal (*store)(settings &, const char *value);
  const char *meaning;
  const char *expected;  // what a good value looks like, for the message on a bad one
  int limit;             // how often it may be given; 1: a later one replaces an earlier one
};

const option options[] = {
    {"-g", "group", "group", store_group,
     "A multicast group to join, IPv4 or IPv6; repeat for several, each counted on its own. "
     "The default group is 224.1.1.1.",
     "an IPv4 multicast address, 224.0.0.0 to 239.255.255.255, or an IPv6 one, ff00::/8",
     max_groups},
    {"-p", "port", "port", store_port,
     "The UDP port to bind, 1 to 65535. The default port is 4444.", "a number from 1 to 65535", 1},
    {"-i", "interface", "interface", store_interface,
     "An interface to join on, by name or by one of its addresses; repeat for several. By "
     "default the system chooses.",
     "the name or a local address of an interface", max_interfaces},
    {"-s", "source", "source", store_source,
     "Join for this one sender only (source-specific multicast); nothing else is counted.",
     "the unicast IPv4 or IPv6 address of a sender", 1},
    {"-n", nullptr, nullptr, set_numeric,
     "Numeric mode: each datagram starts with a sequence number, as castfeed -n sends it.", nullptr,
     1},
    {"-c", "count", "count", store_count, "End after that many datagrams of each group.",
     "a whole number from 1", 1},
    {"-w", "seconds", "deadline", store_deadline, "End after that many seconds from the join.",
     "a positive number of seconds, such as 10 or 0.5", 1},
    {"--json", nullptr, nullptr, set_json,
     "One JSON object a line on standard output, for every datagram, report and summary.", nullptr,
     1},
    {"--same-clock", nullptr, nullptr, set_same_clock,
     "The senders share this host's clock: report the one-way delay.", nullptr, 1},
    {"--echo", nullptr, nullptr, set_echo,
     "Numeric mode that answers each numbered datagram with its first 12 bytes to its sender "
     "by unicast, for castfeed --ping.",
     nullptr, 1},
    {"-v", nullptr, nullptr, ask_alone, "Print version information.", nullptr, 1},
    {"-h", nullptr, nullptr, ask_alone, "Print the command usage.", nullptr, 1},
};

const option *find_option(const char *arg) {
  for (const option &o : options)
    if (std::strcmp(o.name, arg) == 0) return &o;
  return nullptr;
}

bool is_alone(const option &o) { return o.store == ask_alone; }

// ---- the help ----

// "-g group", the column that the meanings start after.
std::string option_label(const option &o) {
  return o.value_name ? std::string(o.name) + " " + o.value_name : o.name;
}

// "[-g group]...": the synopsis lists every option but -v and -h.
std::string usage_text() {
  std::string usage = "Usage: castwatch", line = usage;
  const std::string indent(usage.size(), ' ');
  for (const option &o : options) {
    if (is_alone(o)) continue;
    std::string item = " [" + option_label(o) + "]" + (o.limit > 1 ? "..." : "");
    if (line.size() + item.size() > 79) {
      usage += "\n" + indent;
      line = indent;
    }
    usage += item;
    line += item;
  }
  return usage + "\n       castwatch -v | -h\n";
}

// The meaning wrapped at word boundaries to fit beside its label.
std::string wrapped(const char *meaning, std::size_t column, std::size_t width) {
  std::string text, line;
  for (const char *word = meaning; *word != '\0';) {
    std::size_t length = std::strcspn(word, " ");
    if (!line.empty() && line.size() + 1 + length > width) {
      text += line + "\n" + std::string(column, ' ');
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line.append(word, length);
    word += length + std::strspn(word + length, " ");
  }
  return text + line + "\n";
}

std::string help_text() {
  std::size_t label_width = 0;
  for (const option &o : options) label_width = std::max(label_width, option_label(o).size());
  const std::size_t column = 2 + label_width + 2;
  std::string text = std::string(version_text) + usage_text() + "\n";
  for (const option &o : options) {
    std::string label = option_label(o);
    text += "  " + label + std::string(column - 2 - label.size(), ' ') +
            wrapped(o.meaning, column, 79 - column);
  }
  return text;
}

// ---- reading the command line ----

[[noreturn]] void fail_command_line(const std::string &message) {
  std::fprintf(stderr, "castwatch: %s\n%s", message.c_str(), usage_text().c_str());
  std::exit(1);
}

std::string quoted(const char *text) { return std::string("'") + text + "'"; }

std::string with_article(const char *noun) {
  return (std::strchr("aeiou", noun[0]) ? "an " : "a ") + std::string(noun);
}

[[noreturn]] void fail_value(const option &o, const char *value, refusal why) {
  std::string what = o.what;
  if (why == one_too_many)
    fail_command_line("option " + quoted(o.name) + " given more than " + std::to_string(o.limit) +
                      " times");
  if (why == repeated)
    fail_command_line("option " + quoted(o.name) + ": " + what + " " + quoted(value) +
                      " given twice");
  fail_command_line("option " + quoted(o.name) + ": bad " + what + " " + quoted(value) +
                    ": expected " + o.expected);
}

// Every value follows its option. An option where the value should be means the value was
// left out, which a script's empty variable does.
void read_options(int argc, char **argv, settings &s) {
  for (int i = 1; i < argc; ++i) {
    const option *o = find_option(argv[i]);
    if (o == nullptr && argv[i][0] == '-' && argv[i][1] != '\0')
      fail_command_line("unknown option " + quoted(argv[i]));
    if (o == nullptr)
      fail_command_line("extra argument " + quoted(argv[i]) + ": it follows no option");
    if (is_alone(*o) && argc != 2)
      fail_command_line("option " + quoted(o->name) + " takes no other argument");
    if (is_alone(*o)) s.alone = o->name;
    const char *value = nullptr;
    if (o->value_name) {
      if (i + 1 == argc || find_option(argv[i + 1]) != nullptr)
        fail_command_line("option " + quoted(o->name) + " needs " + with_article(o->what));
      value = argv[++i];
    }
    if (refusal why = o->store(s, value); why != accepted) fail_value(*o, value, why);
  }
}

void handle_alone(const settings &s) {
  if (s.alone == nullptr) return;
  std::fputs(std::strcmp(s.alone, "-v") == 0 ? version_text : help_text().c_str(), stdout);
  exit_after_output();
}

// Known only once every option is read: the order of -g and -s is free.
void check_source_family(const settings &s) {
  if (s.source.family == AF_UNSPEC) return;
  for (const group &g : s.groups)
    if (g.address.family != s.source.family)
      fail_command_line(std::string("option '-s': bad source ") + quoted(s.source_text) +
                        ": expected an " + (g.address.family == AF_INET ? "IPv4" : "IPv6") +
                        " address, as the group " + g.text + " is one");
}

bool find_interface(interface &entry) {
  ip_address address;
  if (!read_address(entry.text, address)) {
    entry.index = if_nametoindex(entry.text);
  } else {
    if (address.family == AF_INET) entry.address = address.v4;
    entry.index = index_of_address(address);
  }
  return entry.index != 0;
}

void find_interfaces(settings &s) {
  for (int i = 0; i < s.ip_count; ++i)
    if (!find_interface(s.IP[i])) fail_value(*find_option("-i"), s.IP[i].text, bad);
}

settings read_command_line(int argc, char **argv) {
  settings s;
  read_options(argc, argv, s);
  handle_alone(s);
  if (s.groups.empty()) store_group(s, default_group);
  check_source_family(s);
  find_interfaces(s);
  return s;
}

// ---- the sockets ----

sockaddr_storage socket_address(const ip_address &a, int port) {
  sockaddr_storage storage{};
  if (a.family == AF_INET) {
    auto &in = reinterpret_cast<sockaddr_in &>(storage);
    in.sin_family = AF_INET;
    in.sin_addr = a.v4;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = a.v6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
  }
  return storage;
}

socklen_t socket_address_length(sa_family_t family) {
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void set_option(int fd, int level, int name, const void *value, socklen_t length,
                const char *message) {
  if (setsockopt(fd, level, name, value, length) != 0) fail_step(message);
}

void set_int_option(int fd, int level, int name, int value, const char *message) {
  set_option(fd, level, name, &value, sizeof value, message);
}

void bind_port(int fd, sa_family_t family, int port) {
  ip_address wildcard;
  wildcard.family = family;
  sockaddr_storage address = socket_address(wildcard, port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), socket_address_length(family)) != 0)
    fail_step("bind() failed.\n");
}

// The one request that joins a source on an interface named by its index, in either family.
void join_source_by_index(int fd, const settings &s, const group &g, unsigned index) {
  group_source_req request{};
  request.gsr_interface = index;
  request.gsr_group = socket_address(g.address, 0);
  request.gsr_source = socket_address(s.source, 0);
  set_option(fd, g.address.family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP,
             &request, sizeof request, "setsockopt() MCAST_JOIN_SOURCE_GROUP failed.\n");
}

void join_ipv4_by_address(int fd, const settings &s, const group &g, in_addr interface_address) {
  if (s.source.family == AF_UNSPEC) {
    ip_mreq request{g.address.v4, interface_address};
    set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request, join_message);
    return;
  }
  ip_mreq_source request{g.address.v4, interface_address, s.source.v4};
  set_option(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request,
             "setsockopt() IP_ADD_SOURCE_MEMBERSHIP failed.\n");
}

void join_ipv4(int fd, const settings &s, const group &g, const interface &on) {
  if (on.address.s_addr != htonl(INADDR_ANY) || on.index == 0)
    return join_ipv4_by_address(fd, s, g, on.address);
  if (s.source.family != AF_UNSPEC) return join_source_by_index(fd, s, g, on.index);
  ip_mreqn request{g.address.v4, {htonl(INADDR_ANY)}, int(on.index)};
  set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request, join_message);
}

void join_ipv6(int fd, const settings &s, const group &g, const interface &on) {
  if (s.source.family != AF_UNSPEC) return join_source_by_index(fd, s, g, on.index);
  ipv6_mreq request{g.address.v6, on.index};
  set_option(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request,
             "setsockopt() IPV6_JOIN_GROUP failed.\n");
}

// What the set-up does differently in the two families.
struct family_steps {
  sa_family_t family;
  void (*join)(int fd, const settings &s, const group &g, const interface &on);
  int level;
  int hops_option;
  const char *hops_message;
  int loop_option;
  const char *loop_message;
  int information_option;  // the destination and the interface of each datagram
  const char *information_message;
  std::size_t largest_payload;
};

const family_steps families[] = {
    {AF_INET, join_ipv4, IPPROTO_IP, IP_MULTICAST_TTL, "setsockopt() IP_MULTICAST_TTL failed.\n",
     IP_MULTICAST_LOOP, "setsockopt() IP_MULTICAST_LOOP failed.\n", IP_PKTINFO,
     "setsockopt() IP_PKTINFO failed.\n", max_ipv4_payload},
    {AF_INET6, join_ipv6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS,
     "setsockopt() IPV6_MULTICAST_HOPS failed.\n", IPV6_MULTICAST_LOOP,
     "setsockopt() IPV6_MULTICAST_LOOP failed.\n", IPV6_RECVPKTINFO,
     "setsockopt() IPV6_RECVPKTINFO failed.\n", max_ipv6_payload},
};

// One socket per family of the groups, bound to the port and joined to each of them.
struct endpoint {
  const family_steps *steps;
  int fd = -1;
  bool with_information = false;  // datagrams come with their destination and interface
  std::vector<unsigned char> buffer = {};
};

void join_on_interfaces(int fd, const settings &s, const group &g, const family_steps &f) {
  if (s.ip_count == 0) f.join(fd, s, g, interface{});
  for (int i = 0; i < s.ip_count; ++i) f.join(fd, s, g, s.IP[i]);
}

// The destination tells the groups on one socket apart; JSON names the interface too.
endpoint set_up_socket(const settings &s, const family_steps &f) {
  endpoint e{&f};
  e.fd = socket(f.family, SOCK_DGRAM, 0);
  if (e.fd < 0) fail_step("socket() failed.\n");
  set_int_option(e.fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt() SO_REUSEADDR failed.\n");
  // Without it the socket would also take IPv4 datagrams to the port, from mapped addresses.
  if (f.family == AF_INET6)
    set_int_option(e.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt() IPV6_V6ONLY failed.\n");
  // Before the join: the kernel notes a datagram's interface when it queues it, and only for
  // a socket that asked by then (interface 0 otherwise).
  e.with_information = s.groups.size() > 1 || s.json;
  if (e.with_information)
    set_int_option(e.fd, f.level, f.information_option, 1, f.information_message);
  bind_port(e.fd, f.family, s.TEST_PORT);
  for (const group &g : s.groups)
    if (g.address.family == f.family) join_on_interfaces(e.fd, s, g, f);
  set_int_option(e.fd, f.level, f.hops_option, multicast_ttl, f.hops_message);
  set_int_option(e.fd, f.level, f.loop_option, 0, f.loop_message);
  e.buffer.resize(f.largest_payload);
  return e;
}

std::vector<endpoint> set_up_sockets(const settings &s) {
  std::vector<endpoint> endpoints;
  for (const family_steps &f : families)
    if (std::any_of(s.groups.begin(), s.groups.end(),
                    [&](const group &g) { return g.address.family == f.family; }))
      endpoints.push_back(set_up_socket(s, f));
  for (const group &g : s.groups)
    std::fprintf(stderr, "Now receiving from multicast group: %s\n", g.text);
  return endpoints;
}

// ---- text on a terminal ----

// Well-formed UTF-8 (RFC 3629): lead bytes, the length they start and the range of the byte
// after them, which excludes overlong forms, surrogates and code points past U+10FFFF.
struct utf8_lead {
  unsigned char first, last;
  std::size_t length;
  unsigned char second_low, second_high;
};

const utf8_lead utf8_leads[] = {
    {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
    {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
    {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
};

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xbf; }

// The length of the UTF-8 sequence that starts the text, 0 if it is no well-formed one.
std::size_t utf8_length(const unsigned char *text, std::size_t left) {
  for (const utf8_lead &lead : utf8_leads) {
    if (text[0] < lead.first || text[0] > lead.last) continue;
    if (left < lead.length || text[1] < lead.second_low || text[1] > lead.second_high) return 0;
    return std::all_of(text + 2, text + lead.length, is_continuation) ? lead.length : 0;
  }
  return 0;
}

// One character: an ASCII byte, a UTF-8 sequence, or a lone byte that is neither (0 then).
std::size_t character_length(const unsigned char *text, std::size_t left) {
  return text[0] < 0x80 ? 1 : utf8_length(text, left);
}

char32_t code_point(const unsigned char *character, std::size_t length) {
  if (length == 1) return character[0];
  char32_t value = character[0] & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) value = value << 6 | (character[k] & 0x3f);
  return value;
}

// What a terminal acts on, what forges a line or what changes the look of the line unseen:
// the C0 controls but tab (line feed too: a datagram's own line feed would start a line that
// looks like castwatch's), DEL and the C1 controls (U+009B is CSI); the line and paragraph
// separators; and every format character of Unicode 15.1 (general category Cf), among them
// the soft hyphen, the zero-width characters, the marks and isolates that reorder the text
// after them (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the tags.
const char32_t escaped_ranges[][2] = {
    {0x00, 0x08},       {0x0a, 0x1f},       {0x7f, 0x9f},       {0xad, 0xad},
    {0x600, 0x605},     {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},
    {0x890, 0x891},     {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},
    {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},
    {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
    {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
};

bool is_escaped(char32_t c) {
  return std::any_of(std::begin(escaped_ranges), std::end(escaped_ranges),
                     [c](const char32_t(&range)[2]) { return c >= range[0] && c <= range[1]; });
}

// A byte that starts no well-formed character is escaped on its own, so that a terminal shows
// every byte that UTF-8 cannot hold.
void write_escaped(const unsigned char *text, std::size_t length) {
  for (std::size_t i = 0, n = 0; i < length; i += n) {
    n = character_length(text + i, length - i);
    bool escape = n == 0 || is_escaped(code_point(text + i, n));
    n = std::max<std::size_t>(n, 1);
    for (std::size_t k = i; k < i + n; ++k) {
      if (escape)
        std::printf("\\x%02x", text[k]);
      else
        std::putchar(text[k]);
    }
  }
}

// The datagram is not a C string: it may hold no zero at all, or one before its end.
std::size_t text_length(const unsigned char *payload, std::size_t length) {
  const void *zero = std::memchr(payload, '\0', length);
  return zero ? static_cast<std::size_t>(static_cast<const unsigned char *>(zero) - payload)
              : length;
}

// ---- JSON ----

// \uXXXX, beyond the BMP as a pair of surrogates.
void append_json_escape(std::string &out, char32_t c) {
  char escape[16];
  if (c < 0x10000)
    std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
  else
    std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x", unsigned(0xd800 + ((c - 0x10000) >> 10)),
                  unsigned(0xdc00 + ((c - 0x10000) & 0x3ff)));
  out += escape;
}

// A JSON string of the bytes: well-formed UTF-8 passes, the controls and the two characters
// that end or escape a string are escaped, and a byte that starts no character is U+FFFD.
// On a terminal the characters that text mode escapes there are escaped too, so that the
// objects cannot reorder or hide what the terminal shows.
void append_json_string(std::string &out, const unsigned char *text, std::size_t length,
                        bool on_terminal) {
  out += '"';
  for (std::size_t i = 0, n = 0; i < length; i += n) {
    n = character_length(text + i, length - i);
    char32_t c = n == 0 ? 0xfffd : code_point(text + i, n);
    if (n == 0 || c < 0x20 || (on_terminal && is_escaped(c))) {
      append_json_escape(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out.append(reinterpret_cast<const char *>(text + i), n);
    }
    n = std::max<std::size_t>(n, 1);
  }
  out += '"';
}

bool stdout_is_terminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

void append_json_string(std::string &out, const char *text) {
  append_json_string(out, reinterpret_cast<const unsigned char *>(text), std::strlen(text),
                     stdout_is_terminal());
}

// The line being built, its room kept from one object to the next.
std::string &json_line() {
  static std::string line;
  line.clear();
  return line;
}

// "name":value pieces of one object, which the caller closes with end_json.
void json_field(std::string &out, const char *name) {
  out += out.empty() ? "{\"" : ",\"";
  out += name;
  out += "\":";
}

void json_text(std::string &out, const char *name, const char *value) {
  json_field(out, name);
  append_json_string(out, value);
}

void json_number(std::string &out, const char *name, long long value) {
  json_field(out, name);
  out += std::to_string(value);
}

void json_milliseconds(std::string &out, const char *name, long long microseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", double(microseconds) / 1000);
  json_field(out, name);
  out += text;
}

void end_json(std::string &out) {
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// ---- the state of a run ----

// State that numeric mode carries from one datagram to the next, per group. The summary counts
// from the first number received: every number from the lowest to the highest is expected
// once. Numbers are unsigned 32 bits that wrap from 4294967295 to 0; the summary extends them
// to 64 bits, each taken as the nearest to the highest so far, so a wrap stays one stream.
struct sequence_state {
  std::uint32_t previous = 0;
  long long received = 0;
  long long lowest = 0, highest = 0;
  std::map<long long, long long> missing;  // the runs not received: first -> last number
  long long lost = 0;                      // the numbers in those runs
  long long duplicated = 0, out_of_order = 0;
};

// The one-way delays of a group: the least and the greatest exactly, and for the median and
// the 99th percentile every delay up to the sample's size (8 MiB), then a uniform sample of
// them all, so that a soak test of days at line rate keeps its memory.
constexpr std::size_t delay_sample_size = std::size_t{1} << 20;

struct delay_record {
  long long count = 0, min = 0, max = 0;
  std::vector<long long> sample = {};
  std::minstd_rand chooser = {};
};

// The interarrival jitter as RTP's receivers compute it (RFC 3550, 6.4.1), from the send times
// that castfeed puts into its datagrams; and, where sender and receiver share a clock, the
// one-way delay of each datagram.
struct timing_state {
  bool stamped = false;  // a datagram with a send time has come
  long long last_transit_us = 0;
  double jitter_us = 0;
  delay_record delays;
};

struct stream {
  const group *joined;
  sequence_state numbers;
  timing_state timing;
};

struct arrival {
  sockaddr_storage sender{};
  const unsigned char *payload = nullptr;
  std::size_t length = 0;
  ip_address destination;  // where the socket tells it
  unsigned interface_index = 0;
  long long at_us = 0;  // with -n or --json
};

struct run_state {
  const settings &s;
  std::vector<stream> streams = {};
  long long counter = 1;  // wider than int: at line rate a long run passes 2^31 datagrams
  bool escape = false;
  long long start_us = 0;  // the arrival of the first datagram
  bool started = false;
  std::vector<std::pair<ip_address, unsigned>> locals = {};  // the host's, once needed
  bool locals_read = false;
  std::map<unsigned, std::string> interface_names = {};
};

run_state make_run(const settings &s) {
  run_state r{s};
  for (const group &g : s.groups) r.streams.push_back({&g, {}, {}});
  r.escape = stdout_is_terminal();
  return r;
}

// The stream of the group the datagram was sent to; with one group every datagram counts.
stream *stream_of(run_state &r, const arrival &a) {
  if (r.streams.size() == 1) return &r.streams[0];
  for (stream &st : r.streams)
    if (same_address(st.joined->address, a.destination)) return &st;
  return nullptr;
}

// ---- the lines ----

// Dotted for IPv4; IPv6 text in brackets, which keep its colons apart from the port's.
struct sender_text {
  char host[INET6_ADDRSTRLEN + 2] = "";
  char bare[INET6_ADDRSTRLEN] = "";
  int port = 0;
};

sender_text describe(const sockaddr_storage &sender) {
  sender_text t;
  if (sender.ss_family == AF_INET6) {
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(sender);
    inet_ntop(AF_INET6, &in6.sin6_addr, t.bare, sizeof t.bare);
    std::snprintf(t.host, sizeof t.host, "[%s]", t.bare);
    t.port = ntohs(in6.sin6_port);
  } else {
    const auto &in = reinterpret_cast<const sockaddr_in &>(sender);
    inet_ntop(AF_INET, &in.sin_addr, t.bare, sizeof t.bare);
    std::memcpy(t.host, t.bare, sizeof t.bare);
    t.port = ntohs(in.sin_port);
  }
  return t;
}

// With several groups each line and report names its group; with one they are as they were.
const char *group_of_line(const run_state &r, const stream &st) {
  return r.streams.size() > 1 ? st.joined->text : nullptr;
}

// "Receive msg 1 from 10.0.0.5:3000: hello", with several groups "... from 10.0.0.5:3000 to
// 239.1.1.1: hello".
void print_text_line(const run_state &r, const stream &st, const sender_text &from,
                     const arrival &a) {
  std::printf("Receive msg %lld from %s:%d", r.counter, from.host, from.port);
  if (const char *g = group_of_line(r, st)) std::printf(" to %s", g);
  std::fputs(": ", stdout);
  std::size_t length = text_length(a.payload, a.length);
  if (r.escape)
    write_escaped(a.payload, length);
  else
    std::fwrite(a.payload, 1, length, stdout);
  std::putchar('\n');
}

long long now_us() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<long long>(now.tv_sec) * microseconds_per_second + now.tv_usec;
}

// Little-endian; bytes that a short datagram lacks count as zero.
std::uint64_t little_endian(const unsigned char *bytes, std::size_t size, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size && i < length; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::uint32_t sequence_number(const arrival &a) {
  return static_cast<std::uint32_t>(little_endian(a.payload, number_size, a.length));
}

// The send time in microseconds, 0 if the datagram carries none (an older castfeed, or -s 4).
long long send_time_us(const arrival &a) {
  if (a.length < stamped_size) return 0;
  return static_cast<long long>(little_endian(a.payload + number_size, 8, 8) / 1000);
}

// With several groups the group is a fifth column.
void print_numeric_line(const run_state &r, const stream &st, const sender_text &from,
                        long long elapsed_us, std::uint32_t number) {
  long long seconds = elapsed_us / microseconds_per_second;
  int milliseconds = static_cast<int>(elapsed_us % microseconds_per_second / 1000);
  std::printf("%5lld\t%s:%5d\t%lld.%03d\t%5u", r.counter, from.host, from.port, seconds,
              milliseconds, number);
  if (const char *g = group_of_line(r, st)) std::printf("\t%s", g);
  std::putchar('\n');
}

// ---- what a number says against the one before ----

enum report_kind { nothing, lost_one, lost_many, duplicate, gap };

struct report_form {
  const char *event;  // in JSON
  const char *first_name, *second_name;
  const char *before, *between, *after;  // the text line around the numbers
};

const report_form report_forms[] = {
    {},
    {"lost", "first", "last", "****************\nMessage not received: ", nullptr,
     "\n****************\n"},
    {"lost", "first", "last", "****************\nMessages not received: ", " to ",
     "\n****************\n"},
    {"duplicate", "sequence", nullptr, "Duplicate message received: ", nullptr, "\n"},
    {"out_of_order", "sequence", "previous", "****************\nGap detected: ", " from ",
     "\n****************\n"},
};

struct report {
  report_kind kind = nothing;
  std::uint32_t first = 0, second = 0;
};

// The first datagram is compared with 0 as it stands; every later one by the distance from
// the one before in the 32-bit circle (RFC 1982), so 4294967295 is followed by 0.
report compare(std::uint32_t number, std::uint32_t previous, bool first_datagram) {
  long long distance = first_datagram ? static_cast<long long>(number)
                                      : static_cast<std::int32_t>(number - previous);
  if (distance == 2) return {lost_one, previous + 1, previous + 1};
  if (distance > 2) return {lost_many, previous + 1, number - 1};
  if (distance == 0) return {duplicate, number, 0};
  if (distance < 0) return {gap, number, previous};
  return {};
}

// "Message not received: 3", with several groups "Message not received: 3 in 239.1.1.1".
void print_report(const report &rep, const char *group) {
  const report_form &form = report_forms[rep.kind];
  std::printf("%s%u", form.before, rep.first);
  if (form.between) std::printf("%s%u", form.between, rep.second);
  if (group) std::printf(" in %s", group);
  std::fputs(form.after, stdout);
}

void print_json_report(const stream &st, const report &rep) {
  const report_form &form = report_forms[rep.kind];
  std::string &out = json_line();
  json_text(out, "event", form.event);
  json_text(out, "group", st.joined->text);
  json_number(out, form.first_name, rep.first);
  if (form.second_name) json_number(out, form.second_name, rep.second);
  end_json(out);
}

// ---- the summary's counts ----

void note_missing(sequence_state &state, long long first, long long last) {
  if (first > last) return;
  state.missing[first] = last;
  state.lost += last - first + 1;
}

// A number below the highest so far fills a run that was missing, or it came before.
void note_late(sequence_state &state, long long number) {
  auto run = state.missing.upper_bound(number);
  if (run == state.missing.begin() || (--run)->second < number) {
    ++state.duplicated;
    return;
  }
  ++state.out_of_order;
  auto [first, last] = *run;
  state.missing.erase(run);
  state.lost -= last - first + 1;
  note_missing(state, first, number - 1);
  note_missing(state, number + 1, last);
}

void count_number(sequence_state &state, std::uint32_t received_number) {
  long long number =
      state.received == 0
          ? received_number
          : state.highest + static_cast<std::int32_t>(received_number -
                                                      static_cast<std::uint32_t>(state.highest));
  if (state.received == 0) {
    state.lowest = state.highest = number;
  } else if (number > state.highest) {
    note_missing(state, state.highest + 1, number - 1);
    state.highest = number;
  } else if (number < state.lowest) {
    ++state.out_of_order;
    note_missing(state, number + 1, state.lowest - 1);
    state.lowest = number;
  } else {
    note_late(state, number);
  }
}

bool is_whole(const sequence_state &state) {
  return state.lost == 0 && state.duplicated == 0 && state.out_of_order == 0;
}

// ---- timing ----

bool is_local(run_state &r, const sockaddr_storage &sender) {
  if (!r.locals_read) r.locals = local_addresses();
  r.locals_read = true;
  ip_address a = address_of(reinterpret_cast<const sockaddr &>(sender));
  return std::any_of(r.locals.begin(), r.locals.end(),
                     [&](const auto &local) { return same_address(local.first, a); });
}

// Past the sample's size the k-th delay takes a place with the chance size / k (Vitter's
// algorithm R), which keeps every delay equally likely to be in the sample.
void note_delay(delay_record &d, long long delay) {
  d.min = d.count == 0 ? delay : std::min(d.min, delay);
  d.max = d.count == 0 ? delay : std::max(d.max, delay);
  ++d.count;
  if (d.sample.size() < delay_sample_size) {
    d.sample.push_back(delay);
    return;
  }
  auto place = std::uniform_int_distribution<long long>(0, d.count - 1)(d.chooser);
  if (place < static_cast<long long>(delay_sample_size)) d.sample[std::size_t(place)] = delay;
}

// The transit time holds the offset of the two clocks, which the difference of two cancels.
void time_datagram(run_state &r, timing_state &t, const arrival &a, long long sent_us) {
  long long transit = a.at_us - sent_us;
  if (t.stamped) {
    long long difference = std::llabs(transit - t.last_transit_us);
    t.jitter_us += (double(difference) - t.jitter_us) / 16;
  }
  t.stamped = true;
  t.last_transit_us = transit;
  if (r.s.same_clock || is_local(r, a.sender)) note_delay(t.delays, transit);
}

// The delays sorted, and the one at the share of them (0 to 1) by the nearest rank.
long long rank(const std::vector<long long> &sorted, double share) {
  auto index = static_cast<std::size_t>(std::ceil(share * double(sorted.size())));
  return sorted[std::clamp<std::size_t>(index, 1, sorted.size()) - 1];
}

struct delay_figures {
  long long min, median, p99, max;
};

delay_figures figures_of(const delay_record &d) {
  std::vector<long long> sorted = d.sample;
  std::sort(sorted.begin(), sorted.end());
  return {d.min, rank(sorted, 0.5), rank(sorted, 0.99), d.max};
}

// ---- one datagram ----

// "2027-01-04T19:00:00.123456Z"
// The date and time of the second are made once a second: at full speed they are the same
// for thousands of datagrams.
std::string utc_text(long long us) {
  static time_t last_second = -1;
  static char whole[32];
  auto seconds = static_cast<time_t>(us / microseconds_per_second);
  if (seconds != last_second) {
    tm parts{};
    gmtime_r(&seconds, &parts);
    std::strftime(whole, sizeof whole, "%Y-%m-%dT%H:%M:%S", &parts);
    last_second = seconds;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%s.%06lldZ", whole, us % microseconds_per_second);
  return text;
}

const char *interface_name(run_state &r, unsigned index) {
  auto known = r.interface_names.find(index);
  if (known != r.interface_names.end()) return known->second.c_str();
  char name[IF_NAMESIZE] = "";
  if (index == 0 || if_indextoname(index, name) == nullptr) name[0] = '\0';
  return r.interface_names.emplace(index, name).first->second.c_str();
}

void print_json_datagram(run_state &r, const stream &st, const sender_text &from,
                         const arrival &a) {
  std::string &out = json_line();
  json_text(out, "event", "datagram");
  json_text(out, "time", utc_text(a.at_us).c_str());
  json_text(out, "sender", from.bare);
  json_number(out, "port", from.port);
  json_text(out, "group", st.joined->text);
  json_text(out, "interface", interface_name(r, a.interface_index));
  json_number(out, "counter", r.counter);
  if (r.s.NUM) json_number(out, "sequence", sequence_number(a));
  json_number(out, "length", static_cast<long long>(a.length));
  if (!r.s.NUM) {
    json_field(out, "text");
    append_json_string(out, a.payload, text_length(a.payload, a.length), r.escape);
  }
  end_json(out);
}

void track_number(run_state &r, stream &st, const sender_text &from, const arrival &a) {
  if (!r.started) r.start_us = a.at_us;
  r.started = true;
  std::uint32_t number = sequence_number(a);
  if (!r.s.json) print_numeric_line(r, st, from, a.at_us - r.start_us, number);
  std::fflush(stdout);
  report rep = compare(number, st.numbers.previous, st.numbers.received == 0);
  if (rep.kind != nothing)
    r.s.json ? print_json_report(st, rep) : print_report(rep, group_of_line(r, st));
  count_number(st.numbers, number);
  st.numbers.previous = number;
  if (long long sent_us = send_time_us(a)) time_datagram(r, st.timing, a, sent_us);
}

// The number and the send time back to where they came from, and nothing more: a forged
// sender gets no more than the twelve bytes, whatever the datagram's size. An answer that
// cannot go out (no route back, a full buffer) is no answer, as a lost datagram is none.
void answer(const endpoint &e, const arrival &a) {
  if (a.length < stamped_size) return;
  sendto(e.fd, a.payload, stamped_size, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&a.sender),
         socket_address_length(a.sender.ss_family));
}

// Numeric lines are flushed one by one, the reports after them not: a reader of a live stream
// sees each datagram as it comes.
void handle(run_state &r, const endpoint &e, const arrival &a) {
  stream *st = stream_of(r, a);
  if (st == nullptr) return;  // to a group that another program on the host joined
  if (r.s.echo) answer(e, a);
  sender_text from = describe(a.sender);
  if (r.s.json) print_json_datagram(r, *st, from, a);
  if (r.s.NUM)
    track_number(r, *st, from, a);
  else if (!r.s.json)
    print_text_line(r, *st, from, a);
  ++r.counter;
  ++st->numbers.received;
}

// ---- the summary ----

long long never_came(const settings &s, const sequence_state &state) {
  long long distinct = state.received - (s.NUM ? state.duplicated : 0);
  return std::max(0LL, s.count - distinct);
}

std::string group_prefix(const run_state &r, const stream &st) {
  return r.streams.size() > 1 ? std::string(st.joined->text) + ": " : "";
}

void print_counts(const run_state &r, const stream &st) {
  const sequence_state &state = st.numbers;
  std::fprintf(stderr, "castwatch: %s", group_prefix(r, st).c_str());
  if (!r.s.NUM) {
    std::fprintf(stderr, "%lld received", state.received);
  } else if (state.received == 0) {
    std::fputs("0 received, no numbers", stderr);
  } else {
    long long expected = state.highest - state.lowest + 1;
    std::fprintf(stderr,
                 "%lld received, %lld lost (%.2f %%), %lld duplicated, %lld out of order, "
                 "numbers %u to %u",
                 state.received, state.lost, 100.0 * double(state.lost) / double(expected),
                 state.duplicated, state.out_of_order, static_cast<std::uint32_t>(state.lowest),
                 static_cast<std::uint32_t>(state.highest));
  }
  if (r.s.count > 0)
    std::fprintf(stderr, "; %lld expected, %lld never came", r.s.count, never_came(r.s, state));
  std::fputc('\n', stderr);
}

void print_timing(const run_state &r, const stream &st) {
  const timing_state &t = st.timing;
  if (!t.stamped) return;
  std::fprintf(stderr, "castwatch: %sjitter %.3f ms", group_prefix(r, st).c_str(),
               t.jitter_us / 1000);
  if (t.delays.count > 0) {
    delay_figures d = figures_of(t.delays);
    std::fprintf(
        stderr, ", delay min %.3f ms, median %.3f ms, 99th percentile %.3f ms, max %.3f ms",
        double(d.min) / 1000, double(d.median) / 1000, double(d.p99) / 1000, double(d.max) / 1000);
  }
  std::fputc('\n', stderr);
}

void print_json_summary(const run_state &r, const stream &st) {
  const sequence_state &state = st.numbers;
  std::string &out = json_line();
  json_text(out, "event", "summary");
  json_text(out, "group", st.joined->text);
  json_number(out, "received", state.received);
  if (r.s.NUM) {
    json_number(out, "lost", state.lost);
    json_number(out, "duplicated", state.duplicated);
    json_number(out, "out_of_order", state.out_of_order);
    if (state.received > 0) {
      json_number(out, "first", static_cast<std::uint32_t>(state.lowest));
      json_number(out, "last", static_cast<std::uint32_t>(state.highest));
    }
  }
  if (r.s.count > 0) {
    json_number(out, "expected", r.s.count);
    json_number(out, "never_came", never_came(r.s, state));
  }
  if (st.timing.stamped) json_milliseconds(out, "jitter_ms", std::llround(st.timing.jitter_us));
  if (st.timing.delays.count > 0) {
    delay_figures d = figures_of(st.timing.delays);
    json_milliseconds(out, "delay_min_ms", d.min);
    json_milliseconds(out, "delay_median_ms", d.median);
    json_milliseconds(out, "delay_p99_ms", d.p99);
    json_milliseconds(out, "delay_max_ms", d.max);
  }
  end_json(out);
}

// In numeric mode always; in text mode where a count says what was expected.
void print_summaries(const run_state &r) {
  for (const stream &st : r.streams) {
    if (r.s.json) print_json_summary(r, st);
    if (r.s.NUM || r.s.count > 0) print_counts(r, st);
    print_timing(r, st);
  }
}

// ---- the end of a run ----

constexpr int max_sockets = 2;  // one per family

// A signal that ends the program, or the deadline. Once the loop has its sockets, either
// handler shuts their reading side, which wakes a waiting receive at once and keeps it from
// waiting again.
volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t deadline_passed = 0;
volatile sig_atomic_t receive_fds[max_sockets] = {-1, -1};

void shut_sockets() {
  for (int i = 0; i < max_sockets; ++i)
    if (receive_fds[i] >= 0) shutdown(receive_fds[i], SHUT_RD);
}

// Nothing is abandoned: a datagram the receive has returned is still printed, and the loop
// sees the signal before its next receive. A second signal ends the program at once, also
// while a write waits for a reader that has stopped reading.
void catch_signal(int signal_number) {
  if (caught_signal) {
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    return;
  }
  caught_signal = signal_number;
  shut_sockets();
}

void pass_deadline(int) {
  deadline_passed = 1;
  shut_sockets();
}

const int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

// SA_RESTART, because a signal that stopped a write to a full pipe would make it fail with EINTR,
// and stdio then drops what it holds.
struct sigaction handler_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : stop_signals) sigaddset(&action.sa_mask, signal_number);
  sigaddset(&action.sa_mask, SIGALRM);
  return action;
}

// A signal ignored at start (nohup, a background job) stays ignored.
void catch_stop_signals() {
  struct sigaction action = handler_action(catch_signal);
  for (int signal_number : stop_signals) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
  }
}

// Counted from the moment the groups are joined.
void start_deadline(const settings &s) {
  if (s.deadline_seconds <= 0) return;
  struct sigaction action = handler_action(pass_deadline);
  sigaction(SIGALRM, &action, nullptr);
  // Rounded up: a timer of 0 would never go off.
  auto us = static_cast<long long>(std::ceil(s.deadline_seconds * microseconds_per_second));
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(us / microseconds_per_second);
  timer.it_value.tv_usec = static_cast<suseconds_t>(us % microseconds_per_second);
  if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) fail_step("setitimer() failed.\n");
}

// With -c or -w: 0 when every group had a whole stream of enough datagrams; a wrong number
// anywhere outweighs a group that got too few.
int run_status(const run_state &r) {
  int status = 0;
  for (const stream &st : r.streams) {
    if (r.s.NUM && !is_whole(st.numbers)) return status_numbers_wrong;
    bool enough = r.s.count > 0 ? st.numbers.received >= r.s.count : st.numbers.received > 0;
    if (!enough) status = status_too_few;
  }
  return status;
}

bool all_counted(const run_state &r) {
  return r.s.count > 0 && std::all_of(r.streams.begin(), r.streams.end(), [&](const stream &st) {
           return st.numbers.received >= r.s.count;
         });
}

// What is buffered goes out, then the summary; after a stop signal the status is that of a
// program the signal killed.
[[noreturn]] void end_run(const run_state &r) {
  std::fflush(stdout);
  print_summaries(r);
  std::fflush(stdout);
  if (caught_signal) {
    signal(caught_signal, SIG_DFL);
    raise(caught_signal);
    std::_Exit(128 + caught_signal);  // not reached: the signal is not blocked here
  }
  std::exit(run_status(r));
}

bool run_is_ending() { return caught_signal || deadline_passed; }

// ---- receiving ----

// The destination address and the interface, from IP_PKTINFO or IPV6_PKTINFO.
void read_information(const msghdr &message, arrival &a) {
  for (const cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(&message), const_cast<cmsghdr *>(c))) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      a.destination.family = AF_INET;
      a.destination.v4 = info.ipi_addr;
      a.interface_index = unsigned(info.ipi_ifindex);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      a.destination.family = AF_INET6;
      a.destination.v6 = info.ipi6_addr;
      a.interface_index = info.ipi6_ifindex;
    }
  }
}

ssize_t receive_with_information(endpoint &e, arrival &a, socklen_t &sender_length) {
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))];
  iovec vector{e.buffer.data(), e.buffer.size()};
  msghdr message{&a.sender, sender_length, &vector, 1, control, sizeof control, 0};
  ssize_t received = recvmsg(e.fd, &message, 0);
  sender_length = message.msg_namelen;
  if (received >= 0) read_information(message, a);
  return received;
}

// A stop signal or the deadline that came before the receive is seen here; one that comes
// after this check has shut the socket, and the receive then returns a datagram already queued
// or, with none, 0 from no sender (an empty datagram has one). False when the run ends.
bool receive(endpoint &e, arrival &a, ssize_t &received) {
  if (run_is_ending()) return false;
  socklen_t sender_length = sizeof a.sender;
  if (e.with_information)
    received = receive_with_information(e, a, sender_length);
  else
    received = recvfrom(e.fd, e.buffer.data(), e.buffer.size(), 0,
                        reinterpret_cast<sockaddr *>(&a.sender), &sender_length);
  a.payload = e.buffer.data();
  return !(run_is_ending() && (received < 0 || sender_length == 0));
}

// False when the run ends.
bool receive_one(run_state &r, endpoint &e) {
  arrival a;
  ssize_t received = 0;
  if (!receive(e, a, received)) return false;
  if (received < 0) fail("recvfrom() failed.\n");
  a.length = static_cast<std::size_t>(received);
  if (r.s.NUM || r.s.json) a.at_us = now_us();
  handle(r, e, a);
  return !all_counted(r);
}

// With sockets of both families, a wait for either; the shut reading side of a socket shows
// as readable, and its receive then ends the run.
bool receive_from_any(run_state &r, std::vector<endpoint> &endpoints) {
  pollfd waits[max_sockets] = {};
  for (std::size_t i = 0; i < endpoints.size(); ++i) waits[i] = {endpoints[i].fd, POLLIN, 0};
  if (run_is_ending()) return false;
  if (poll(waits, nfds_t(endpoints.size()), -1) < 0 && errno != EINTR) fail("poll() failed.\n");
  for (std::size_t i = 0; i < endpoints.size(); ++i)
    if (waits[i].revents != 0 && !receive_one(r, endpoints[i])) return false;
  return true;
}

[[noreturn]] void receive_loop(std::vector<endpoint> endpoints, const settings &s) {
  for (std::size_t i = 0; i < endpoints.size(); ++i) receive_fds[i] = endpoints[i].fd;
  start_deadline(s);
  run_state r = make_run(s);
  if (endpoints.size() == 1)
    while (receive_one(r, endpoints[0])) {
    }
  else
    while (receive_from_any(r, endpoints)) {
    }
  end_run(r);
}

}  // namespace

int main(int argc, char **argv) {
  settings s = read_command_line(argc, argv);
  catch_stop_signals();
  receive_loop(set_up_sockets(s), s);
}
