// Application windows: a main window with menu bar, toolbar, status bar and popup menus,
// all built from static tables of items.
// Part of the platform layer over Qt.
#pragma once

#include <span>

class QMainWindow;
class QMenu;
class QStatusBar;
class QToolBar;
class QWidget;

// Every command of a menu, toolbar or popup: the widget it acted on and the user data.
using ui_handler = void (*)(QWidget *widget, void *data);

enum class ui_kind {
  item,
  separator,   // a line in menus, a space in toolbars
  subtree,     // a submenu of the menu bar
  exit_item,   // the desktop's standard Exit entry: its own label, icon and accelerator
  about_item,  // the desktop's standard About entry
};

struct ui_item {
  ui_kind kind;
  const char *label;  // "_" marks the mnemonic
  const char *hint;   // status-bar hint in the menu bar, tooltip in the toolbar
  ui_handler handler;
  const char *icon;  // stock icon name
  std::span<const ui_item> subtree;
};

// A top-level window titled title; handler runs when the user or the window manager closes
// it, and the window then closes.
QMainWindow *app_new(const char *app_name, const char *title, ui_handler close_handler,
                     void *close_data);

// A status bar with a status text and no progress bar, made the window's status bar.
QStatusBar *app_create_appbar(QMainWindow *app);

// Makes contents fill the window between toolbar and status bar.
void app_set_contents(QMainWindow *app, QWidget *contents);

// The menu bar from a table of subtrees; each entry's hint shows in the status bar while the
// entry is highlighted. Handlers receive the window and null.
void app_create_menus(QMainWindow *app, std::span<const ui_item> menus);

// A toolbar with icon and label per button; a button's hint is its tooltip.
QToolBar *app_create_toolbar(QMainWindow *app, std::span<const ui_item> items);

// A popup menu without hints. Attached, it opens on a context-menu request over widget,
// and its handlers receive widget and data.
QMenu *popup_menu_new(std::span<const ui_item> items);
void popup_menu_attach(QMenu *popup, QWidget *widget, void *data);

// Makes every entry of the window's menus and toolbar, or of a popup menu, that runs handler
// sensitive or not.
void ui_set_sensitive(QWidget *root, ui_handler handler, bool sensitive);
