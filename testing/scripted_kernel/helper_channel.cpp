/*
 * Forks a child that plays the helper's end of a socket pair by a script, and puts calls into
 * br_sys that lead the client to it. The test and the calls share current().helper; the child has
 * the copy made at the fork, so a later change of the script does not reach it. Requests come back
 * to the test through frames_pipe, so script_the_helper must run before the first spawn.
 */
#include "helper_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "sandbox.h"
#include "scripted_kernel.h"
#include "system_calls.h"

namespace scripted {

namespace bh = bridge_helper;

helper_channel::~helper_channel() {
  for (int fd : frames_pipe)
    if (fd >= 0) close(fd);
}

int scripted_capget(cap_user_header_t, cap_user_data_t data) {
  const bool capable = current().helper.capable;
  // CAP_NET_ADMIN is 12, so the effective and permitted words are 0x1000 or 0; data[1] holds the
  // capabilities from 32 up.
  data[0] = {capable ? 1u << CAP_NET_ADMIN : 0, capable ? 1u << CAP_NET_ADMIN : 0, 0};
  data[1] = {0, 0, 0};
  return 0;
}

namespace {

int moved_high(int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free number from 64 up, which keeps the socket clear of
  // netlink_fd, 4.
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 64);
  close(fd);
  return high;
}

[[noreturn]] void play_helper(int channel) {
  const helper_channel &h = current().helper;
  const helper_script &script = h.script;
  unsigned char frame[bh::reply_size];
  if (!script.greets) _exit(1);
  bh::encode(bh::reply{bh::protocol_version, bh::greeting, 0, 0, {}}, frame);
  if (write(channel, frame, sizeof frame) != sizeof frame) _exit(2);
  for (size_t i = 0; i < script.answers.size(); ++i) {
    const int answer = script.answers[i];
    unsigned char got[bh::request_size];
    if (!sandbox::read_exactly(channel, got, sizeof got)) _exit(3);
    // Copied before the script's answer is looked at, so frames_read also returns requests that
    // get no answer.
    if (write(h.frames_pipe[1], got, sizeof got) != sizeof got) _exit(4);
    if (answer == dies) _exit(5);
    while (answer == never_answers) pause();
    if (i < script.delays_ms.size()) usleep(useconds_t(script.delays_ms[i]) * 1000);
    // Garbage for a request of kind 2 carries kind 3 and error 0.
    const uint8_t kind = answer == garbage ? uint8_t(got[1] + 1) : got[1];
    bh::reply r{bh::protocol_version,
                kind,
                uint16_t(answer == garbage ? 0 : answer),
                uint8_t(script.words.size()),
                {}};
    std::memcpy(r.text, script.words.data(), script.words.size());
    bh::encode(r, frame);
    if (write(channel, frame, sizeof frame) != sizeof frame) _exit(6);
  }
  _exit(0);
}

pid_t scripted_spawn(const char *, int channel) {
  helper_channel &h = current().helper;
  ++h.spawns;
  pid_t pid = fork();
  // The child stays in play_helper and leaves by _exit, so it runs no test code and no exit
  // handlers of the parent.
  if (pid == 0) play_helper(channel);
  if (pid > 0) h.spawned.push_back(pid);
  // Reaped here, so the client meets a closed channel and only waitpid's ECHILD.
  if (pid > 0 && h.script.gone_before_first_request) waitpid(pid, nullptr, 0);
  return pid;
}

int scripted_poll(pollfd *fds, nfds_t count, int timeout_ms) {
  channel_script &channel = current().helper.channel;
  channel.timeouts.push_back(timeout_ms);
  // The first poll, for the greeting, is real; from the second on, 0 comes back at once, without
  // waiting out the timeout.
  if (channel.silent_after_greeting && ++channel.polls > 1) return 0;
  return poll(fds, count, timeout_ms);
}

pid_t scripted_waitpid(pid_t pid, int *status, int options) {
  const channel_script &channel = current().helper.channel;
  // 0 means the child still runs. Once recorded_kill has noted a signal, or when the wait blocks,
  // the real waitpid answers.
  if (channel.never_exits && (options & WNOHANG) && channel.signals_sent.empty()) return 0;
  return waitpid(pid, status, options);
}

int recorded_kill(pid_t pid, int signal) {
  current().helper.channel.signals_sent.emplace_back(pid, signal);
  return kill(pid, signal);
}

}  // namespace

int channel_socketpair(int domain, int type, int protocol, int fds[2]) {
  if (socketpair(domain, type, protocol, fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    fds[i] = moved_high(fds[i]);
    current().helper.channel_ends.insert(fds[i]);
  }
  return 0;
}

bool is_channel(int fd) { return current().helper.channel_ends.count(fd) != 0; }

int close_channel(int fd) {
  current().helper.channel_ends.erase(fd);
  return close(fd);
}

bool script_the_helper() {
  br_sys.access = helper_present;
  br_sys.spawn = scripted_spawn;
  // With O_NONBLOCK, the read in frames_read fails on an empty pipe instead of hanging, which ends
  // its loop.
  return pipe2(current().helper.frames_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

void script_the_channel() {
  br_sys.poll = scripted_poll;
  br_sys.waitpid = scripted_waitpid;
  br_sys.kill = recorded_kill;
}

int helper_present(const char *, int) { return 0; }
int helper_absent(const char *, int) { return fail(ENOENT); }

std::vector<bh::request> frames_read() {
  std::vector<bh::request> got;
  unsigned char frame[bh::request_size];
  while (read(current().helper.frames_pipe[0], frame, sizeof frame) == ssize_t(sizeof frame))
    got.push_back(bh::decode_request(frame));
  return got;
}

}  // namespace scripted
