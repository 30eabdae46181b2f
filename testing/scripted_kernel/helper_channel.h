// The change requests' other route: this process's capability, the helper's channel, and a
// scripted helper at its far end with the channel's waits and signals scripted too.
#pragma once

#include <linux/capability.h>
#include <poll.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol.h"

namespace scripted {

// Answers of a scripted helper besides an errno value: it dies without answering, or it
// answers another kind of request.
constexpr int dies = -1;
constexpr int garbage = -2;
// It reads the request and never answers, nor exits until it is killed.
constexpr int never_answers = -3;

// The scripted helper greets (or not), copies every request frame to the frames pipe for the
// test, and answers each with the next errno value and the words, or as dies and garbage say.
// It exits when the answers run out.
struct helper_script {
  bool greets = true;
  bool gone_before_first_request = false;
  std::vector<int> answers;
  // How long it takes over each answer, in the order of answers; none past its end.
  std::vector<int> delays_ms;
  std::string words;
};

// The channel as the client waits on it and ends the helper: waits that time out after the
// greeting, the timeouts asked, the helper's exits withheld, the signals sent.
struct channel_script {
  bool silent_after_greeting = false;
  bool never_exits = false;
  int polls = 0;
  std::vector<int> timeouts;
  std::vector<std::pair<pid_t, int>> signals_sent;  // not "signals", which Qt defines
};

struct helper_channel {
  bool capable = true;  // the process holds CAP_NET_ADMIN
  // The channel's real sockets, numbered above any the scripted kernel fakes, so that send,
  // recvfrom and close reach them.
  std::set<int> channel_ends;
  helper_script script;
  int spawns = 0;
  std::vector<pid_t> spawned;
  int frames_pipe[2] = {-1, -1};
  channel_script channel;

  helper_channel() = default;
  helper_channel(const helper_channel &) = delete;
  helper_channel &operator=(const helper_channel &) = delete;
  ~helper_channel();
};

int scripted_capget(cap_user_header_t header, cap_user_data_t data);
int channel_socketpair(int domain, int type, int protocol, int fds[2]);
bool is_channel(int fd);
int close_channel(int fd);

// Puts the scripted helper into br_sys: present for its user, started as a child that plays
// the script. Returns false where the frames pipe cannot be made.
bool script_the_helper();
// Puts the scripted channel's poll, waitpid and kill into br_sys.
void script_the_channel();

int helper_present(const char *path, int mode);
int helper_absent(const char *path, int mode);

// The request frames the scripted helpers have read so far.
std::vector<bridge_helper::request> frames_read();

}  // namespace scripted
