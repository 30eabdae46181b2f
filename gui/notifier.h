// "The kernel changed": one re-read of the bridge model, then every view that follows it.
// All of it is local helpers, free to rename.
#pragma once

// How far a re-read reaches. Views that point into the bridge model (the stack windows)
// follow every re-read, since br_refresh frees what they point to; views that keep copies
// (the main bridge list) follow only the refreshes of every view.
enum class refresh_scope { record_views, all_views };

using pontil_view_redraw = void (*)(void *data);

// Redraws the view after every re-read whose scope reaches it: a view subscribed with
// record_views follows every re-read, one with all_views only those of all_views. Views are
// redrawn in the order they subscribed; subscribing the same view twice changes nothing.
void pontil_subscribe_view(refresh_scope follows, pontil_view_redraw redraw, void *data);
void pontil_unsubscribe_view(pontil_view_redraw redraw, void *data);

// Re-reads the whole bridge model once (br_refresh), then redraws every view in scope.
void pontil_refresh_views(refresh_scope scope);
