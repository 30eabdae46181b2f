// castwatch: joins an IPv4 or IPv6 multicast group and prints every datagram sent to its port.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

constexpr int max_interfaces = 16;
constexpr std::size_t receive_buffer_size = 1024;
constexpr int multicast_ttl = 2;
constexpr long long microseconds_per_second = 1000000;
constexpr double far_deadline_seconds = 1e9;  // some 31 years: as good as none

// Exit statuses of a run that -c or -w ends, besides 0 for a whole stream; 1 stays the status
// of a command-line error and of a failed set-up or receive.
constexpr int status_numbers_wrong = 2;  // numbers lost, duplicated or out of order
constexpr int status_too_few = 3;        // the deadline came before COUNT datagrams, or any

const char version_text[] = "castwatch version 2.2\n";
const char wrong_parameters_text[] = "wrong parameters!\n\n";
const char help_text[] =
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
const char join_message[] = "setsockopt() IP_ADD_MEMBERSHIP failed.\n";

// An IPv4 or an IPv6 address; AF_UNSPEC for none.
struct ip_address {
  sa_family_t family = AF_UNSPEC;
  in_addr v4{};
  in6_addr v6{};
};

// An interface to join the group on, as typed and then found. One given by an IPv4 address
// keeps it, and an IPv4 join names the interface by that address; otherwise a join names it by
// its index. Neither: the system chooses.
struct interface {
  const char *text = nullptr;
  in_addr address{htonl(INADDR_ANY)};
  unsigned index = 0;
};

struct settings {
  const char *TEST_ADDR = "224.1.1.1";  // the group as typed
  ip_address group = {AF_INET, {htonl(0xe0010101)}, {}};
  int TEST_PORT = 4444;
  int NUM = 0;
  interface IP[max_interfaces] = {};
  int ip_count = 0;
  ip_address source;  // with a family: datagrams from this sender only
  const char *source_text = nullptr;
  long long count = 0;          // 0: no end by count
  double deadline_seconds = 0;  // 0: no deadline
};

// State that numeric mode carries from one datagram to the next. The summary counts from the
// first number received: every number from the lowest to the highest is expected once.
struct sequence_state {
  long long start_us = 0;
  int previous = 0;
  long long received = 0;
  long long lowest = 0, highest = 0;
  std::map<long long, long long> missing;  // the runs not received: first -> last number
  long long lost = 0;                      // the numbers in those runs
  long long duplicated = 0, out_of_order = 0;
};

// A signal that ends the program, or the deadline. Once the loop has its socket, either handler
// shuts the socket's reading side, which wakes a waiting receive at once and keeps it from
// waiting again.
volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t deadline_passed = 0;
volatile sig_atomic_t receive_fd = -1;

void printHelp() { std::fputs(help_text, stdout); }

// Status 0 only if the text reached the output: castwatch -h > /dev/full fails.
[[noreturn]] void exit_after_output() {
  std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
}

[[noreturn]] void fail(const char *message) {
  std::fputs(message, stdout);
  std::exit(1);
}

// The step's message, then the system's reason on a line of its own.
[[noreturn]] void fail_step(const char *message) {
  int error = errno;
  std::fputs(message, stdout);
  std::printf("%s\n", std::strerror(error));
  std::exit(1);
}

[[noreturn]] void fail_parameters() {
  std::fputs(wrong_parameters_text, stdout);
  printHelp();
  std::exit(1);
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

bool holds(const sockaddr &s, const ip_address &a) {
  if (s.sa_family != a.family) return false;
  if (a.family == AF_INET)
    return reinterpret_cast<const sockaddr_in &>(s).sin_addr.s_addr == a.v4.s_addr;
  return IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6 &>(s).sin6_addr, &a.v6);
}

