// The bridge layer's route to pontil-bridge-helper: start, one request and reply, stop.
#include "helper_client.h"

#include <linux/capability.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "protocol.h"
#include "system_calls.h"

namespace {

using namespace bridge_helper;

// A reply comes within microseconds; this bound only keeps a hung helper from hanging its caller.
constexpr int reply_timeout_ms = br_async_reply_timeout_ms;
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

// Waits up to timeout_ms for the helper to exit, on its pidfd, which becomes readable when it
// does; true once it is reaped (or was never ours). Without a pidfd (ESRCH: gone and reaped
// already) it is asked once.
bool reaped(int timeout_ms) {
  const int pidfd = int(syscall(SYS_pidfd_open, helper.pid, 0));
  if (pidfd >= 0) {
    pollfd exited{pidfd, POLLIN, 0};
    while (br_sys.poll(&exited, 1, timeout_ms) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  pid_t done = br_sys.waitpid(helper.pid, nullptr, WNOHANG);
  while (done < 0 && errno == EINTR) done = br_sys.waitpid(helper.pid, nullptr, WNOHANG);
  return done == helper.pid || done < 0;
}

void kill_and_reap() {
  br_sys.kill(helper.pid, SIGKILL);
  while (br_sys.waitpid(helper.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Whether the helper's greeting is sound: our version, and no words.
bool sound_greeting(const unsigned char frame[reply_size]) {
  const reply greeted = decode_reply(frame);
  return greeted.version == protocol_version && greeted.kind == greeting && greeted.error == 0 &&
         greeted.text_length == 0 && sound_text(greeted);
}

// The helper's answer to r in frame into *answer; false for a reply that is none.
bool answer_in(const request &r, const unsigned char frame[reply_size], kernel_answer *answer) {
  const reply told = decode_reply(frame);
  if (told.version != protocol_version || told.kind != r.kind || !sound_text(told)) return false;
  *answer = {told.error, ""};
  std::memcpy(answer->text, told.text, told.text_length);
  return true;
}

// The helper spawned on a new channel; false, with nothing left, where it could not be.
bool spawn(const char *program) {
  int pair[2];
  if (br_sys.socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  pid_t pid = br_sys.spawn(program, pair[1]);
  br_sys.close(pair[1]);
  if (pid < 0) {
    br_sys.close(pair[0]);
    return false;
  }
  helper = {pair[0], pid};
  return true;
}

bool start(const char *program) {
  if (!spawn(program)) return false;
  unsigned char frame[reply_size];
  if (receive_reply(frame) == 0 && sound_greeting(frame)) return true;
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
    if (answer_in(r, got, &answer)) return answer;
    answer.error = EPROTO;
  }
  br_helper_stop();
  return answer;
}

// A helper that failed its caller is ended at once: it is not trusted to end by itself.
void end_helper() {
  if (helper.fd >= 0) br_sys.close(helper.fd);
  if (helper.pid > 0) kill_and_reap();
  helper = {};
}

// The run of changes that must not wait: the answers it has had, in the order of its
// requests, and what it waits for.
struct async_run {
  bool running = false;  // within a pass of br_async_run
  std::vector<std::pair<request, kernel_answer>> answers;
  size_t next = 0;  // the answer the next request of this pass is compared with
  enum class awaiting { nothing, greeting, reply } waiting = awaiting::nothing;
  request out{};
  unsigned char frame[reply_size]{};
  size_t got = 0;
  // A helper that did not greet is passed by for the rest of the run, as br_helper_change does.
  bool no_helper = false;
};

async_run run;

bool same_request(const request &a, const request &b) {
  unsigned char x[request_size], y[request_size];
  encode(a, x);
  encode(b, y);
  return std::memcmp(x, y, sizeof x) == 0;
}

[[noreturn]] void wait_for(async_run::awaiting what) {
  run.waiting = what;
  run.got = 0;
  throw br_change_pending{};
}

// The request goes out and the run waits for its reply; a send that fails is its answer.
bool send_without_waiting(const request &r, kernel_answer *answer) {
  unsigned char frame[request_size];
  encode(r, frame);
  const int sent = send_frame(frame, sizeof frame);
  if (sent != 0) {
    *answer = {sent, ""};
    end_helper();
    return true;
  }
  run.out = r;
  wait_for(async_run::awaiting::reply);
}

void answer_out(const kernel_answer &answer) {
  run.answers.emplace_back(run.out, answer);
  run.waiting = async_run::awaiting::nothing;
}

// The frame that came in, greeting or reply.
void take_frame() {
  if (run.waiting == async_run::awaiting::greeting) {
    if (!sound_greeting(run.frame)) {
      end_helper();
      run.no_helper = true;
    }
    run.waiting = async_run::awaiting::nothing;
    return;
  }
  kernel_answer answer;
  if (!answer_in(run.out, run.frame, &answer)) {
    answer = {EPROTO, ""};
    end_helper();
  }
  answer_out(answer);
}

// The channel failed with error while the run waited: the helper is ended.
void fail_channel(int error) {
  end_helper();
  if (run.waiting == async_run::awaiting::greeting) {
    run.no_helper = true;
    run.waiting = async_run::awaiting::nothing;
  } else {
    answer_out({error, ""});
  }
}

}  // namespace

bool br_async_replayed(const request &r, kernel_answer *answer) {
  if (!run.running || run.next >= run.answers.size()) return false;
  if (!same_request(run.answers[run.next].first, r)) {
    run.answers.resize(run.next);
    return false;
  }
  *answer = run.answers[run.next++].second;
  return true;
}

bool br_async_replayed_kind(uint8_t kind, kernel_answer *answer) {
  if (!run.running || run.next >= run.answers.size() || run.answers[run.next].first.kind != kind)
    return false;
  *answer = run.answers[run.next++].second;
  return true;
}

void br_async_note(const request &r, const kernel_answer &answer) {
  if (!run.running) return;
  run.answers.emplace_back(r, answer);
  ++run.next;
}

bool br_async_run(const std::function<void()> &commands) {
  run.running = true;
  run.next = 0;
  try {
    commands();
  } catch (const br_change_pending &) {
    // Between passes the change functions are the waiting ones again.
    run.running = false;
    return false;
  }
  run = {};
  return true;
}

int br_async_fd(void) { return run.waiting == async_run::awaiting::nothing ? -1 : helper.fd; }

bool br_async_input(void) {
  if (run.waiting == async_run::awaiting::nothing) return true;
  for (;;) {
    const ssize_t n = br_sys.recvfrom(helper.fd, run.frame + run.got, reply_size - run.got,
                                      MSG_DONTWAIT, nullptr, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      fail_channel(n == 0 ? EPIPE : errno);
      return true;
    }
    run.got += size_t(n);
    if (run.got < reply_size) continue;
    take_frame();
    return true;
  }
}

void br_async_expire(void) {
  if (run.waiting != async_run::awaiting::nothing) fail_channel(ETIMEDOUT);
}

const char *br_helper_path(void) {
  const char *chosen = std::getenv("PONTIL_HELPER");
  path = chosen ? chosen : installed_path();
  return path.c_str();
}

pid_t br_helper_pid(void) { return helper.pid; }

void br_helper_stop(void) {
  if (helper.fd >= 0) br_sys.close(helper.fd);
  if (helper.pid > 0 && !reaped(exit_wait_ms)) kill_and_reap();
  helper = {};
}

bool br_helper_change(const request &r, kernel_answer *answer) {
  if (holds_net_admin() || (run.running && run.no_helper)) return false;
  if (helper.fd < 0) {
    const char *program = br_helper_path();
    if (!*program || br_sys.access(program, X_OK) != 0) return false;
    if (!run.running) {
      if (!start(program)) return false;
    } else {
      if (!spawn(program)) return false;
      wait_for(async_run::awaiting::greeting);
    }
  }
  if (run.running) return send_without_waiting(r, answer);
  *answer = exchange(r);
  return true;
}
