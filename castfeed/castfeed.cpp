// castfeed: sends a paced stream of numbered or text UDP datagrams to an IPv4 or IPv6 multicast
// group.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <getopt.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::size_t max_size = 65507;  // 65535 less the IPv4 and UDP headers; IPv6 takes it too
constexpr unsigned batch_limit = 1024;   // UIO_MAXIOV, the most messages sendmmsg takes at once
constexpr std::size_t number_size = 4;
// With room for it, the send time follows the number: nanoseconds since 1970 (CLOCK_REALTIME),
// 64 bits, least significant byte first.
constexpr std::size_t stamped_size = number_size + 8;
constexpr long long nanoseconds_per_second = 1000000000;
// A deadline further away than this (a rate far below one a year) is as good as never.
constexpr long double far_deadline_ns = 1e18L;

const char version_text[] = "castfeed version 3.0\n";
const char default_text[] = "castfeed test message";

// An IPv4 or an IPv6 address.
struct ip_address {
  sa_family_t family = AF_INET;
  in_addr v4{};
  in6_addr v6{};
};

struct settings {
  ip_address group{AF_INET, {htonl(0xe0010101)}, {}};  // 224.1.1.1
  std::uint16_t port = 4444;
  in_addr interface = {htonl(INADDR_ANY)};  // given by its IPv4 address
  unsigned interface_index = 0;             // given by its name
  const char *interface_text = nullptr;
  int ttl = 1;
  bool numeric = false;
  std::uint32_t first = 1;  // the first sequence number
  unsigned long long count = 0;
  double rate = 1;
  long long size = -1;  // until the command line is read: 12 with -n, else the text's length
  const char *text = nullptr;
  bool ping = false;
  unsigned long long expected_hosts = 0;  // with --ping; 0 until the command line is read
};

// What went out, for the summary: nothing is counted that the kernel did not take.
struct tally {
  unsigned long long datagrams = 0;
  timespec first{};  // before the first send
  timespec last{};   // after the last one that sent anything
  int failure = 0;   // errno of a send that failed
};

volatile sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

// ---- the command line ----

std::string usage_text();

[[noreturn]] void fail_usage(const std::string &message) {
  std::fprintf(stderr, "castfeed: %s\n%s", message.c_str(), usage_text().c_str());
  std::exit(1);
}

[[noreturn]] void print_and_exit(const std::string &text) {
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "castfeed: cannot write the standard output: %s\n", std::strerror(errno));
    std::exit(1);
  }
  std::exit(0);
}

// Decimal digits only: no sign, no space, nothing after the number.
bool read_whole_number(const char *text, unsigned long long low, unsigned long long high,
                       unsigned long long &value) {
  if (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) return false;
  errno = 0;
  value = std::strtoull(text, nullptr, 10);
  return errno == 0 && value >= low && value <= high;
}

template <typename Number>
bool store_number(Number &field, const char *text, unsigned long long low,
                  unsigned long long high) {
  unsigned long long value = 0;
  if (!read_whole_number(text, low, high, value)) return false;
  field = static_cast<Number>(value);
  return true;
}

bool store_group(settings &s, const char *text) {
  if (inet_pton(AF_INET, text, &s.group.v4) == 1) {
    s.group.family = AF_INET;
    return IN_MULTICAST(ntohl(s.group.v4.s_addr));
  }
  s.group.family = AF_INET6;
  return inet_pton(AF_INET6, text, &s.group.v6) == 1 && IN6_IS_ADDR_MULTICAST(&s.group.v6);
}

bool store_port(settings &s, const char *text) { return store_number(s.port, text, 1, 65535); }

bool store_interface(settings &s, const char *text) {
  s.interface_text = text;
  s.interface = {htonl(INADDR_ANY)};
  if (inet_pton(AF_INET, text, &s.interface) == 1) {
    s.interface_index = 0;
    return true;
  }
  s.interface_index = if_nametoindex(text);
  return s.interface_index != 0;
}

bool store_ttl(settings &s, const char *text) { return store_number(s.ttl, text, 0, 255); }

bool store_numeric(settings &s, const char *) {
  s.numeric = true;
  return true;
}

