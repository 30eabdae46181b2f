// Repeating timers of the main loop.
// Part of the platform layer over Qt.
#pragma once

class QTimer;

// Called on every period with its data; returning false stops the timer.
using timeout_handler = int (*)(void *data);

// A stopped timer that, once started, calls handler every interval_ms, on time to the
// millisecond, until it is stopped or the handler returns false.
QTimer *timeout_new(int interval_ms, timeout_handler handler, void *data);
// Starts the timer, or starts it again: the next call comes a whole period from now.
void timeout_start(QTimer *timeout);
void timeout_stop(QTimer *timeout);
void timeout_destroy(QTimer *timeout);
