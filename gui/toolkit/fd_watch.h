// Watches on file descriptors: the main loop tells when one has input, so that a socket is read
// on the loop's own thread, never from a thread of its own.
// Part of the platform layer over Qt.
#pragma once

class QSocketNotifier;

// Called with its data whenever the descriptor has input; it should read what is there, as it
// is called again for as long as input remains.
using fd_watch_handler = void (*)(void *data);

// Watches fd for input until the watch is destroyed; the descriptor stays the caller's.
QSocketNotifier *fd_watch_new(int fd, fd_watch_handler handler, void *data);
// Stops the watch at once, also from within its own handler; it is freed once control is back
// in the main loop.
void fd_watch_destroy(QSocketNotifier *watch);