bool store_count(settings &s, const char *text) {
  return store_number(s.count, text, 0, ULLONG_MAX);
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

bool store_rate(settings &s, const char *text) {
  if (!is_plain_decimal(text)) return false;
  errno = 0;
  s.rate = std::strtod(text, nullptr);
  return errno == 0 && std::isfinite(s.rate);
}

bool store_size(settings &s, const char *text) { return store_number(s.size, text, 0, max_size); }

bool store_first(settings &s, const char *text) {
  return store_number(s.first, text, 0, UINT32_MAX);
}

bool store_ping(settings &s, const char *) {
  s.ping = true;
  s.numeric = true;
  return true;
}

bool store_expect(settings &s, const char *text) {
  return store_number(s.expected_hosts, text, 1, 1000000);
}

bool ask_help(settings &, const char *);
bool ask_version(settings &, const char *);

// The one table of the command line: it parses, and it prints -h.
struct option {
  const char *name;        // "-g", or a long one, "--first"
  const char *value_name;  // nullptr: the option takes no value
  bool (*store)(settings &, const char *value);
  const char *meaning;
  const char *expected;  // what a good value looks like, for the message on a bad one
};

const option options[] = {
    {"-g", "group", store_group,
     "The IPv4 or IPv6 multicast group to send to. The default group is 224.1.1.1.",
     "an IPv4 multicast address, 224.0.0.0 to 239.255.255.255, or an IPv6 one, ff00::/8"},
    {"-p", "port", store_port, "The UDP port of the group, 1 to 65535. The default is 4444.",
     "a number from 1 to 65535"},
    {"-i", "interface", store_interface,
     "The interface to send on: its name, or for an IPv4 group its IPv4 address. By default "
     "the system chooses.",
     "an IPv4 address in dotted form or an interface name"},
    {"-t", "ttl", store_ttl,
     "The time to live (IPv6: the hop limit), 0 to 255. The default 1 keeps the datagrams on "
     "the local link.",
     "a number from 0 to 255"},
    {"-n", nullptr, store_numeric,
     "Numeric mode: each datagram carries a sequence number in bytes 0 to 3 and its send time "
     "in bytes 4 to 11, least significant byte first, as castwatch -n reads them.",
     nullptr},
    {"--first", "number", store_first,
     "The first sequence number, 0 to 4294967295; the default is 1. After 4294967295 comes 0.",
     "a number from 0 to 4294967295"},
    {"-c", "count", store_count,
     "The number of datagrams to send. The default 0 sends until interrupted.",
     "a whole number, 0 for no end"},
    {"-r", "rate", store_rate,
     "Datagrams per second, a positive decimal. The default is 1; 0 sends as fast as the "
     "kernel takes them.",
     "a positive decimal number of datagrams per second, or 0"},
    {"-s", "size", store_size,
     "The datagram size in bytes, 0 to 65507. The default is 12 with -n, else the length of "
     "the text; a larger size pads with zero bytes, a smaller one cuts (below 12 with -n: no "
     "send time).",
     "a number from 0 to 65507"},
    {"--ping", nullptr, store_ping,
     "Numbered datagrams whose answers (castwatch --echo) are counted per host: how many came "
     "back, how many were lost, and the round-trip times.",
     nullptr},
    {"--expect", "hosts", store_expect,
     "With --ping: the number of hosts that must answer every datagram for status 0. The "
     "default is 1.",
     "a whole number from 1 to 1000000"},
    {"-v", nullptr, ask_version, "Print version information.", nullptr},
    {"-h", nullptr, ask_help, "Print the command usage.", nullptr},
};

const option text_argument = {
    "text", nullptr, nullptr,
    "What each datagram carries without -n. The default text is \"castfeed test message\".",
    nullptr};

bool is_long(const option &o) { return o.name[1] == '-'; }

// getopt_long's code of an option: the letter, or past every letter for a long one.
int code_of(const option &o) { return is_long(o) ? 256 + int(&o - options) : o.name[1]; }

const option *find_code(int code) {
  for (const option &o : options)
    if (code_of(o) == code) return &o;
  return nullptr;
}

const option *find_name(const char *arg) {
  for (const option &o : options)
    if (std::strcmp(o.name, arg) == 0) return &o;
  return nullptr;
}

// ---- the help ----

std::string option_label(const option &o) {
  return o.value_name ? std::string(o.name) + " " + o.value_name : o.name;
}

std::string usage_text() {
  std::string usage = "Usage: castfeed", line = usage;
  const std::string indent(usage.size(), ' ');
  auto add = [&](const std::string &item) {
    if (line.size() + item.size() > 79) {
      usage += "\n" + indent;
      line = indent;
    }
    usage += item;
    line += item;
  };
  for (const option &o : options)
    if (o.store != ask_help && o.store != ask_version) add(" [" + option_label(o) + "]");
  add(" [text]");
  return usage + "\n       castfeed -v | -h\n";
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
  std::size_t label_width = option_label(text_argument).size();
  for (const option &o : options) label_width = std::max(label_width, option_label(o).size());
  const std::size_t column = 2 + label_width + 2;
  std::string text = std::string(version_text) + usage_text() + "\n";
  auto row = [&](const option &o) {
    std::string label = option_label(o);
    text += "  " + label + std::string(column - 2 - label.size(), ' ') +
            wrapped(o.meaning, column, 79 - column);
  };
  for (const option &o : options) row(o);
  row(text_argument);
  return text;
}

bool ask_help(settings &, const char *) { print_and_exit(help_text()); }

bool ask_version(settings &, const char *) { print_and_exit(version_text); }

// ---- reading the command line ----

std::string with_article(const char *noun) {
  return (std::strchr("aeiou", noun[0]) ? "an " : "a ") + std::string(noun);
}

// The leading ':' leaves the wording of the errors to us.
std::string option_letters() {
  std::string letters = ":";
  for (const option &o : options)
    if (!is_long(o)) letters += o.value_name ? std::string{o.name[1], ':'} : std::string{o.name[1]};
  return letters;
}

std::vector<::option> long_options() {
  std::vector<::option> list;
  for (const option &o : options)
    if (is_long(o))
      list.push_back(
          {o.name + 2, o.value_name ? required_argument : no_argument, nullptr, code_of(o)});
  list.push_back({});
  return list;
}

// The option as typed: getopt tells a short one by its letter, a long one by its code.
std::string typed_name(int code, char **argv) {
  if (const option *o = find_code(code)) return o->name;
  if (code > 0) return std::string("-") + char(code);
  return argv[optind - 1];
}

// An option where the value should be means the value was left out, which a script's empty
// variable does.
void read_option(settings &s, int code, char **argv) {
  if (code == '?') fail_usage("unknown option '" + typed_name(optopt, argv) + "'");
  const option *o = find_code(code == ':' ? optopt : code);
  if (code == ':' || (o->value_name && find_name(optarg) != nullptr))
    fail_usage("option '" + std::string(o->name) + "' needs " + with_article(o->value_name));
  if (!o->store(s, optarg))
    fail_usage("option '" + std::string(o->name) + "': bad " + o->value_name + " '" + optarg +
               "': expected " + o->expected);
}

void read_text(settings &s, int argc, char **argv) {
  if (optind < argc) s.text = argv[optind++];
  if (optind < argc)
    fail_usage(std::string("extra argument '") + argv[optind] + "': only one text is sent");
  if (s.text && s.numeric)
    fail_usage(std::string("text '") + s.text + "' with -n: numbered datagrams carry none");
  if (!s.text) s.text = default_text;
}

// A ping's answers carry back the number and the send time.
void check_ping(settings &s) {
  if (s.expected_hosts > 0 && !s.ping) fail_usage("option '--expect' is for --ping only");
  if (s.ping && s.size < static_cast<long long>(stamped_size))
    fail_usage("option '--ping' needs a size of 12 bytes or more, for the number and the time");
  if (s.expected_hosts == 0) s.expected_hosts = 1;
}

void settle_size(settings &s) {
  if (s.size >= 0) return;
  std::size_t length = s.numeric ? stamped_size : std::strlen(s.text);
  if (length > max_size)
    fail_usage("a text of " + std::to_string(length) +
               " bytes is longer than a datagram; cut it with -s");
  s.size = static_cast<long long>(length);
}

// An IPv6 group is sent to on an interface named by its index; the order of -g and -i is free.
void check_interface_family(const settings &s) {
  if (s.group.family == AF_INET6 && s.interface.s_addr != htonl(INADDR_ANY))
    fail_usage(std::string("interface address '") + s.interface_text +
               "' with an IPv6 group: name the interface");
}

settings read_command_line(int argc, char **argv) {
  settings s;
  std::string letters = option_letters();
  std::vector<::option> long_list = long_options();
  for (int code;
       (code = getopt_long(argc, argv, letters.c_str(), long_list.data(), nullptr)) != -1;)
    read_option(s, code, argv);
  read_text(s, argc, argv);
  settle_size(s);
  check_ping(s);
  check_interface_family(s);
  return s;
}

// ---- the socket ----

// IPv6 text in brackets, which keep its colons apart from the port's.
std::string group_text(const settings &s) {
  char address[INET6_ADDRSTRLEN];
  bool v6 = s.group.family == AF_INET6;
  inet_ntop(s.group.family, v6 ? static_cast<const void *>(&s.group.v6) : &s.group.v4, address,
            sizeof address);
  return (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" +
         std::to_string(s.port);
}

[[noreturn]] void fail_system(const std::string &what) {
  std::fprintf(stderr, "castfeed: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void set_option(int fd, int level, int name, const void *value, socklen_t length,
                const std::string &what) {
  if (setsockopt(fd, level, name, value, length) != 0) fail_system(what);
}

std::string interface_failure(const settings &s) {
  return std::string(s.interface_index ? "cannot send on interface "
                                       : "cannot send on interface address ") +
         s.interface_text;
}

// An interface by its address, or by its index, which IPv4 takes in an ip_mreqn.
void choose_ipv4_interface(int fd, const settings &s, const std::string &what) {
  if (s.interface_index == 0) {
    set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, &s.interface, sizeof s.interface, what);
    return;
  }
  ip_mreqn request{};
  request.imr_ifindex = int(s.interface_index);
  set_option(fd, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request, what);
}

void set_ipv4_options(int fd, const settings &s) {
  int loop = 1;
  set_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, &s.ttl, sizeof s.ttl, "setting the ttl");
  set_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop,
             "switching multicast loopback on");
  if (s.interface_text) choose_ipv4_interface(fd, s, interface_failure(s));
}

