// "The kernel changed": the kernel's notices read in the main loop and applied to the bridge
// model in place, the coalesced redraw of the views that follow it, and the full re-read
// where a notice cannot be applied.
#include "notifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "bridgelib.h"
#include "kernel_events.h"

#include "toolkit/fd_watch.h"
#include "toolkit/timeout.h"

namespace {

struct subscription {
  refresh_scope follows;
  pontil_view_redraw redraw;
  void *data;

  bool is(pontil_view_redraw r, void *d) const { return redraw == r && data == d; }
};

struct change_subscription {
  pontil_view_change change;
  void *data;

  bool is(pontil_view_change c, void *d) const { return change == c && data == d; }
};

std::vector<subscription> subscriptions;
std::vector<change_subscription> change_subscriptions;

template <class Subscription, class Handler>
bool subscribed(const std::vector<Subscription> &list, Handler handler, void *data) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Subscription &s) { return s.is(handler, data); });
}

// The first notice of a burst brings the re-read this long after it; the notices after it
// join that re-read.
constexpr int coalescing_ms = 20;
// Datagrams read in one turn of the main loop, so that a stream that never ends leaves the
// windows time to answer.
constexpr int drain_share = 256;

QSocketNotifier *watch = nullptr;
QTimer *reread_timer = nullptr;
bool reread_pending = false;
bool full_read_due = false;
bool changes_lost = false;
// Forwarding entries that wait for the re-read, in their order.
std::vector<br_event> waiting_entries;
std::vector<br_event> arrived;
// Bridges that changed or whose ports did: the kernel tells nothing of a bridge's own
// spanning tree (its root, its topology change) when a port's walk changes it, and no notice
// tells its configured times, so each is read again, once per burst, by its own link.
std::set<int> touched_bridges;

bool port_known(const br_event &entry) {
  for (const bridge *br = bridge_list; br; br = br->next) {
    if (br->ifindex != entry.bridge_ifindex) continue;
    if (entry.ifindex == br->ifindex) return true;
    for (const port *p = br->first_port; p; p = p->next)
      if (p->ifindex == entry.ifindex) return true;
  }
  return false;
}

// A change handler may open or close views: walk a copy, and skip a view gone meanwhile.
void give_changes(const std::vector<br_event> &events) {
  if (events.empty()) return;
  const std::vector<change_subscription> views = change_subscriptions;
  for (const change_subscription &view : views)
    if (subscribed(change_subscriptions, view.change, view.data))
      view.change(view.data, events.data(), int(events.size()));
}

// The views in scope are redrawn from the model as it stands. Views that point into it
// (record_views) only where records came or went: their records' changes reach them through
// the change handlers.
void redraw_views(refresh_scope scope, bool records_came_or_went) {
  const std::vector<subscription> views = subscriptions;
  for (const subscription &view : views) {
    if (view.follows > scope || !subscribed(subscriptions, view.redraw, view.data)) continue;
    if (view.follows == refresh_scope::record_views && scope == refresh_scope::kernel_changes &&
        !records_came_or_went)
      continue;
    view.redraw(view.data, scope);
  }
}

void tell_why_not_listening(int error) {
  static bool told = false;
  if (told) return;
  told = true;
  std::fprintf(stderr,
               "pontil: not following the kernel's changes (%s): stack windows read their ports' "
               "states once a second, the other windows show changes on Refresh\n",
               std::strerror(error));
}

int reread(void *);

void schedule_reread() {
  if (reread_pending) return;
  reread_pending = true;
  if (!reread_timer) reread_timer = timeout_new(coalescing_ms, reread, nullptr);
  timeout_start(reread_timer);
}

void schedule_full_read() {
  full_read_due = true;
  schedule_reread();
}

void collect(const br_event *event, void *) { arrived.push_back(*event); }

bool is_fdb_entry(const br_event &e) {
  return e.change == br_change::fdb_entry_added || e.change == br_change::fdb_entry_removed;
}

bool comes_or_goes(br_change change) {
  return change == br_change::bridge_added || change == br_change::bridge_removed ||
         change == br_change::port_attached || change == br_change::port_detached;
}

