// pontil-bridge-helper: makes the bridge layer's change requests for a caller without privilege.
//
// It holds CAP_NET_ADMIN (and CAP_AUDIT_WRITE) as permitted capabilities only, reads
// fixed-size requests on its standard input, executes only the kinds in its table after
// checking every field and reading its targets by index, and answers each request with one
// reply on its standard output. Each change is written to the system log (authpriv) with the
// caller's uid before the kernel is asked, and its result after; a change whose first line the
// log does not take is not made, nor one whose targets, read again after that line, changed
// while it waited. Each line of a change also goes to the kernel's audit as a user record.
// CAP_NET_ADMIN is effective only around the one message that makes the change,
// CAP_AUDIT_WRITE only around each record. It ends at the end of its input, or after answering
// a request that breaks the protocol.
#include <linux/audit.h>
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

// The reply's text to a change refused for want of its audit record.
constexpr char no_audit_text[] = "the audit log is not available";

// The reply's text to a change refused since its target changed after its check.
constexpr char changed_text[] = "its target changed while it was logged";
static_assert(sizeof changed_text <= text_capacity + 1);

// The user record type of a command that was run, as sudo writes it: libaudit's name for it, in
// the kernel's range of user records (AUDIT_FIRST_USER_MSG to AUDIT_LAST_USER_MSG).
constexpr uint16_t audit_user_cmd = 1123;
static_assert(audit_user_cmd >= AUDIT_FIRST_USER_MSG && audit_user_cmd <= AUDIT_LAST_USER_MSG);

// Its own path as the kernel gave it at its start, for its audit records.
constexpr size_t exe_capacity = 256;