void set_ipv6_options(int fd, const settings &s) {
  int loop = 1, index = int(s.interface_index);
  set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &s.ttl, sizeof s.ttl, "setting the hop limit");
  set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop,
             "switching multicast loopback on");
  if (s.interface_text)
    set_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index, interface_failure(s));
}

// The group and port as a socket address, and its length.
socklen_t group_address(const settings &s, sockaddr_storage &to) {
  to = {};
  if (s.group.family == AF_INET6) {
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(to);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = s.group.v6;
    in6.sin6_port = htons(s.port);
    return sizeof in6;
  }
  auto &in = reinterpret_cast<sockaddr_in &>(to);
  in.sin_family = AF_INET;
  in.sin_addr = s.group.v4;
  in.sin_port = htons(s.port);
  return sizeof in;
}

// Connected, so that the route is found once and a missing one is reported before anything goes
// out; non-blocking, so that a full send buffer is waited for where the stop signals can come in.
int open_socket(const settings &s) {
  int fd = socket(s.group.family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) fail_system("socket");
  if (s.group.family == AF_INET6)
    set_ipv6_options(fd, s);
  else
    set_ipv4_options(fd, s);
  sockaddr_storage to;
  socklen_t length = group_address(s, to);
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), length) != 0)
    fail_system("cannot send to " + group_text(s));
  // A connected socket takes datagrams from the group's address only; the answers of a ping
  // come from each host's. The connection has found the route; undone, it lets them in.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  if (s.ping && connect(fd, &unspecified, sizeof unspecified) != 0)
    fail_system("cannot take answers from other hosts");
  return fd;
}

