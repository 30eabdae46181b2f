// Scrolled windows: a child larger than its room is shown through scroll bars that appear only
// when they are needed.
// Part of the platform layer over Qt.
#pragma once

class QWidget;

QWidget *scrolled_window_new();

// Puts child into the window in place of the one before, which is destroyed. A list, which
// scrolls its own rows, goes in as it is; any other widget goes through a viewport that
// scrolls it whole and gives it at least the room that the window has.
void scrolled_window_add(QWidget *scrolled_window, QWidget *child);

// Takes the child out of the window and hands it to the caller, who owns it from now on;
// nullptr when the window is empty.
QWidget *scrolled_window_take_child(QWidget *scrolled_window);
