// The small widgets that dialog rows and button rows are made of: labels, entries, buttons,
// toggle and check buttons, separators, and the handlers of their signals.
// Part of the platform layer over Qt.
#pragma once

#include <functional>
#include <string>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QObject;
class QPushButton;
class QWidget;

// Runs each time its widget's signal fires, until the widget goes, or until context goes when
// one is given: a window connects its handlers on a context that goes with its record (see
// property_box_handler_context), so that none of them can run after the record is freed.
using widget_handler = std::function<void()>;

// Texts are UTF-8 and shown as they are, never read as markup.
QLabel *label_new(const char *text);
void label_set_text(QLabel *label, const char *text);
// Lets the user select the label's text with the mouse and copy it.
void label_set_selectable(QLabel *label);
// Breaks the label's text into lines at the width it is given.
void label_set_wrap(QLabel *label);

// An entry that starts with text. A read-only one looks it, without a frame and on the window's
// colour, and asks for the width that shows that text whole.
QLineEdit *entry_new(const char *text, bool editable);
// At most max_length characters can be typed.
void entry_set_max_length(QLineEdit *entry, int max_length);
void entry_set_text(QLineEdit *entry, const char *text);
// A grey hint the entry shows while it is empty, and a button that empties it.
void entry_set_hint(QLineEdit *entry, const char *hint);
// The text as UTF-8.
std::string entry_get_text(const QLineEdit *entry);
// Fires on every change of the text, typed or set by the program.
void entry_on_changed(QLineEdit *entry, QObject *context, widget_handler handler);
// Whether the user has changed the text since the program last set it.
bool entry_is_edited(const QLineEdit *entry);

// A toggle button is a push button that stays pressed in; a check button shows its label
// beside a box that holds a check mark. The toggle_button_ functions serve both.
QPushButton *toggle_button_new_with_label(const char *label);
QCheckBox *check_button_new_with_label(const char *label);
void toggle_button_set_active(QAbstractButton *button, bool active);
bool toggle_button_get_active(const QAbstractButton *button);
// Fires on every change of the state, clicked or set by the program.
void toggle_button_on_toggled(QAbstractButton *button, QObject *context, widget_handler handler);
// Whether the user has clicked the button since the program last set its state.
bool toggle_button_is_edited(const QAbstractButton *button);

void button_set_label(QPushButton *button, const char *label);
void button_on_clicked(QPushButton *button, QObject *context, widget_handler handler);

// A tooltip shown as plain text (UTF-8) over the widget and the children without one of their
// own.
void widget_set_tooltip(QWidget *widget, const char *text);

// Whether the widget and its children take input; one that does not shows greyed.
void widget_set_sensitive(QWidget *widget, bool sensitive);
// The busy pointer over the widget and its children, or the one it had before.
void widget_set_busy_pointer(QWidget *widget, bool busy);

// A horizontal line, drawn sunken, between the rows of a box.
QWidget *hseparator_new();