// ---- the answers to a ping ----

struct host_answers {
  std::set<std::uint32_t> numbers;  // each counted once, however often it came back
  std::vector<long long> round_trips_ns;
};

// Any host that can reach the port can answer: past this many, further hosts are counted,
// not listed, so that forged answers cannot grow the table without end.
constexpr std::size_t most_listed_hosts = 4096;

struct pinger {
  int fd = -1;
  sockaddr_storage group{};
  socklen_t group_length = 0;
  std::uint32_t first = 1;
  std::map<std::string, host_answers> hosts;  // by the host's address
  unsigned long long unlisted_answers = 0;    // from hosts past most_listed_hosts
};

long long wall_clock_ns() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  return wall.tv_sec * nanoseconds_per_second + wall.tv_nsec;
}

std::string host_text(const sockaddr_storage &from) {
  char text[INET6_ADDRSTRLEN] = "";
  if (from.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr, text, sizeof text);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(from).sin_addr, text, sizeof text);
  return text;
}

std::uint64_t little_endian(const unsigned char *bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < size; ++k) value |= std::uint64_t{bytes[k]} << (8 * k);
  return value;
}

// Only a number that went out counts, with the time it went out with: anything else that
// reaches the port is no answer.
void read_answers(pinger &p, unsigned long long sent) {
  for (;;) {
    unsigned char answer[stamped_size];
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(p.fd, answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(&from), &length);
    if (n < 0) return;
    if (n != static_cast<ssize_t>(stamped_size)) continue;
    auto number = static_cast<std::uint32_t>(little_endian(answer, number_size));
    auto sent_ns = static_cast<long long>(little_endian(answer + number_size, 8));
    if (static_cast<std::uint32_t>(number - p.first) >= sent) continue;
    const std::string text = host_text(from);
    if (p.hosts.size() >= most_listed_hosts && !p.hosts.count(text)) {
      ++p.unlisted_answers;
      continue;
    }
    host_answers &host = p.hosts[text];
    if (host.numbers.insert(number).second)
      host.round_trips_ns.push_back(wall_clock_ns() - sent_ns);
  }
}

