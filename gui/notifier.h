// "The kernel changed": the one place where the kernel's notices arrive. They reach the views
// as records at once, and each burst of changes to bridges and ports becomes one re-read of the
// bridge model, after which every view that follows it is redrawn.
// Internal to the program.
#pragma once

struct br_event;

// What a re-read is for, and so how far it reaches; each scope reaches the views of the ones
// before it. Views that point into the bridge model (the stack windows) follow every re-read,
// since br_refresh frees what they point to; views that keep copies (the main bridge list)
// follow the refreshes of every view; the dialogs follow the kernel, beside their own Refresh.
enum class refresh_scope {
  record_views,    // an action of one window
  all_views,       // the refresh of every view: the main window's, the bridge dialog's
  kernel_changes,  // the kernel told what changed
  kernel_unknown,  // changes went by untold: each view reads again all that it shows
};

using pontil_view_redraw = void (*)(void *data, refresh_scope cause);

// Redraws the view after every re-read whose scope reaches it, with that scope. Views are
// redrawn in the order they subscribed; subscribing the same view twice changes nothing.
void pontil_subscribe_view(refresh_scope follows, pontil_view_redraw redraw, void *data);
void pontil_unsubscribe_view(pontil_view_redraw redraw, void *data);

// Re-reads the whole bridge model once (br_refresh), then redraws every view in scope.
void pontil_refresh_views(refresh_scope scope);

// Gives a view the kernel's records as they arrive, in the kernel's order, before the re-read
// they bring: a port's STP state, a forwarding entry. A forwarding entry whose port the model
// does not know yet comes after the re-read instead, and so do all those after it.
using pontil_view_change = void (*)(void *data, const br_event *events, int count);
void pontil_subscribe_changes(pontil_view_change change, void *data);
void pontil_unsubscribe_changes(pontil_view_change change, void *data);

// Starts following the kernel in the bridge layer's namespace, with a re-read of
// kernel_unknown for what changed before: its notices are read in the main loop, and the first
// of a burst that changes a bridge or port brings a re-read within 20 ms, which those after it
// join. Without the kernel's notices (no socket, or one that fails later) it says so once on
// stderr and returns false; the stack windows then read their ports once a second and Refresh
// shows the rest.
bool pontil_listen_to_kernel(void);
void pontil_stop_listening(void);
bool pontil_listening(void);

// Asks for a re-read of kernel_changes, as a notice would: for a view that missed what it
// cannot take from a record.
void pontil_kernel_changed(void);
