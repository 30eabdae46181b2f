// Change commands that never hold up the main loop: a request to pontil-bridge-helper goes out
// and its reply comes back through a watch on the helper's channel, with a deadline.
#pragma once

#include <functional>

class QObject;
class QWidget;

// Runs commands, calls of the bridge layer's change functions and what follows from their
// results, as br_async_run (bridgelib.h) does: they are run again from their start after each
// reply, so they must do nothing before their last change that a second run would do twice.
// One run at a time, in the order asked; this one may be done before the call returns. While
// it is asked or under way, window shows it: a property box is busy, any other window has the
// busy pointer. A run whose owner is gone before it is done sends nothing more.
void pontil_run_changes(QWidget *window, QObject *owner, std::function<void()> commands);

// Whether a run is asked or under way.
bool pontil_changes_under_way(void);