// Each change of a bridge or port is applied to its record at once; one that cannot be
// brings a full re-read. A forwarding entry does not change the model, and brings a full
// re-read only when the model does not know the entry's port: then that entry, and every
// entry after it, waits for the re-read. Views that point into the model are redrawn first
// where records came or went, so that no change handler meets a record that has gone.
void take_arrived() {
  std::vector<br_event> now;
  bool came_or_went = false;
  for (const br_event &e : arrived) {
    if (e.change == br_change::lost) {
      changes_lost = true;
      schedule_full_read();
    } else if (!is_fdb_entry(e)) {
      if (!br_apply_event(&e)) schedule_full_read();
      came_or_went |= comes_or_goes(e.change);
      if (e.change != br_change::bridge_removed && e.change != br_change::port_detached)
        touched_bridges.insert(e.bridge_ifindex);
      now.push_back(e);
      schedule_reread();
    } else if (!waiting_entries.empty() || !port_known(e)) {
      waiting_entries.push_back(e);
      schedule_full_read();
    } else {
      now.push_back(e);
    }
  }
  arrived.clear();
  if (came_or_went) redraw_views(refresh_scope::kernel_changes, true);
  give_changes(now);
}

void read_notices() {
  const int failure = br_events_drain(collect, nullptr, drain_share);
  take_arrived();
  if (failure == 0) return;
  pontil_stop_listening();
  tell_why_not_listening(failure);
}

void on_input(void *) { read_notices(); }

// The model's records, so that a read that let one go or took a new one shows.
std::vector<const void *> records() {
  std::vector<const void *> all;
  for (const bridge *br = bridge_list; br; br = br->next) {
    all.push_back(br);
    for (const port *p = br->first_port; p; p = p->next) all.push_back(p);
  }
  return all;
}

// Whether records came or went meanwhile: a port that the kernel no longer lists goes even
// before its notice is read.
bool follow_touched_bridges() {
  const std::vector<const void *> before = records();
  for (int ifindex : touched_bridges)
    for (bridge *br = bridge_list; br; br = br->next)
      if (br->ifindex == ifindex) br_follow_bridge(br);
  touched_bridges.clear();
  return records() != before;
}

// Notices already queued join this turn; a socket that fails there has had its re-read. The
// model has taken every notice already: the views in scope are redrawn from it, after a full
// re-read only where one is due. A re-read asked for while it runs keeps the timer going.
int reread(void *) {
  if (watch) {
    read_notices();
    if (!watch) return false;
  }
  reread_pending = false;
  const refresh_scope scope =
      changes_lost ? refresh_scope::kernel_unknown : refresh_scope::kernel_changes;
  changes_lost = false;
  // After changes went untold every view reads its table whole: the waiting entries are in it.
  std::vector<br_event> entries = std::move(waiting_entries);
  waiting_entries.clear();
  if (full_read_due) {
    full_read_due = false;
    touched_bridges.clear();
    pontil_refresh_views(scope);
  } else {
    redraw_views(scope, follow_touched_bridges());
  }
  if (scope == refresh_scope::kernel_changes) give_changes(entries);
  return reread_pending;
}

}  // namespace

void pontil_subscribe_view(refresh_scope follows, pontil_view_redraw redraw, void *data) {
  if (!subscribed(subscriptions, redraw, data)) subscriptions.push_back({follows, redraw, data});
}

void pontil_unsubscribe_view(pontil_view_redraw redraw, void *data) {
  std::erase_if(subscriptions, [&](const subscription &s) { return s.is(redraw, data); });
}

void pontil_refresh_views(refresh_scope scope) {
  br_refresh();
  redraw_views(scope, true);
}

void pontil_subscribe_changes(pontil_view_change change, void *data) {
  if (!subscribed(change_subscriptions, change, data))
    change_subscriptions.push_back({change, data});
}

void pontil_unsubscribe_changes(pontil_view_change change, void *data) {
  std::erase_if(change_subscriptions,
                [&](const change_subscription &s) { return s.is(change, data); });
}

bool pontil_listen_to_kernel(void) {
  pontil_stop_listening();
  if (const int failure = br_events_open()) {
    tell_why_not_listening(failure);
    return false;
  }
  watch = fd_watch_new(br_events_fd(), on_input, nullptr);
  pontil_refresh_views(refresh_scope::kernel_unknown);
  return true;
}

// One re-read of everything now takes the place of any that was to come; with it the stack
// windows go back to their timers.
void pontil_stop_listening(void) {
  if (!watch) return;
  fd_watch_destroy(watch);
  watch = nullptr;
  br_events_close();
  if (reread_timer) timeout_stop(reread_timer);
  reread_pending = changes_lost = full_read_due = false;
  waiting_entries.clear();
  touched_bridges.clear();
  pontil_refresh_views(refresh_scope::kernel_unknown);
}

bool pontil_listening(void) { return watch != nullptr; }

void pontil_kernel_changed(void) { schedule_full_read(); }
