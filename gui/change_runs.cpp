// Change commands that never hold up the main loop.
#include "change_runs.h"

#include <deque>

#include <QPointer>
#include <QWidget>

#include "bridgelib.h"

#include "toolkit/fd_watch.h"
#include "toolkit/property_box.h"
#include "toolkit/timeout.h"
#include "toolkit/widgets.h"

namespace {

struct change_run {
  QPointer<QWidget> window;
  QPointer<QObject> owner;
  std::function<void()> commands;
};

// A deque, because go_on holds a reference to the first run while its commands may add others;
// push_back leaves references to a deque's elements valid.
std::deque<change_run> runs;  // the first is under way
QSocketNotifier *reply_watch = nullptr;
QTimer *deadline = nullptr;

void show_busy(QWidget *window, bool busy) {
  if (!window) return;
  if (property_box_notebook(window))
    property_box_set_busy(window, busy);
  else
    widget_set_busy_pointer(window, busy);
}

bool window_has_another_run(const change_run &done) {
  for (size_t i = 1; i < runs.size(); ++i)
    if (runs[i].window == done.window) return true;
  return false;
}

void stop_waiting() {
  if (reply_watch) fd_watch_destroy(reply_watch);
  reply_watch = nullptr;
  if (deadline) timeout_stop(deadline);
}

void go_on();

void on_reply(void *) {
  // Without a complete answer the watch and the deadline both stay in place.
  if (!br_async_input()) return;
  stop_waiting();
  go_on();
}

int on_deadline(void *) {
  br_async_expire();
  stop_waiting();
  go_on();
  return false;
}

void wait_for_reply() {
  reply_watch = fd_watch_new(br_async_fd(), on_reply, nullptr);
  if (!deadline) deadline = timeout_new(br_async_reply_timeout_ms, on_deadline, nullptr);
  timeout_start(deadline);
}

// Runs the first run's commands until they wait for a reply, and every run after it.
void go_on() {
  while (!runs.empty()) {
    const change_run &run = runs.front();
    const std::function<void()> nothing_more = [] {};
    // When the owner is gone, an empty function takes the commands' place, so they are not called
    // again.
    if (!br_async_run(run.owner ? run.commands : nothing_more)) {
      wait_for_reply();
      return;
    }
    // Asked before pop_front, since window_has_another_run skips the first run as the one that is
    // done.
    if (!window_has_another_run(run)) show_busy(run.window, false);
    runs.pop_front();
  }
}

}  // namespace

void pontil_run_changes(QWidget *window, QObject *owner, std::function<void()> commands) {
  show_busy(window, true);
  runs.push_back({window, owner, std::move(commands)});
  // With more than one run queued, a go_on is already in its loop or waiting, and reaches this run
  // in its turn.
  if (runs.size() == 1) go_on();
}

bool pontil_changes_under_way(void) { return !runs.empty(); }