// The index of the interface that holds the address, 0 if none does.
unsigned index_of_address(const ip_address &a) {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  unsigned index = 0;
  for (const ifaddrs *i = list; i != nullptr && index == 0; i = i->ifa_next)
    if (i->ifa_addr != nullptr && holds(*i->ifa_addr, a)) index = if_nametoindex(i->ifa_name);
  freeifaddrs(list);
  return index;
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

bool store_group(settings &s, const char *value) {
  ip_address group;
  if (!read_address(value, group) || !is_multicast(group)) return false;
  s.TEST_ADDR = value;
  s.group = group;
  return true;
}

bool store_port(settings &s, const char *value) {
  long long port = 0;
  if (!read_whole_number(value, 1, 65535, port)) return false;
  s.TEST_PORT = int(port);
  return true;
}

// A full table refuses the option rather than write past its end. The interface is looked up
// once every option is read.
bool store_interface(settings &s, const char *value) {
  if (s.ip_count == max_interfaces) fail_parameters();
  s.IP[s.ip_count++].text = value;
  return true;
}

bool store_source(settings &s, const char *value) {
  ip_address source;
  if (!read_address(value, source) || is_multicast(source) || is_unspecified(source)) return false;
  s.source = source;
  s.source_text = value;
  return true;
}

bool store_count(settings &s, const char *value) {
  return read_whole_number(value, 1, LLONG_MAX, s.count);
}

bool store_deadline(settings &s, const char *value) {
  if (!is_plain_decimal(value)) return false;
  double seconds = std::strtod(value, nullptr);
  if (!std::isfinite(seconds) || seconds <= 0) return false;
  s.deadline_seconds = std::min(seconds, far_deadline_seconds);
  return true;
}

struct valued_option {
  const char *name;
  bool (*store)(settings &, const char *value);
  const char *what;      // the value's name in the message on a bad one
  const char *expected;  // what a good value looks like
};

const valued_option valued_options[] = {
    {"-g", store_group, "group",
     "an IPv4 multicast address, 224.0.0.0 to 239.255.255.255, or an IPv6 one, ff00::/8"},
    {"-p", store_port, "port", "a number from 1 to 65535"},
    {"-i", store_interface, "interface", "the name or a local address of an interface"},
    {"-s", store_source, "source", "the unicast IPv4 or IPv6 address of a sender"},
    {"-c", store_count, "count", "a whole number from 1"},
    {"-w", store_deadline, "deadline", "a positive number of seconds, such as 10 or 0.5"},
};

const valued_option *find_valued_option(const char *arg) {
  for (const valued_option &option : valued_options)
    if (std::strcmp(option.name, arg) == 0) return &option;
  return nullptr;
}

[[noreturn]] void fail_value(const valued_option &option, const char *value) {
  std::printf("castwatch: bad %s '%s': expected %s\n", option.what, value, option.expected);
  fail_parameters();
}

// A following argument that contains '-' is no value: it is read as the next option.
bool read_options(int argc, char **argv, settings &s) {
  for (int i = 1; i < argc; ++i) {
    if (const valued_option *option = find_valued_option(argv[i])) {
      bool has_value = i + 1 < argc && std::strchr(argv[i + 1], '-') == nullptr;
      if (has_value && !option->store(s, argv[++i])) fail_value(*option, argv[i]);
    } else if (std::strcmp(argv[i], "-n") == 0) {
      s.NUM = 1;
    } else {
      return false;
    }
  }
  return true;
}

// Known only once every option is read: the order of -g and -s is free.
void check_source_family(const settings &s) {
  if (s.source.family == AF_UNSPEC || s.source.family == s.group.family) return;
  std::printf("castwatch: bad source '%s': expected an %s address, as the group %s is one\n",
              s.source_text, s.group.family == AF_INET ? "IPv4" : "IPv6", s.TEST_ADDR);
  fail_parameters();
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
    if (!find_interface(s.IP[i])) fail_value(*find_valued_option("-i"), s.IP[i].text);
}

void handle_sole_argument(int argc, char **argv) {
  if (argc != 2) return;
  if (std::strcmp(argv[1], "-v") == 0) {
    std::fputs(version_text, stdout);
    exit_after_output();
  }
  if (std::strcmp(argv[1], "-h") == 0) {
    printHelp();
    exit_after_output();
  }
}

// ---- the socket ----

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

void bind_port(int fd, const settings &s) {
  ip_address wildcard;
  wildcard.family = s.group.family;
  sockaddr_storage address = socket_address(wildcard, s.TEST_PORT);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), socket_address_length(wildcard.family)) != 0)
    fail_step("bind() failed.\n");
}