// ---- signals and time ----

// SIGINT and SIGTERM stay blocked except inside ppoll, so one that comes at any moment ends the
// next wait at once. A signal ignored at start (a background job, nohup) stays ignored.
sigset_t catch_stop_signals() {
  sigset_t stop_signals, open_mask;
  sigemptyset(&stop_signals);
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigaddset(&stop_signals, signal_number);
  }
  sigprocmask(SIG_BLOCK, &stop_signals, &open_mask);
  return open_mask;
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

long long nanoseconds(const timespec &t) { return t.tv_sec * nanoseconds_per_second + t.tv_nsec; }

timespec from_nanoseconds(long long ns) {
  return {static_cast<time_t>(ns / nanoseconds_per_second),
          static_cast<long>(ns % nanoseconds_per_second)};
}

double seconds_between(const timespec &from, const timespec &to) {
  return double(nanoseconds(to) - nanoseconds(from)) / double(nanoseconds_per_second);
}

// Datagram k (from 0) is due k/rate seconds after the first, so late wake-ups never add up.
long long deadline_ns(const tally &t, unsigned long long k, double rate) {
  long double offset =
      std::min(static_cast<long double>(k) * nanoseconds_per_second / rate, far_deadline_ns);
  return nanoseconds(t.first) + static_cast<long long>(std::llround(offset));
}

// A deadline already past still lets a pending stop signal in. A ping reads the answers that
// come in meanwhile; without one the descriptor -1 leaves poll nothing to watch.
void sleep_until(long long deadline, const sigset_t &open_mask, pinger *ping,
                 unsigned long long sent) {
  do {
    timespec left = from_nanoseconds(std::max(0LL, deadline - nanoseconds(now())));
    pollfd answers{ping ? ping->fd : -1, POLLIN, 0};
    ppoll(&answers, 1, &left, &open_mask);
    if (ping) read_answers(*ping, sent);
  } while (!stop_requested && nanoseconds(now()) < deadline);
}

void wait_until_writable(int fd, const sigset_t &open_mask, pinger *ping, unsigned long long sent) {
  pollfd p{fd, static_cast<short>(POLLOUT | (ping ? POLLIN : 0)), 0};
  ppoll(&p, 1, nullptr, &open_mask);
  if (ping) read_answers(*ping, sent);
}

// ---- sending ----

// One payload and its vectors per message of a batch; without -n they all share the text.
struct batch {
  std::vector<unsigned char> body;  // the text, or with -n the zeros after the number and time
  std::vector<std::array<unsigned char, stamped_size>> numbers;  // and the send times
  bool stamped = false;
  std::vector<iovec> vectors;
  std::vector<mmsghdr> messages;
};

