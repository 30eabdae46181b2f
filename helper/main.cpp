// pontil-bridge-helper: makes the bridge layer's change requests for a caller without privilege.
//
// It holds CAP_NET_ADMIN as a permitted capability only, reads fixed-size requests on its
// standard input, executes only the kinds in its table after checking every field and reading
// its targets by index, and answers each request with one reply on its standard output. Each
// change is written to the system log (authpriv) with the caller's uid before the kernel is
// asked, and its result after; a change whose first line the log does not take is not made,
// nor one whose targets, read again after that line, changed while it waited.
// The capability is effective only around the one message that makes the change. It ends at
// the end of its input, or after answering a request that breaks the protocol.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "changes.h"
#include "confine.h"
#include "log_words.h"
#include "protocol.h"
#include "requests.h"

namespace {

using namespace bridge_helper;

constexpr int exit_end_of_input = 0;
constexpr int exit_cannot_start = 1;
constexpr int exit_session_ended = 2;

// How long a line may wait for room in the log's queue (a busy journal, a flood of other
// senders) before the change it announces is refused.
constexpr timeval log_timeout = {2, 0};

// The reply's text to a change refused for want of its log line.
constexpr char no_log_text[] = "the system log is not available";

// The reply's text to a change refused since its target changed after its check.
constexpr char changed_text[] = "its target changed while it was logged";
static_assert(sizeof changed_text <= text_capacity + 1);

struct session {
  int log_fd;
  int netlink_fd;
  unsigned caller;
  int pid;
};

void say(const char *text, int error = 0) {
  char line[512];
  const int n = std::snprintf(line, sizeof line, "pontil-bridge-helper: %s%s%s\n", text,
                              error ? ": " : "", error ? std::strerror(error) : "");
  if (n > 0 && write(2, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1) < 0) return;
}

// A datagram socket connected to /dev/log, whose sends wait at most log_timeout for room:
// its descriptor, or -1 with errno.
int connect_system_log() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &log_timeout, sizeof log_timeout) == 0)
    return fd;
  const int failure = errno;
  close(fd);
  errno = failure;
  return -1;
}

// recvfrom itself, for the reason log_line calls sendto itself.
ssize_t recvfrom_call(int fd, void *buffer, size_t room, int flags, sockaddr *from,
                      socklen_t *from_size) {
  return syscall(SYS_recvfrom, fd, buffer, room, flags, from, from_size);
}

// rtnetlink judges a change by the capabilities of the socket's opener as well as the
// sender's, so the socket is opened with CAP_NET_ADMIN raised. Connected to the kernel, it
// refuses the datagrams of any other sender: its descriptor, or -1 with errno.
int open_netlink() {
  if (!set_net_admin_effective(true)) return -1;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  const int failure = errno;
  if (!set_net_admin_effective(false)) return -1;
  errno = failure;
  const int on = 1;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (fd < 0 || setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) != 0)
    return -1;
  if (const int unread = discard_queued(recvfrom_call, fd)) {
    errno = unread;
    return -1;
  }
  return fd;
}

// One line to authpriv.notice, waiting for room at most log_timeout: whether the log took it.
// A signal that stops the helper ends the wait early; the line is sent again. A change's line
// is its words, then how it stands.
bool log_line(const session &s, const char *words, const char *state = nullptr) {
  char line[640];
  const int n = std::snprintf(line, sizeof line, "<%d>pontil-bridge-helper[%d]: uid %u: %s%s%s",
                              LOG_AUTHPRIV | LOG_NOTICE, s.pid, s.caller, words, state ? ": " : "",
                              state ? state : "");
  if (n < 0) return false;
  const size_t length = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  for (;;) {
    // sendto itself, the call the filter lets through: the C library's send may go through
    // socketcall on some architectures.
    const long sent = syscall(SYS_sendto, s.log_fd, line, length, MSG_NOSIGNAL, nullptr, 0);
    if (sent >= 0) return size_t(sent) == length;
    if (errno != EINTR) return false;
  }
}

int send_on(const session *s, const void *message, size_t size) {
  const long sent = syscall(SYS_sendto, s->netlink_fd, message, size, MSG_NOSIGNAL, nullptr, 0);
  if (sent < 0) return errno;
  return size_t(sent) == size ? 0 : EIO;
}

int send_message(void *context, const void *message, size_t size) {
  return send_on(static_cast<const session *>(context), message, size);
}