// The one request that joins a source on an interface named by its index, in either family.
void join_source_by_index(int fd, const settings &s, unsigned index) {
  group_source_req request{};
  request.gsr_interface = index;
  request.gsr_group = socket_address(s.group, 0);
  request.gsr_source = socket_address(s.source, 0);
  set_option(fd, s.group.family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP,
             &request, sizeof request, "setsockopt() MCAST_JOIN_SOURCE_GROUP failed.\n");
}

void join_ipv4_by_address(int fd, const settings &s, in_addr interface_address) {
  if (s.source.family == AF_UNSPEC) {
    ip_mreq request{s.group.v4, interface_address};
    set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request, join_message);
    return;
  }
  ip_mreq_source request{s.group.v4, interface_address, s.source.v4};
  set_option(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request,
             "setsockopt() IP_ADD_SOURCE_MEMBERSHIP failed.\n");
}

void join_ipv4(int fd, const settings &s, const interface &on) {
  if (on.address.s_addr != htonl(INADDR_ANY) || on.index == 0)
    return join_ipv4_by_address(fd, s, on.address);
  if (s.source.family != AF_UNSPEC) return join_source_by_index(fd, s, on.index);
  ip_mreqn request{s.group.v4, {htonl(INADDR_ANY)}, int(on.index)};
  set_option(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request, join_message);
}

void join_ipv6(int fd, const settings &s, const interface &on) {
  if (s.source.family != AF_UNSPEC) return join_source_by_index(fd, s, on.index);
  ipv6_mreq request{s.group.v6, on.index};
  set_option(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request,
             "setsockopt() IPV6_JOIN_GROUP failed.\n");
}

// What the set-up does differently in the two families.
struct family_steps {
  sa_family_t family;
  void (*join)(int fd, const settings &s, const interface &on);
  int level;
  int hops_option;
  const char *hops_message;
  int loop_option;
  const char *loop_message;
};

const family_steps families[] = {
    {AF_INET, join_ipv4, IPPROTO_IP, IP_MULTICAST_TTL, "setsockopt() IP_MULTICAST_TTL failed.\n",
     IP_MULTICAST_LOOP, "setsockopt() IP_MULTICAST_LOOP failed.\n"},
    {AF_INET6, join_ipv6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS,
     "setsockopt() IPV6_MULTICAST_HOPS failed.\n", IPV6_MULTICAST_LOOP,
     "setsockopt() IPV6_MULTICAST_LOOP failed.\n"},
};

const family_steps &steps_of(sa_family_t family) {
  return family == AF_INET ? families[0] : families[1];
}

void join_on_interfaces(int fd, const settings &s, const family_steps &f) {
  if (s.ip_count == 0) f.join(fd, s, interface{});
  for (int i = 0; i < s.ip_count; ++i) f.join(fd, s, s.IP[i]);
}

int set_up_socket(const settings &s) {
  const family_steps &f = steps_of(s.group.family);
  int fd = socket(f.family, SOCK_DGRAM, 0);
  if (fd < 0) fail_step("socket() failed.\n");
  set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt() SO_REUSEADDR failed.\n");
  // Without it the socket would also take IPv4 datagrams to the port, from mapped addresses.
  if (f.family == AF_INET6)
    set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "setsockopt() IPV6_V6ONLY failed.\n");
  bind_port(fd, s);
  join_on_interfaces(fd, s, f);
  set_int_option(fd, f.level, f.hops_option, multicast_ttl, f.hops_message);
  set_int_option(fd, f.level, f.loop_option, 0, f.loop_message);
  std::printf("Now receiving from multicast group: %s\n", s.TEST_ADDR);
  return fd;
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

// One character: an ASCII byte, a UTF-8 sequence, or a lone byte that is neither.
std::size_t character_length(const unsigned char *text, std::size_t left) {
  return text[0] < 0x80 ? 1 : std::max<std::size_t>(1, utf8_length(text, left));
}

