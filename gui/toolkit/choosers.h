// Choosers and views of a dialog: an option menu, a read-only text view and a directory
// or file chooser, with their signals as plain handlers (check buttons are with the toggle
// buttons). Part of the platform layer over Qt.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "widgets.h"

class QComboBox;
class QObject;
class QPlainTextEdit;
class QWidget;

// A menu of one choice among items, the first chosen.
QComboBox *option_menu_new(const std::vector<const char *> &items);
int option_menu_get_history(const QComboBox *menu);
void option_menu_set_history(QComboBox *menu, int index);
void option_menu_on_changed(QComboBox *menu, QObject *context, widget_handler handler);

// Text shown as it is, in a fixed-width font, lines unbroken; the user can select and copy it.
QPlainTextEdit *text_view_new();
void text_view_set_text(QPlainTextEdit *view, const std::string &text);
std::string text_view_get_text(const QPlainTextEdit *view);

// Asks for a directory on the window parent and returns at once; chosen runs with the path
// the user picks, nothing runs when the user cancels. It goes with owner, when given.
QWidget *directory_chooser(QWidget *parent, const char *title,
                           std::function<void(const std::string &dir)> chosen,
                           QObject *owner = nullptr);
// The same for a file that exists.
QWidget *file_chooser(QWidget *parent, const char *title,
                      std::function<void(const std::string &file)> chosen,
                      QObject *owner = nullptr);
