// castwatch: joins an IPv4 multicast group and prints every datagram sent to its port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int max_interfaces = 16;
constexpr std::size_t receive_buffer_size = 1024;
constexpr int multicast_ttl = 2;
constexpr long long microseconds_per_second = 1000000;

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

struct settings {
  const char *TEST_ADDR = "224.1.1.1";
  int TEST_PORT = 4444;
  int NUM = 0;
  in_addr_t IP[max_interfaces] = {};
  int ip_count = 0;
};

// State that numeric mode carries from one datagram to the next.
struct sequence_state {
  long long start_us = 0;
  int previous = 0;
  long long received = 0;
};

// A signal that ends the program. Once the loop has its socket, the handler shuts the socket's
// reading side, which wakes a waiting receive at once and keeps it from waiting again.
volatile sig_atomic_t caught_signal = 0;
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

[[noreturn]] void fail_parameters() {
  std::fputs(wrong_parameters_text, stdout);
  printHelp();
  std::exit(1);
}

bool store_group(settings &s, const char *value) {
  s.TEST_ADDR = value;
  return true;
}

bool store_port(settings &s, const char *value) {
  s.TEST_PORT = std::atoi(value);
  return true;
}

// A full table refuses the option rather than write past its end.
bool store_interface(settings &s, const char *value) {
  if (s.ip_count == max_interfaces) return false;
  s.IP[s.ip_count++] = inet_addr(value);
  return true;
}

struct valued_option {
  const char *name;
  bool (*store)(settings &, const char *value);
};

const valued_option valued_options[] = {
    {"-g", store_group},
    {"-p", store_port},
    {"-i", store_interface},
};

const valued_option *find_valued_option(const char *arg) {
  for (const valued_option &option : valued_options)
    if (std::strcmp(option.name, arg) == 0) return &option;
  return nullptr;
}

// A following argument that contains '-' is no value: it is read as the next option.
bool read_options(int argc, char **argv, settings &s) {
  for (int i = 1; i < argc; ++i) {
    if (const valued_option *option = find_valued_option(argv[i])) {
      bool has_value = i + 1 < argc && std::strchr(argv[i + 1], '-') == nullptr;
      if (has_value && !option->store(s, argv[++i])) return false;
    } else if (std::strcmp(argv[i], "-n") == 0) {
      s.NUM = 1;
    } else {
      return false;
    }
  }
  return true;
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

void set_int_option(int fd, int level, int name, int value, const char *message) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) fail(message);
}

void bind_port(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    fail("bind() failed.\n");
}

void join_group(int fd, in_addr_t group, in_addr_t interface) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = group;
  request.imr_interface.s_addr = interface;
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    fail("setsockopt() IP_ADD_MEMBERSHIP failed.\n");
}

void join_on_interfaces(int fd, const settings &s) {
  in_addr_t group = inet_addr(s.TEST_ADDR);
  if (s.ip_count == 0) join_group(fd, group, htonl(INADDR_ANY));
  for (int i = 0; i < s.ip_count; ++i) join_group(fd, group, s.IP[i]);
}

int set_up_socket(const settings &s) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) fail("socket() failed.\n");
  set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt() SO_REUSEADDR failed.\n");
  bind_port(fd, s.TEST_PORT);
  join_on_interfaces(fd, s);
  set_int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL, multicast_ttl,
                 "setsockopt() IP_MULTICAST_TTL failed.\n");
  set_int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 0, "setsockopt() IP_MULTICAST_LOOP failed.\n");
  std::printf("Now receiving from multicast group: %s\n", s.TEST_ADDR);
  return fd;
}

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

// Tab and line feed pass. A terminal acts on the other C0 controls, on DEL and on the C1
// controls, raw (80 to 9F) or in UTF-8 (C2 80 to C2 9F: C2 9B is CSI); bytes 80 to 9F inside
// a longer character, such as the A9 of C3 A9, are no controls.
bool is_terminal_control(const unsigned char *character, std::size_t length) {
  unsigned char c = character[0];
  if (length == 1) return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7f && c <= 0x9f);
  return length == 2 && c == 0xc2 && character[1] <= 0x9f;
}