// A lone byte stands for itself, so that a raw C1 byte falls among the C1 controls.
char32_t code_point(const unsigned char *character, std::size_t length) {
  if (length == 1) return character[0];
  char32_t value = character[0] & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) value = value << 6 | (character[k] & 0x3f);
  return value;
}

// What a terminal acts on or what forges a line: the C0 controls but tab (line feed too: a
// datagram's own line feed would start a line that looks like castwatch's), DEL and the C1
// controls, raw or in UTF-8 (U+009B is CSI), and the bidirectional embeddings, overrides and
// isolates, which reorder what follows them on the line.
const char32_t escaped_ranges[][2] = {
    {0x00, 0x08}, {0x0a, 0x1f}, {0x7f, 0x9f}, {0x202a, 0x202e}, {0x2066, 0x2069},
};

bool is_escaped(char32_t c) {
  return std::any_of(std::begin(escaped_ranges), std::end(escaped_ranges),
                     [c](const char32_t(&range)[2]) { return c >= range[0] && c <= range[1]; });
}

void write_escaped(const char *text, std::size_t length) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  for (std::size_t i = 0, n = 0; i < length; i += n) {
    n = character_length(bytes + i, length - i);
    bool escape = is_escaped(code_point(bytes + i, n));
    for (std::size_t k = i; k < i + n; ++k) {
      if (escape)
        std::printf("\\x%02x", bytes[k]);
      else
        std::putchar(bytes[k]);
    }
  }
}

// The datagram is not a C string: it may hold no zero at all, or one before its end.
std::size_t text_length(const char *payload, std::size_t length) {
  const void *zero = std::memchr(payload, '\0', length);
  return zero ? static_cast<std::size_t>(static_cast<const char *>(zero) - payload) : length;
}

// ---- the lines ----

// Dotted for IPv4; IPv6 text in brackets, which keep its colons apart from the port's.
struct sender_text {
  char host[INET6_ADDRSTRLEN + 2] = "";
  int port = 0;
};

sender_text describe(const sockaddr_storage &sender) {
  sender_text t;
  if (sender.ss_family == AF_INET6) {
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(sender);
    t.host[0] = '[';
    inet_ntop(AF_INET6, &in6.sin6_addr, t.host + 1, INET6_ADDRSTRLEN);
    std::strcat(t.host, "]");
    t.port = ntohs(in6.sin6_port);
  } else {
    const auto &in = reinterpret_cast<const sockaddr_in &>(sender);
    inet_ntop(AF_INET, &in.sin_addr, t.host, sizeof t.host);
    t.port = ntohs(in.sin_port);
  }
  return t;
}

void print_text_line(long long counter, const sender_text &from, const char *payload,
                     std::size_t length, bool escape) {
  std::printf("Receive msg %lld from %s:%d: ", counter, from.host, from.port);
  if (escape)
    write_escaped(payload, text_length(payload, length));
  else
    std::fwrite(payload, 1, text_length(payload, length), stdout);
  std::putchar('\n');
}

long long now_us() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<long long>(now.tv_sec) * microseconds_per_second + now.tv_usec;
}

// Little-endian; bytes that a short datagram lacks count as zero.
int sequence_number(const unsigned char *payload, std::size_t length) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && i < length; ++i) value |= std::uint32_t{payload[i]} << (8 * i);
  return static_cast<int>(value);
}

void print_numeric_line(long long counter, const sender_text &from, long long elapsed_us,
                        int number) {
  long long seconds = elapsed_us / microseconds_per_second;
  int milliseconds = static_cast<int>(elapsed_us % microseconds_per_second / 1000);
  std::printf("%5lld\t%s:%5d\t%lld.%03d\t%5d\n", counter, from.host, from.port, seconds,
              milliseconds, number);
  std::fflush(stdout);
}

// Compared in a wider type, so a previous number at the top of int cannot overflow.
void report_sequence(int number, int previous) {
  long long n = number;
  long long expected = static_cast<long long>(previous) + 1;
  if (n > expected && n - 1 == expected)
    std::printf("****************\nMessage not received: %lld\n****************\n", expected);
  else if (n > expected)
    std::printf("****************\nMessages not received: %lld to %lld\n****************\n",
                expected, n - 1);
  else if (number == previous)
    std::printf("Duplicate message received: %d\n", number);
  else if (number < previous)
    std::printf("****************\nGap detected: %d from %d\n****************\n", number, previous);
}

