// pontil-bridge-helper: makes the bridge layer's change requests for a caller without privilege.
//
// It holds CAP_NET_ADMIN and nothing else, reads fixed-size requests on its standard input,
// executes only the kinds in its table after checking every field and the target in the
// kernel, logs each change with the caller's uid to authpriv, and answers each request with
// one reply on its standard output. It ends at the end of its input, or after answering a
// request that breaks the protocol.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "confine.h"
#include "kernel.h"
#include "protocol.h"
#include "requests.h"

namespace {

using namespace bridge_helper;

constexpr int exit_end_of_input = 0;
constexpr int exit_cannot_start = 1;
constexpr int exit_session_ended = 2;

struct session {
  int control_fd;
  int log_fd;
  unsigned caller;
  int pid;
};

void say(const char *text) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "pontil-bridge-helper: %s\n", text);
  if (n > 0 && write(2, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1) < 0) return;
}

// Connected before the seccomp filter, which allows no socket or connect afterwards.
int connect_system_log() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

// One line to authpriv. It never waits: without /dev/log, or with the log's queue full, the
// line is lost but the change is still answered. (Standard error is no fallback: a pipe
// that nobody reads would stop the helper after a few hundred lines.)
void log_line(const session &s, const char *text) {
  if (s.log_fd < 0) return;
  char line[512];
  int n = std::snprintf(line, sizeof line, "<%d>pontil-bridge-helper[%d]: %s",
                        LOG_AUTHPRIV | LOG_NOTICE, s.pid, text);
  if (n < 0) return;
  size_t length = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  // sendto itself, the call the filter lets through: the C library's send may go through
  // socketcall on some architectures.
  syscall(SYS_sendto, s.log_fd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
}

// Whole frames only: 1 for a frame, 0 at the end of input between frames, -1 otherwise.
int read_frame(unsigned char *frame, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(0, frame + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got == 0 && n == 0 ? 0 : -1;
    got += size_t(n);
  }
  return 1;
}

bool send_reply(uint8_t kind, int error) {
  unsigned char frame[reply_size];
  encode(reply{protocol_version, kind, uint16_t(error)}, frame);
  size_t sent = 0;
  while (sent < sizeof frame) {
    ssize_t n = write(1, frame + sent, sizeof frame - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

int answer(const session &s, const request &r, const kind_entry &entry) {
  char interface[IFNAMSIZ] = "";
  int result = argument_error(r, entry);
  if (result == 0) result = check_target(s.control_fd, r, entry, interface);
  if (result == 0) result = execute(s.control_fd, r);
  char text[256];
  describe(r, entry, s.caller, interface[0] ? interface : nullptr, result, text, sizeof text);
  log_line(s, text);
  return result;
}

int serve(const session &s) {
  unsigned char frame[request_size];
  for (;;) {
    int got = read_frame(frame, sizeof frame);
    if (got == 0) return exit_end_of_input;
    char text[128];
    if (got < 0) {
      std::snprintf(text, sizeof text, "uid %u: request cut short; session ended", s.caller);
      log_line(s, text);
      return exit_session_ended;
    }
    const request r = decode_request(frame);
    const kind_entry *entry = entry_of(r.kind);
    const fault f = frame_fault(r, entry);
    if (f.error != 0) {
      std::snprintf(text, sizeof text, "uid %u: request refused (%s); session ended", s.caller,
                    f.why);
      log_line(s, text);
      send_reply(r.kind, f.error);
      return exit_session_ended;
    }
    if (!send_reply(r.kind, answer(s, r, *entry))) return exit_session_ended;
  }
}

}  // namespace

int main() {
  clean_process();
  if (const char *failure = keep_only_net_admin()) {
    say(failure);
    return exit_cannot_start;
  }
  session s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), connect_system_log(), getuid(),
            getpid()};
  if (s.log_fd < 0) say("no system log at /dev/log: changes will not be logged");
  if (s.control_fd < 0) {
    say("cannot open a socket for bridge requests");
    return exit_cannot_start;
  }
  if (const char *failure = allow_only_bridge_requests(s.control_fd, s.log_fd)) {
    say(failure);
    return exit_cannot_start;
  }
  if (!send_reply(greeting, 0)) return exit_session_ended;
  return serve(s);
}