void write_escaped(const char *text, std::size_t length) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  for (std::size_t i = 0, n = 0; i < length; i += n) {
    n = character_length(bytes + i, length - i);
    bool control = is_terminal_control(bytes + i, n);
    for (std::size_t k = i; k < i + n; ++k) {
      if (control)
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

void print_text_line(long long counter, const sockaddr_in &sender, const char *payload,
                     std::size_t length, bool escape) {
  std::printf("Receive msg %lld from %s:%d: ", counter, inet_ntoa(sender.sin_addr),
              ntohs(sender.sin_port));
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

void print_numeric_line(long long counter, const sockaddr_in &sender, long long elapsed_us,
                        int number) {
  long long seconds = elapsed_us / microseconds_per_second;
  int milliseconds = static_cast<int>(elapsed_us % microseconds_per_second / 1000);
  std::printf("%5lld\t%s:%5d\t%lld.%03d\t%5d\n", counter, inet_ntoa(sender.sin_addr),
              ntohs(sender.sin_port), seconds, milliseconds, number);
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

void track_number(sequence_state &state, long long counter, const sockaddr_in &sender,
                  const unsigned char *payload, std::size_t length) {
  long long now = now_us();
  if (state.received == 0) state.start_us = now;
  int number = sequence_number(payload, length);
  print_numeric_line(counter, sender, now - state.start_us, number);
  report_sequence(number, state.previous);
  state.previous = number;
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
  if (receive_fd >= 0) shutdown(receive_fd, SHUT_RD);
}

// SA_RESTART, because a signal that stopped a write to a full pipe would make it fail with EINTR,
// and stdio then drops what it holds. A signal ignored at start (nohup, a background job) stays
// ignored.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = catch_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction previous {};
    sigaction(signal_number, nullptr, &previous);
    if (previous.sa_handler != SIG_IGN) sigaction(signal_number, &action, nullptr);
  }
}

// What is buffered goes out; the status is then that of a program the signal killed.
[[noreturn]] void end_by_signal(int signal_number) {
  std::fflush(stdout);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  std::_Exit(128 + signal_number);  // not reached: the signal is not blocked here
}

// A signal caught before the receive is seen here; one caught after this check has shut the
// socket, and the receive then returns a datagram already queued or, with none, 0 from no
// sender (an empty datagram has one).
ssize_t receive(int fd, unsigned char *buffer, std::size_t size, sockaddr_in &sender) {
  if (caught_signal) end_by_signal(caught_signal);
  socklen_t sender_length = sizeof sender;
  ssize_t received =
      recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr *>(&sender), &sender_length);
  if (caught_signal && (received < 0 || sender_length == 0)) end_by_signal(caught_signal);
  return received;
}

[[noreturn]] void receive_loop(int fd, const settings &s) {
  receive_fd = fd;
  unsigned char buffer[receive_buffer_size];
  bool escape = isatty(STDOUT_FILENO) == 1;
  sequence_state state;
  // Counted wider than int: at line rate a long run passes 2^31 datagrams.
  for (long long iCounter = 1;; ++iCounter) {
    sockaddr_in sender{};
    ssize_t received = receive(fd, buffer, sizeof buffer, sender);
    if (received < 0) fail("recvfrom() failed.\n");
    std::size_t length = static_cast<std::size_t>(received);
    if (s.NUM)
      track_number(state, iCounter, sender, buffer, length);
    else
      print_text_line(iCounter, sender, reinterpret_cast<const char *>(buffer), length, escape);
    ++state.received;
  }
}

}  // namespace

int main(int argc, char **argv) {
  handle_sole_argument(argc, argv);
  settings s;
  if (!read_options(argc, argv, s)) fail_parameters();
  catch_stop_signals();
  receive_loop(set_up_socket(s), s);
}