// ---- the summary ----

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

void count_number(sequence_state &state, long long number) {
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

void print_summary(const sequence_state &state) {
  if (state.received == 0) {
    std::fputs("castwatch: 0 received, no numbers\n", stderr);
    return;
  }
  long long expected = state.highest - state.lowest + 1;
  std::fprintf(stderr,
               "castwatch: %lld received, %lld lost (%.2f %%), %lld duplicated, %lld out of "
               "order, numbers %lld to %lld\n",
               state.received, state.lost, 100.0 * double(state.lost) / double(expected),
               state.duplicated, state.out_of_order, state.lowest, state.highest);
}

void track_number(sequence_state &state, long long counter, const sender_text &from,
                  const unsigned char *payload, std::size_t length) {
  long long now = now_us();
  if (state.received == 0) state.start_us = now;
  int number = sequence_number(payload, length);
  print_numeric_line(counter, from, now - state.start_us, number);
  report_sequence(number, state.previous);
  count_number(state, number);
  state.previous = number;
}

// ---- the end of a run ----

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
  if (receive_fd >= 0) shutdown(receive_fd, SHUT_RD);
}

void pass_deadline(int) {
  deadline_passed = 1;
  if (receive_fd >= 0) shutdown(receive_fd, SHUT_RD);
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

// Counted from the moment the group is joined.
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

// With -c or -w: 0 for a whole stream of enough datagrams.
int run_status(const settings &s, const sequence_state &state) {
  if (s.NUM && !is_whole(state)) return status_numbers_wrong;
  bool enough = s.count > 0 ? state.received == s.count : state.received > 0;
  return enough ? 0 : status_too_few;
}

// What is buffered goes out, then the summary; after a stop signal the status is that of a
// program the signal killed.
[[noreturn]] void end_run(const settings &s, const sequence_state &state) {
  std::fflush(stdout);
  if (s.NUM) print_summary(state);
  if (caught_signal) {
    signal(caught_signal, SIG_DFL);
    raise(caught_signal);
    std::_Exit(128 + caught_signal);  // not reached: the signal is not blocked here
  }
  std::exit(run_status(s, state));
}

bool run_is_ending() { return caught_signal || deadline_passed; }

// A stop signal or the deadline that came before the receive is seen here; one that comes
// after this check has shut the socket, and the receive then returns a datagram already queued
// or, with none, 0 from no sender (an empty datagram has one). False when the run ends.
bool receive(int fd, unsigned char *buffer, std::size_t size, sockaddr_storage &sender,
             ssize_t &received) {
  if (run_is_ending()) return false;
  socklen_t sender_length = sizeof sender;
  received = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr *>(&sender), &sender_length);
  return !(run_is_ending() && (received < 0 || sender_length == 0));
}

[[noreturn]] void receive_loop(int fd, const settings &s) {
  receive_fd = fd;
  start_deadline(s);
  unsigned char buffer[receive_buffer_size];
  bool escape = isatty(STDOUT_FILENO) == 1;
  sequence_state state;
  // Counted wider than int: at line rate a long run passes 2^31 datagrams.
  for (long long iCounter = 1; s.count == 0 || state.received < s.count; ++iCounter) {
    sockaddr_storage sender{};
    ssize_t received = 0;
    if (!receive(fd, buffer, sizeof buffer, sender, received)) break;
    if (received < 0) fail("recvfrom() failed.\n");
    std::size_t length = static_cast<std::size_t>(received);
    if (s.NUM)
      track_number(state, iCounter, describe(sender), buffer, length);
    else
      print_text_line(iCounter, describe(sender), reinterpret_cast<const char *>(buffer), length,
                      escape);
    ++state.received;
  }
  end_run(s, state);
}

}  // namespace

int main(int argc, char **argv) {
  handle_sole_argument(argc, argv);
  settings s;
  if (!read_options(argc, argv, s)) fail_parameters();
  check_source_family(s);
  find_interfaces(s);
  catch_stop_signals();
  receive_loop(set_up_socket(s), s);
}