// The one call made with the capability effective. A helper that cannot lower it again ends.
int send_change(void *context, const void *message, size_t size) {
  if (!set_net_admin_effective(true)) return EPERM;
  const int result = send_on(static_cast<const session *>(context), message, size);
  if (!set_net_admin_effective(false)) _exit(exit_cannot_start);
  return result;
}

long receive(void *context, void *buffer, size_t room) {
  const long got = receive_from_kernel(
      recvfrom_call, static_cast<const session *>(context)->netlink_fd, buffer, room);
  return got < 0 ? -errno : got;
}

// What the input gave: a whole frame, the end between frames, a frame cut short, or the
// first bytes of a frame of another version, which is answered without waiting for more.
enum class input { frame, end, cut, foreign };

input read_frame(unsigned char *frame, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(0, frame + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got == 0 && n == 0 ? input::end : input::cut;
    got += size_t(n);
    if (frame[0] != protocol_version) return input::foreign;
  }
  return input::frame;
}

bool send_reply(uint8_t kind, int error, const char *text = "") {
  reply r{protocol_version, kind, uint16_t(error), uint8_t(strnlen(text, text_capacity)), {}};
  std::memcpy(r.text, text, r.text_length);
  unsigned char frame[reply_size];
  encode(r, frame);
  size_t sent = 0;
  while (sent < sizeof frame) {
    const ssize_t n = write(1, frame + sent, sizeof frame - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

// Reads, checks, logs, changes and logs again: the kernel's answer, or the refusal.
kernel_answer answer(const session &s, netlink_route *route, const request &r,
                     const kind_entry &entry) {
  prepared_change p;
  prepare_change(r, entry, route, &p);
  char words[256], state[256];
  describe(r, entry, p, words, sizeof words);
  kernel_answer a = {p.refusal, ""};
  if (p.refusal != 0) {
    std::snprintf(state, sizeof state, "refused: %s", std::strerror(p.refusal));
    log_line(s, words, state);
    return a;
  }
  if (!log_line(s, words, "asked")) {
    a.error = EPERM;
    std::memcpy(a.text, no_log_text, sizeof no_log_text);
    return a;
  }
  // The line may have waited for the log: the targets are read again after it.
  if (const int changed = recheck_change(r, entry, route, p)) {
    a.error = changed;
    std::memcpy(a.text, changed_text, sizeof changed_text);
    std::snprintf(state, sizeof state, "refused: %s (%s)", std::strerror(changed), changed_text);
    log_line(s, words, state);
    return a;
  }
  a = make_change(p, route);
  std::snprintf(state, sizeof state, "%s%s%s%s", a.error ? std::strerror(a.error) : "ok",
                *a.text ? " (" : "", a.text, *a.text ? ")" : "");
  log_line(s, words, state);
  return a;
}

int serve(session *s) {
  netlink_route route = {s, send_message, send_change, receive, 0};
  for (;;) {
    unsigned char frame[request_size] = {};
    const input got = read_frame(frame, sizeof frame);
    if (got == input::end) return exit_end_of_input;
    if (got == input::cut) {
      log_line(*s, "request cut short; session ended");
      return exit_session_ended;
    }
    const request r = decode_request(frame);
    const kind_entry *entry = entry_of(r.kind);
    const fault f = frame_fault(r, entry);
    if (f.error != 0) {
      char text[128];
      std::snprintf(text, sizeof text, "request refused (%s); session ended", f.why);
      log_line(*s, text);
      send_reply(r.kind, f.error);
      return exit_session_ended;
    }
    const kernel_answer a = answer(*s, &route, r, *entry);
    if (!send_reply(r.kind, a.error, a.text)) return exit_session_ended;
  }
}

}  // namespace

int main() {
  clean_process();
  // First, so that nothing else can take its descriptor.
  session s{connect_system_log(), -1, getuid(), getpid()};
  if (s.log_fd < 0) {
    say("cannot open the system log at /dev/log, and makes no change it cannot log", errno);
    return exit_cannot_start;
  }
  if (const char *failure = keep_net_admin_permitted()) {
    say(failure);
    return exit_cannot_start;
  }
  s.netlink_fd = open_netlink();
  if (s.netlink_fd < 0) {
    say("cannot open a netlink socket for its requests", errno);
    return exit_cannot_start;
  }
  if (const char *failure = allow_only_requests(s.netlink_fd, s.log_fd)) {
    say(failure);
    return exit_cannot_start;
  }
  if (!send_reply(greeting, 0)) return exit_session_ended;
  return serve(&s);
}
