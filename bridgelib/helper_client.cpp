// The bridge layer's route to pontil-bridge-helper: start, one request and reply, stop.
#include "helper_client.h"

#include <linux/capability.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol.h"
#include "system_calls.h"

namespace {

using namespace bridge_helper;

// A reply comes within microseconds; this bound only keeps a hung helper from hanging the GUI.
constexpr int reply_timeout_ms = 10000;
// How long a helper whose input was closed may take to exit before it is killed.
constexpr int exit_wait_ms = 2000;

struct channel {
  int fd = -1;
  pid_t pid = -1;
};

channel helper;
std::string path;

bool holds_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (br_sys.capget(&header, data) != 0) return false;
  return (data[0].effective & (1u << CAP_NET_ADMIN)) != 0;
}

std::string installed_path() {
  char exe[PATH_MAX];
  ssize_t n = br_sys.readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string dir(exe, size_t(n));
  return dir.substr(0, dir.rfind('/') + 1) + PONTIL_HELPER_FROM_BINDIR;
}

// 0 once the whole frame is sent; MSG_NOSIGNAL: a dead helper is an EPIPE, not a SIGPIPE.
int send_frame(const unsigned char *frame, size_t size) {
  for (size_t sent = 0; sent < size;) {
    ssize_t n = br_sys.send(helper.fd, frame + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    sent += size_t(n);
  }
  return 0;
}

// 0 once a whole reply is read; EPIPE when the helper closed its end.
int receive_reply(unsigned char frame[reply_size]) {
  for (size_t got = 0; got < reply_size;) {
    pollfd ready{helper.fd, POLLIN, 0};
    int polled = br_sys.poll(&ready, 1, reply_timeout_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return errno;
    if (polled == 0) return ETIMEDOUT;
    ssize_t n = br_sys.recvfrom(helper.fd, frame + got, reply_size - got, 0, nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    got += size_t(n);
  }
  return 0;
}

// Waits up to timeout_ms for the helper to exit; true once it is reaped (or was never ours).
bool reaped(int timeout_ms) {
  for (int waited = 0;; ++waited) {
    pid_t done = br_sys.waitpid(helper.pid, nullptr, WNOHANG);
    if (done == helper.pid || (done < 0 && errno != EINTR)) return true;
    if (waited >= timeout_ms) return false;
    usleep(1000);
  }
}

bool start(const char *program) {
  int pair[2];
  if (br_sys.socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  pid_t pid = br_sys.spawn(program, pair[1]);
  br_sys.close(pair[1]);
  if (pid < 0) {
    br_sys.close(pair[0]);
    return false;
  }
  helper = {pair[0], pid};
  unsigned char frame[reply_size];
  if (receive_reply(frame) == 0) {
    const reply greeted = decode_reply(frame);
    if (greeted.version == protocol_version && greeted.kind == greeting && greeted.error == 0 &&
        greeted.text_length == 0 && sound_text(greeted))
      return true;
  }
  br_helper_stop();
  return false;
}

// The helper's answer, or the channel's error once the helper is stopped.
kernel_answer exchange(const request &r) {
  unsigned char frame[request_size];
  encode(r, frame);
  kernel_answer answer = {send_frame(frame, sizeof frame), ""};
  unsigned char got[reply_size];
  if (answer.error == 0) answer.error = receive_reply(got);
  if (answer.error == 0) {
    const reply told = decode_reply(got);
    if (told.version == protocol_version && told.kind == r.kind && sound_text(told)) {
      answer.error = told.error;
      std::memcpy(answer.text, told.text, told.text_length);
      return answer;
    }
    answer.error = EPROTO;
  }
  br_helper_stop();
  return answer;
}

}  // namespace

const char *br_helper_path(void) {
  const char *chosen = std::getenv("PONTIL_HELPER");
  path = chosen ? chosen : installed_path();
  return path.c_str();
}

pid_t br_helper_pid(void) { return helper.pid; }

void br_helper_stop(void) {
  if (helper.fd >= 0) br_sys.close(helper.fd);
  if (helper.pid > 0 && !reaped(exit_wait_ms)) {
    br_sys.kill(helper.pid, SIGKILL);
    while (br_sys.waitpid(helper.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  helper = {};
}

bool br_helper_change(const request &r, kernel_answer *answer) {
  if (holds_net_admin()) return false;
  if (helper.fd < 0) {
    const char *program = br_helper_path();
    if (!*program || br_sys.access(program, X_OK) != 0 || !start(program)) return false;
  }
  *answer = exchange(r);
  return true;
}