batch make_batch(const settings &s, unsigned capacity, pinger *ping) {
  batch b;
  std::size_t size = static_cast<std::size_t>(s.size);
  b.stamped = s.numeric && size >= stamped_size;
  std::size_t number_part = !s.numeric ? 0 : b.stamped ? stamped_size : std::min(size, number_size);
  b.body.assign(size - number_part, 0);
  if (!s.numeric) std::copy_n(s.text, std::min(size, std::strlen(s.text)), b.body.begin());
  b.numbers.resize(capacity);
  b.vectors.resize(2 * std::size_t{capacity});
  b.messages.assign(capacity, mmsghdr{});
  for (unsigned i = 0; i < capacity; ++i) {
    iovec *v = &b.vectors[2 * i];
    int count = 0;
    if (number_part > 0) v[count++] = {b.numbers[i].data(), number_part};
    if (!b.body.empty()) v[count++] = {b.body.data(), b.body.size()};
    b.messages[i].msg_hdr.msg_iov = v;
    if (ping) b.messages[i].msg_hdr.msg_name = &ping->group;
    if (ping) b.messages[i].msg_hdr.msg_namelen = ping->group_length;
    b.messages[i].msg_hdr.msg_iovlen = std::size_t(count);
  }
  return b;
}

void put_little_endian(unsigned char *bytes, std::uint64_t value, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<unsigned char>(value >> (8 * k));
}

// Little-endian on the wire whatever the host's order; the number wraps after 2^32 - 1. The
// messages of a batch share the time it is handed to the kernel at.
void number_messages(batch &b, std::uint32_t first, unsigned count) {
  timespec wall{};
  if (b.stamped) clock_gettime(CLOCK_REALTIME, &wall);
  auto sent_ns = static_cast<std::uint64_t>(wall.tv_sec) * nanoseconds_per_second +
                 static_cast<std::uint64_t>(wall.tv_nsec);
  for (unsigned i = 0; i < count; ++i) {
    put_little_endian(b.numbers[i].data(), static_cast<std::uint32_t>(first + i), number_size);
    if (b.stamped) put_little_endian(b.numbers[i].data() + number_size, sent_ns, 8);
  }
}

// Sends count messages of the batch, waiting while the send buffer is full; false on a failure.
bool send_messages(int fd, batch &b, unsigned count, tally &t, const sigset_t &open_mask,
                   pinger *ping) {
  for (unsigned done = 0; done < count && !stop_requested;) {
    int sent = sendmmsg(fd, &b.messages[done], count - done, 0);
    if (sent < 0 && errno == EAGAIN) {
      wait_until_writable(fd, open_mask, ping, t.datagrams);
      continue;
    }
    if (sent < 0) {
      t.failure = errno;
      return false;
    }
    done += unsigned(sent);
    t.datagrams += unsigned(sent);
    t.last = now();
  }
  return true;
}