struct session {
  int log_fd;
  int netlink_fd;
  int audit_fd;  // -1 where its file gives it no CAP_AUDIT_WRITE or the kernel has no audit
  unsigned caller;
  int pid;
  char exe[exe_capacity];
  uint32_t audit_sequence;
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

// rtnetlink and the audit judge a message by the capabilities of the socket's opener as well
// as the sender's, so the socket is opened with the capability that its messages need
// raised. Connected to the kernel, it refuses the datagrams of any other sender: its
// descriptor, or -1 with errno.
int open_kernel_socket(int protocol, capability needed) {
  if (!set_effective(needed, true)) return -1;
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  const int failure = errno;
  if (!set_effective(needed, false)) return -1;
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

// The audit socket where the file gives CAP_AUDIT_WRITE: its descriptor; -1 without the
// capability, or with errno 0 where the kernel was built without audit (EPROTONOSUPPORT),
// else -1 with errno.
int open_audit() {
  errno = 0;
  if (!may_write_audit()) return -1;
  const int fd = open_kernel_socket(NETLINK_AUDIT, capability::audit_write);
  if (fd < 0 && errno == EPROTONOSUPPORT) errno = 0;
  return fd;
}

// Its path, quoted where that reads back the same, else in hex as an audit record's values are.
void read_exe(char *out, size_t room) {
  char path[exe_capacity / 2 - 1] = "";
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) path[n] = '\0';
  bool plain = n > 0;
  for (ssize_t i = 0; i < n; ++i)
    plain = plain && path[i] > ' ' && path[i] < 0x7f && path[i] != '"';
  if (plain) {
    std::snprintf(out, room, "\"%s\"", path);
    return;
  }
  size_t at = 0;
  for (ssize_t i = 0; i < n && at + 3 <= room; ++i, at += 2)
    std::snprintf(out + at, 3, "%02X", static_cast<unsigned char>(path[i]));
  out[at] = '\0';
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

// One user record to the kernel's audit, written as sudo writes its own: type USER_CMD, the
// command (the log line's words and state) in hex since it holds spaces, the program, and
// whether it went well. The kernel puts the sender's pid, uid, auid and session before it,
// from the process itself, and takes such records only from a holder of CAP_AUDIT_WRITE, which
// is raised around this one send. Where the audit is switched off the kernel acknowledges and
// drops it. Whether the kernel took it; true where the helper writes no records.
bool audit_record(session &s, const char *words, const char *state, bool success) {
  if (s.audit_fd < 0) return true;
  char line[640];
  std::snprintf(line, sizeof line, "%s: %s", words, state);
  struct {
    nlmsghdr header;
    char text[2 * sizeof line + exe_capacity + 32];
  } message = {};
  size_t at = std::strlen(std::strcpy(message.text, "cmd="));
  for (const char *c = line; *c; ++c, at += 2)
    std::snprintf(message.text + at, 3, "%02X", static_cast<unsigned char>(*c));
  at += size_t(std::snprintf(message.text + at, sizeof message.text - at, " exe=%s res=%s", s.exe,
                             success ? "success" : "failed"));
  message.header = {uint32_t(NLMSG_LENGTH(at + 1)), audit_user_cmd, NLM_F_REQUEST | NLM_F_ACK,
                    ++s.audit_sequence, 0};
  if (!set_effective(capability::audit_write, true)) return false;
  const long sent =
      syscall(SYS_sendto, s.audit_fd, &message, message.header.nlmsg_len, MSG_NOSIGNAL, nullptr, 0);
  if (!set_effective(capability::audit_write, false)) _exit(exit_cannot_start);
  // The kernel handles the record within the send and queues its answer.
  struct {
    nlmsghdr header;
    nlmsgerr error;
  } answer = {};
  return size_t(sent) == message.header.nlmsg_len &&
         receive_from_kernel(recvfrom_call, s.audit_fd, &answer, sizeof answer) >=
             ssize_t(sizeof answer) &&
         answer.header.nlmsg_type == NLMSG_ERROR && answer.header.nlmsg_seq == s.audit_sequence &&
         answer.error.error == 0;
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
  if (!set_effective(capability::net_admin, true)) return EPERM;
  const int result = send_on(static_cast<const session *>(context), message, size);
  if (!set_effective(capability::net_admin, false)) _exit(exit_cannot_start);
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

// A refusal: its reply, with why in its words where there is a why, and its lines (in the
// system log too unless that is what failed).
kernel_answer refuse(session &s, const char *words, int error, const char *why,
                     bool to_log = true) {
  kernel_answer a = {error, ""};
  std::snprintf(a.text, sizeof a.text, "%s", why);
  char state[256];
  std::snprintf(state, sizeof state, "refused: %s%s%s%s", std::strerror(error), *why ? " (" : "",
                why, *why ? ")" : "");
  if (to_log) log_line(s, words, state);
  audit_record(s, words, state, false);
  return a;
}

// The result line's state: "ok", or the kernel's refusal with its words; a bridge made from a
// name pattern ("br%d") names the link the kernel made.
void result_state(const request &r, const kernel_answer &a, const link_facts &made, char *state,
                  size_t size) {
  const int n = std::snprintf(state, size, "%s%s%s%s", a.error ? std::strerror(a.error) : "ok",
                              *a.text ? " (" : "", a.text, *a.text ? ")" : "");
  const bool as_asked =
      std::strncmp(made.name, reinterpret_cast<const char *>(r.name), r.name_length) == 0 &&
      made.name[r.name_length] == '\0';
  if (!made.exists || as_asked || n < 0 || size_t(n) >= size) return;
  char name[4 * IFNAMSIZ];
  escape_text(reinterpret_cast<const unsigned char *>(made.name), IFNAMSIZ, name, sizeof name);
  std::snprintf(state + n, size - size_t(n), ", made %s (index %u)", name, made.index);
}

// Reads, checks, logs, reads again, changes and logs again: the kernel's answer, or the
// refusal.
kernel_answer answer(session &s, netlink_route *route, const request &r, const kind_entry &entry) {
  prepared_change p;
  prepare_change(r, entry, route, &p);
  char words[256];
  describe(r, entry, p, words, sizeof words);
  if (p.refusal != 0) return refuse(s, words, p.refusal, "");
  if (!log_line(s, words, "asked")) return refuse(s, words, EPERM, no_log_text, false);
  if (!audit_record(s, words, "asked", true)) return refuse(s, words, EPERM, no_audit_text);
  // The line may have waited for the log: the targets are read again after it.
  if (const int changed = recheck_change(r, entry, route, p))
    return refuse(s, words, changed, changed_text);
  link_facts made = {};
  const kernel_answer a = make_change(p, route, &made);
  char state[256];
  result_state(r, a, made, state, sizeof state);
  log_line(s, words, state);
  audit_record(s, words, state, a.error == 0);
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
  session s{connect_system_log(), -1, -1, getuid(), getpid(), "", 0};
  if (s.log_fd < 0) {
    say("cannot open the system log at /dev/log, and makes no change it cannot log", errno);
    return exit_cannot_start;
  }
  if (const char *failure = keep_permitted_capabilities()) {
    say(failure);
    return exit_cannot_start;
  }
  s.netlink_fd = open_kernel_socket(NETLINK_ROUTE, capability::net_admin);
  if (s.netlink_fd < 0) {
    say("cannot open a netlink socket for its requests", errno);
    return exit_cannot_start;
  }
  // A caller's limits must not take the records away: only a kernel without audit does.
  s.audit_fd = open_audit();
  if (s.audit_fd < 0 && errno != 0) {
    say("cannot open the audit socket for its records", errno);
    return exit_cannot_start;
  }
  read_exe(s.exe, sizeof s.exe);
  if (const char *failure = allow_only_requests(s.netlink_fd, s.log_fd, s.audit_fd)) {
    say(failure);
    return exit_cannot_start;
  }
  if (!send_reply(greeting, 0)) return exit_session_ended;
  return serve(&s);
}
