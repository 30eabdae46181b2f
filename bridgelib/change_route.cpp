// The route of every change command, and the words of its failure.
#include "change_route.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "bridgelib.h"
#include "changes.h"
#include "failure.h"
#include "helper_client.h"
#include "route_socket.h"
#include "system_calls.h"

namespace {

using namespace bridge_helper;

// Holds the words of the latest change only: answered fills it and br_refuse_change empties it.
// br_failure_text hands out this buffer itself, so a caller that needs the words past the next
// change must copy them.
char failure_text[text_capacity + 1];

int send_on(void *context, const void *message, size_t size) {
  const ssize_t sent = br_sys.send(*static_cast<int *>(context), message, size, 0);
  if (sent < 0) return errno;
  // A short send leaves errno unset, so it gets an error value of its own.
  return size_t(sent) == size ? 0 : EIO;
}

long receive_on(void *context, void *buffer, size_t room) {
  const ssize_t got = br_receive_from_kernel(*static_cast<int *>(context), buffer, room);
  return got < 0 ? -errno : got;
}

int acknowledged_socket() {
  const int fd = br_open_route_socket();
  if (fd < 0) return -1;
  const int on = 1;
  if (br_sys.setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on) == 0 &&
      br_sys.setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on) == 0)
    return fd;
  // Closing the socket may overwrite errno, which the caller reads.
  const int failure = errno;
  br_sys.close(fd);
  errno = failure;
  return -1;
}

// The request made by this process itself, on a socket of its own for the one change.
kernel_answer direct_change(const request &r, const kind_entry &entry) {
  kernel_answer answer = {};
  // If no socket opens, the lambda never runs and this assignment alone carries the errno value,
  // with the text left empty.
  answer.error = br_on_own_route([&](netlink_route *route) {
    prepared_change p;
    prepare_change(r, entry, route, &p);
    if (p.refusal != 0)
      answer.error = p.refusal;
    else
      answer = make_change(p, route);
    return answer.error;
  });
  return answer;
}

// The result of a change the kernel or the helper answered, with its words kept.
int answered(const kernel_answer &answer) {
  // Success goes this way to clear the words of an earlier failure.
  if (answer.error == 0) return br_refuse_change(0);
  std::memcpy(failure_text, answer.text, sizeof failure_text);
  return br_fail(answer.error);
}

}  // namespace

int br_on_own_route(const std::function<int(bridge_helper::netlink_route *route)> &use) {
  int fd = acknowledged_socket();
  if (fd < 0) return errno;
  // The route points at the local fd, so use must not keep it after returning.
  netlink_route route = {&fd, send_on, send_on, receive_on, 0};
  const int result = use(&route);
  br_sys.close(fd);
  return result;
}

int br_change(const request &r) {
  const kind_entry *entry = entry_of(r.kind);
  // An invalid request is refused before the replay lookup, so it neither uses up nor records an
  // answer.
  if (!entry || argument_error(r, *entry) != 0) return br_refuse_change(EINVAL);
  kernel_answer answer;
  if (!br_async_replayed(r, &answer)) {
    if (!br_helper_change(r, &answer)) answer = direct_change(r, *entry);
    br_async_note(r, answer);
  }
  return answered(answer);
}

int br_replayed_or_refused(uint8_t kind, int error) {
  kernel_answer answer;
  // On a rerun the recorded answer wins over error, since the earlier pass may already have
  // changed what the caller checked.
  return br_async_replayed_kind(kind, &answer) ? answered(answer) : br_refuse_change(error);
}

int br_refuse_change(int error) {
  failure_text[0] = '\0';
  return error == 0 ? 0 : br_fail(error);
}

// The casts wrap negative numbers: an index of -1 becomes 4294967295.
request br_change_request(uint8_t kind, int bridge, int member, uint32_t value) {
  return request{protocol_version, kind, 0, {}, uint32_t(bridge), uint32_t(member), value, {}};
}

const char *br_failure_text(void) { return failure_text; }
