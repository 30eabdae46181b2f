// Display utilities: text forms of bridge values, labelled rows, stock buttons, error reports.
// The pontil_ functions are the program's stable interface; pontil_text_form_size,
// pontil_dump_bridge_time, the rows in a unit and pontil_refill_keeping_selection are local
// helpers beside them.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "bridgelib.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QWidget;

// Room for each text form below with its NUL: every caller's buffer takes this size. The
// longest, a bridge identifier, has 22 characters.
constexpr size_t pontil_text_form_size = 32;

void pontil_dump_timer(char *dst, const struct timeval *tv);
// The timer text of a time of info, or "unknown" where the layer cannot tell it.
void pontil_dump_bridge_time(char *dst, const bridge_info *info, const struct timeval *tv);
void pontil_dump_timeval(struct timeval *tv, const char *tempstring);
void pontil_dump_bridge_id(char *dst, const bridge_id *x);
void pontil_dump_bridge_prio(char *dst, const bridge_id *x);

QLineEdit *pontil_add_value_box(QWidget *box, const char *name, const char *value);
QLabel *pontil_add_value_label(QWidget *box, const char *name, const char *value);
QLineEdit *pontil_add_setting_box(QWidget *box, const char *name, const char *value);
QPushButton *pontil_gnome_stock_button(const char *icon, const char *text);
// Local helpers beside them: the same rows saying the unit of their value after it (none
// for nullptr or ""), a setting row with help on what it takes as its tooltip.
QLineEdit *pontil_add_value_box_in(QWidget *box, const char *name, const char *value,
                                   const char *unit);
QLineEdit *pontil_add_setting_box_in(QWidget *box, const char *name, const char *value,
                                     const char *unit, const char *help);

// Row at the head of a list's selection (see clist_selection); -1 when it is empty.
int pontil_get_selected_row(const std::vector<int> &selection);
// Runs refill, which rebuilds the list, then selects again the row that carries the data of the
// row selected before (clist_set_row_data), where there is one still.
void pontil_refill_keeping_selection(QTreeWidget *list, const std::function<void()> &refill);

// The rule of the kernel's that name breaks as an interface name, as a sentence to show the user
// ("An interface name cannot contain '/'."), or nullptr where the kernel takes it.
const char *pontil_interface_name_fault(const char *name);

// The line after a refusal for lack of privilege (EPERM, without words from the helper) shown
// to a user outside the group whose members may run pontil-bridge-helper: which group, and
// where the manual says how to join it. "" for any other failure, for a member, and for a
// process that holds CAP_NET_ADMIN.
std::string pontil_privilege_hint(int error, const char *words);

int pontil_dump_error(QWidget *gnomeapp, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// "s: the system's text of errno", with the words of the bridge layer's last failed change
// after it in parentheses where it has any (br_failure_text).
void pontil_perror(QWidget *gnomeapp, const char *s);

// A widget under its label, as the export and compare windows lay out their parts.
QWidget *labelled(const char *label, QWidget *widget);
// The window's size, but within the screen it opens on.
void fit_to_screen(QWidget *window);