std::string counted(unsigned long long n, const char *thing) {
  return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// "1 datagram, 4 bytes"
std::string amount(const tally &t, const settings &s) {
  return counted(t.datagrams, "datagram") + ", " +
         counted(t.datagrams * static_cast<unsigned long long>(s.size), "byte");
}

// At most one a second, each over the one before; the summary then takes its place.
struct progress_line {
  bool on = false;
  timespec shown{};
  bool written = false;
};

void show_progress(progress_line &p, const tally &t, const settings &s) {
  if (!p.on) return;
  const timespec at = t.last;  // the time of the last send, just taken
  if (seconds_between(p.shown, at) < 1) return;
  p.shown = at;
  p.written = true;
  std::fprintf(stderr, "\r%s sent in %.0f s\033[K", amount(t, s).c_str(),
               seconds_between(t.first, at));
}

unsigned long long remaining(const settings &s, const tally &t) {
  return s.count == 0 ? ULLONG_MAX : s.count - t.datagrams;
}

// Paced, one datagram per deadline; at rate 0 in batches as large as sendmmsg takes.
tally send_stream(int fd, const settings &s, const sigset_t &open_mask, pinger *ping) {
  bool paced = s.rate > 0;
  batch b = make_batch(s, paced ? 1 : batch_limit, ping);
  tally t;
  t.first = now();
  progress_line progress{isatty(STDERR_FILENO) == 1, t.first};
  while (remaining(s, t) > 0) {
    sleep_until(paced ? deadline_ns(t, t.datagrams, s.rate) : 0, open_mask, ping, t.datagrams);
    if (stop_requested) break;
    unsigned count = unsigned(std::min<unsigned long long>(remaining(s, t), b.messages.size()));
    if (s.numeric) number_messages(b, static_cast<std::uint32_t>(s.first + t.datagrams), count);
    if (!send_messages(fd, b, count, t, open_mask, ping)) break;
    show_progress(progress, t, s);
  }
  if (progress.written) std::fputs("\r\033[K", stderr);
  return t;
}

// The rate is the pace between the first datagram and the last: -c 3 -r 2 takes 1 s, at 2/s.
void print_summary(const tally &t, const settings &s) {
  double seconds = t.datagrams > 0 ? seconds_between(t.first, t.last) : 0;
  double rate = t.datagrams > 1 && seconds > 0 ? double(t.datagrams - 1) / seconds : 0;
  std::fprintf(stderr, "%s sent to %s in %.3f s (%.1f/s)\n", amount(t, s).c_str(),
               group_text(s).c_str(), seconds, rate);
}

// ---- the ping's report ----

constexpr long long answer_grace_ns = nanoseconds_per_second;  // for the last answers

bool all_answered(const pinger &p, const settings &s, unsigned long long sent) {
  return p.hosts.size() >= s.expected_hosts &&
         std::all_of(p.hosts.begin(), p.hosts.end(),
                     [&](const auto &host) { return host.second.numbers.size() == sent; });
}

// Until every expected host has answered everything, or the grace has passed; a stop signal
// no longer cuts it short, the grace being short itself.
void wait_for_last_answers(pinger &p, const settings &s, const tally &t) {
  long long until = nanoseconds(now()) + answer_grace_ns;
  while (!all_answered(p, s, t.datagrams) && nanoseconds(now()) < until) {
    timespec left = from_nanoseconds(std::max(0LL, until - nanoseconds(now())));
    pollfd answers{p.fd, POLLIN, 0};
    ppoll(&answers, 1, &left, nullptr);
    read_answers(p, t.datagrams);
  }
}

double milliseconds(long long ns) { return double(ns) / 1e6; }

// "10.0.0.2: 30 of 30 back, 0 lost, round trip min 0.041 ms, median 0.060 ms, max 0.212 ms"
void print_host(const std::string &host, host_answers answers, unsigned long long sent) {
  std::vector<long long> &trips = answers.round_trips_ns;
  std::sort(trips.begin(), trips.end());
  std::printf(
      "%s: %zu of %llu back, %llu lost, round trip min %.3f ms, median %.3f ms, max "
      "%.3f ms\n",
      host.c_str(), answers.numbers.size(), sent, sent - answers.numbers.size(),
      milliseconds(trips.front()), milliseconds(trips[(trips.size() - 1) / 2]),
      milliseconds(trips.back()));
}

// 0 when every expected host answered every datagram; 2 when a host lost any, 3 when fewer
// hosts than expected answered.
int print_ping_report(const pinger &p, const settings &s, const tally &t) {
  for (const auto &[host, answers] : p.hosts) print_host(host, answers, t.datagrams);
  if (p.unlisted_answers > 0)
    std::printf("%llu answers from further hosts, past the %zu listed\n", p.unlisted_answers,
                most_listed_hosts);
  std::printf("%zu %s answered, %llu expected\n", p.hosts.size(),
              p.hosts.size() == 1 ? "host" : "hosts", s.expected_hosts);
  bool lost = std::any_of(p.hosts.begin(), p.hosts.end(), [&](const auto &host) {
    return host.second.numbers.size() != t.datagrams;
  });
  return lost ? 2 : p.hosts.size() < s.expected_hosts ? 3 : 0;
}

pinger make_pinger(int fd, const settings &s) {
  pinger p;
  p.fd = fd;
  p.group_length = group_address(s, p.group);
  p.first = s.first;
  return p;
}

}  // namespace

int main(int argc, char **argv) {
  settings s = read_command_line(argc, argv);
  int fd = open_socket(s);
  sigset_t open_mask = catch_stop_signals();
  pinger ping = make_pinger(fd, s);
  tally t = send_stream(fd, s, open_mask, s.ping ? &ping : nullptr);
  if (t.failure)
    std::fprintf(stderr, "castfeed: sending to %s failed: %s\n", group_text(s).c_str(),
                 std::strerror(t.failure));
  print_summary(t, s);
  if (t.failure) return 1;
  if (!s.ping) return 0;
  wait_for_last_answers(ping, s, t);
  int status = print_ping_report(ping, s, t);
  return std::fflush(stdout) == 0 ? status : 1;
}
