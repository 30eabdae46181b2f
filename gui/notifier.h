// "The kernel changed": the one place where the kernel's notices arrive. Each is applied at
// once to the record of the bridge model that it names (br_apply_event) and reaches the views
// as a record; each burst then becomes one redraw of the views that follow the model. The
// model is re-read whole only where a notice cannot be applied, after lost notices, and on a
// view's own Refresh.
// Internal to the program.
#pragma once

struct br_event;

// What a redraw is for, and so how far it reaches; each scope reaches the views of the ones
// before it. Views that point into the bridge model (the stack windows) follow every re-read,
// and the kernel's changes where a record came or went, since a record that goes is freed;
// the changes of their records reach them through pontil_subscribe_changes. Views that keep
// copies (the main bridge list) follow the refreshes of every view; the dialogs follow the
// kernel, beside their own Refresh.
enum class refresh_scope {
  record_views,    // an action of one window
  all_views,       // the refresh of every view: the main window's, the bridge dialog's
  kernel_changes,  // the kernel told what changed
  kernel_unknown,  // changes went by untold: each view reads again all that it shows
};

using pontil_view_redraw = void (*)(void *data, refresh_scope cause);

// Redraws the view after every re-read or burst of changes whose scope reaches it, with that
// scope. Views are redrawn in the order they subscribed; subscribing the same view twice
// changes nothing.
void pontil_subscribe_view(refresh_scope follows, pontil_view_redraw redraw, void *data);
void pontil_unsubscribe_view(pontil_view_redraw redraw, void *data);

// Re-reads the whole bridge model once (br_refresh), then redraws every view in scope.
void pontil_refresh_views(refresh_scope scope);

// The hook by which a view learns what changed, to redraw only that: the kernel's records as
// they arrive, in the kernel's order, once the model has taken them. Each names its bridge and
// its bridge or port by interface index (br_event's change: a bridge or port added, changed or
// removed, a forwarding entry), and carries a port's STP state where the kernel told it; the
// record itself is found again with br_find_bridge or by the index. A forwarding entry whose
// port the model does not know yet comes after the re-read instead, and so do all those after
// it. Records that came or went have been redrawn by the views that point into the model
// before their handlers are called.
using pontil_view_change = void (*)(void *data, const br_event *events, int count);
void pontil_subscribe_changes(pontil_view_change change, void *data);
void pontil_unsubscribe_changes(pontil_view_change change, void *data);

// Starts following the kernel in the bridge layer's namespace, with a re-read of
// kernel_unknown for what changed before: its notices are read in the main loop and applied
// at once, and the first of a burst that changes a bridge or port brings a redraw within
// 20 ms, which those after it join; the bridges whose ports changed are read again then, by
// their own links. Without the kernel's notices (no socket, or one that fails later) it says so once on
// stderr and returns false; the stack windows then read their ports once a second and Refresh
// shows the rest.
bool pontil_listen_to_kernel(void);
void pontil_stop_listening(void);
bool pontil_listening(void);

// Asks for a full re-read of kernel_changes: for a view that missed what it cannot take from
// a record.
void pontil_kernel_changed(void);
