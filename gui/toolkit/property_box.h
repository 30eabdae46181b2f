// The property box: a settings window with tabbed pages, OK, Apply and Close, and a changed
// mark that enables OK and Apply.
// Part of the platform layer over Qt.
#pragma once

#include <functional>
#include <string>

class QCloseEvent;
class QObject;
class QPushButton;
class QTabWidget;
class QWidget;

// Receives the page number of the notification: always -1, one notification per press.
using property_box_apply_handler = std::function<void(QWidget *box, int page)>;
using property_box_close_handler = std::function<void(QWidget *box)>;
// The window manager's close request. The window stays as it is unless the handler closes it.
using property_box_delete_event_handler = std::function<void(QWidget *box, QCloseEvent *event)>;

enum class property_box_button { ok, apply, close };

// A hidden top-level window with an empty notebook and the buttons OK, Apply, Close; OK and
// Apply disabled until the box is marked changed.
QWidget *property_box_new();

// Adds page under a tab of its own after the pages added so far; returns its page number.
int property_box_append_page(QWidget *box, QWidget *page, const char *tab_label);

// Runs with the page that has become the box's current one, each time another page does, until
// context goes.
void property_box_on_switch_page(QWidget *box, QObject *context,
                                 std::function<void(QWidget *page)> handler);

// Adds a button with a stock icon at the end of the button row.
QPushButton *property_box_append_button(QWidget *box, const char *label, const char *icon);

// Apply raises "apply"; OK raises "apply" when the box is changed, then "close"; Close and
// the Escape key raise "close".
void property_box_on_apply(QWidget *box, property_box_apply_handler handler);
void property_box_on_close(QWidget *box, property_box_close_handler handler);
void property_box_on_delete_event(QWidget *box, property_box_delete_event_handler handler);

// Marks the box changed: OK and Apply become enabled.
void property_box_changed(QWidget *box);
// Sets or clears the changed mark, enabling or disabling OK and Apply with it.
void property_box_set_modified(QWidget *box, bool modified);
bool property_box_is_modified(const QWidget *box);

// While a box is not applicable (what it shows is gone, say), OK and Apply stay disabled
// whatever its changed mark; it is applicable from the start.
void property_box_set_applicable(QWidget *box, bool applicable);
bool property_box_is_applicable(const QWidget *box);
// While a box is busy (its changes under way), every button of its row is insensitive and the
// pointer over it is busy; each gets back its own sensitivity after. Close (also OK's, and the
// window manager's) asked while busy is raised once the box is no longer busy.
void property_box_set_busy(QWidget *box, bool busy);
bool property_box_is_busy(const QWidget *box);
// Shows text in the window above its buttons, as plain text; "" takes it away.
void property_box_set_notice(QWidget *box, const char *text);
// The notice shown, as UTF-8; empty when there is none.
std::string property_box_get_notice(const QWidget *box);

// Hands a heap record (from calloc) to the window under a kind name: freed with the window.
void property_box_adopt_record(QWidget *box, void *record, const char *kind);
// The record adopted under that kind name, or nullptr.
void *property_box_record(const QWidget *box, const char *kind);

// Receiver for every connection a window's own handlers make: it goes, and those handlers
// with it, the moment the box is destroyed, so none can run with the window's freed record.
QObject *property_box_handler_context(QWidget *box);

// Hides the box, drops every handler at once and deletes the window once control is back in
// the event loop; safe from within any of the box's own notifications. Error reports open over
// it stay open (app_errors_outlive).
void property_box_destroy(QWidget *box);

QTabWidget *property_box_notebook(QWidget *box);
QPushButton *property_box_standard_button(QWidget *box, property_box_button which);
