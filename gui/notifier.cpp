// "The kernel changed": one re-read of the bridge model, then every view that follows it.
#include "notifier.h"

#include <algorithm>
#include <vector>

#include "bridgelib.h"

namespace {

struct subscription {
  refresh_scope follows;
  pontil_view_redraw redraw;
  void *data;

  bool is(pontil_view_redraw r, void *d) const { return redraw == r && data == d; }
};

std::vector<subscription> subscriptions;

bool subscribed(pontil_view_redraw redraw, void *data) {
  return std::any_of(subscriptions.begin(), subscriptions.end(),
                     [&](const subscription &s) { return s.is(redraw, data); });
}

}  // namespace

void pontil_subscribe_view(refresh_scope follows, pontil_view_redraw redraw, void *data) {
  if (!subscribed(redraw, data)) subscriptions.push_back({follows, redraw, data});
}

void pontil_unsubscribe_view(pontil_view_redraw redraw, void *data) {
  std::erase_if(subscriptions, [&](const subscription &s) { return s.is(redraw, data); });
}

void pontil_refresh_views(refresh_scope scope) {
  br_refresh();
  // A redraw may open or close views: walk a copy, and skip a view gone meanwhile.
  const std::vector<subscription> views = subscriptions;
  for (const subscription &view : views) {
    bool reached = scope == refresh_scope::all_views || view.follows == refresh_scope::record_views;
    if (reached && subscribed(view.redraw, view.data)) view.redraw(view.data);
  }
}
