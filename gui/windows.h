// The door between windows: every window opens the others, and finds the main window to raise
// a report on, through this header alone, so that no window file includes another's.
// The record and the openers are the program's stable interface, but for the internal
// pontil_export_window_open, pontil_compare_window_open and pontil_app_window.
#pragma once

class QMainWindow;
class QMenu;
class QStatusBar;
class QTreeWidget;
class QWidget;
struct compare_config;
struct export_config;

// The main window, the parent that every window keeps (its one instance is ma, main_window.h).
struct main_app {
  QMainWindow *app;
  QStatusBar *appbar;
  QWidget *vbox;
  QWidget *scrolled_window;
  QTreeWidget *bridge_clist;
  QMenu *popup_menu;
};

// Each opens a new, independent window; the first two report on parent when the bridge or the
// port is not there.
void pontil_bridge_preferences(const char *name, main_app *parent);
void pontil_port_preferences(const char *port_name, const char *bridge_name, main_app *parent);
void pontil_stack_build_window(main_app *parent);
// Opens the export window with every bridge chosen; the record stays valid while it is open.
export_config *pontil_export_window_open(main_app *parent);
// Opens the window that compares the running bridges with a saved configuration.
compare_config *pontil_compare_window_open(main_app *parent);

// parent's application window: where the reports, questions and requests of the main window's
// own actions, and of a window that could not be opened, are raised. A dialog raises those of
// its own actions over itself.
QWidget *pontil_app_window(const main_app *parent);
