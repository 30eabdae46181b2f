// Top-level windows and the life of widgets: titles, sizes, showing and destroying.
// Part of the platform layer over Qt.
#pragma once

#include <functional>

class QWidget;

// A hidden top-level window with a title, holding one child inside its border (see
// container_set_border_width). It is destroyed when the user or the window manager closes it.
QWidget *window_new(const char *title);
void window_set_title(QWidget *window, const char *title);
// The size the window opens with, never below what its contents ask for; -1 leaves that
// direction at the contents' size.
void window_set_default_size(QWidget *window, int width, int height);
// Shrinks the window, where it is larger, to the room that its screen leaves to windows.
void window_limit_to_screen(QWidget *window);
// Grows the window, where it is smaller, to what its contents ask for and to width, within the
// room that its screen leaves to windows; it never shrinks.
void window_grow_to_contents(QWidget *window, int width);

// Makes child the window's one child, filling it inside its border.
void container_add(QWidget *window, QWidget *child);

void widget_show(QWidget *widget);
// Shows or hides the widget inside its window; a hidden one takes no room.
void widget_set_visible(QWidget *widget, bool visible);
// Runs once, as the widget goes.
void widget_on_destroy(QWidget *widget, std::function<void()> handler);
// Hides the widget at once and deletes it with its children once control is back in the main
// loop, so it is safe from within the widget's own handlers and those of its children.
void widget_destroy(QWidget *widget);
