// The configuration dialogs' common room: the property box that a dialog's record lives in, and
// the rows of texts that the dialogs' pages show.
// Internal to the two dialogs.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Complete, so that the check rows' buttons and the value rows' entries pass as the widgets
// they are.
#include <QCheckBox>
#include <QLineEdit>

#include "util.h"

#include "toolkit/property_box.h"
#include "toolkit/widgets.h"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QWidget;

// The handlers of one kind of configuration window, each given the window's record.
template <class Record>
struct config_window_handlers {
  void (*refresh)(QWidget *button, Record *record);  // the box's Refresh button
  void (*apply)(QWidget *box, int page, Record *record);
  void (*close)(QWidget *box, Record *record);
  void (*delete_event)(QWidget *box, QCloseEvent *event, Record *record);
};

// A zero-filled record from the heap; running out of memory ends the program.
void *config_record_alloc(size_t size);
template <class Record>
Record *config_record_new() {
  return static_cast<Record *>(config_record_alloc(sizeof(Record)));
}
// Frees a record that no window has taken.
void config_record_free(void *record);

namespace config_window_detail {
struct hookups {
  std::function<void(QWidget *button)> refresh;
  std::function<void(QWidget *box, int page)> apply;
  std::function<void(QWidget *box)> close;
  std::function<void(QWidget *box, QCloseEvent *event)> delete_event;
};
QWidget *open(void *record, const char *kind, const char *title, hookups handlers);
void *record_of(QWidget *window, const char *kind);
}  // namespace config_window_detail

// Opens a hidden property box titled title into record->property_box. The window takes the
// record under the name kind and frees it when the window itself is deleted. A Refresh button
// goes last in its row; it and the box's delete_event, close and apply reach the handlers with
// the record until the window is destroyed.
template <class Record>
void config_window_open(Record *record, const char *kind, const char *title,
                        const config_window_handlers<Record> &handlers) {
  record->property_box = config_window_detail::open(
      record, kind, title,
      {[record, h = handlers.refresh](QWidget *button) { h(button, record); },
       [record, h = handlers.apply](QWidget *box, int page) { h(box, page, record); },
       [record, h = handlers.close](QWidget *box) { h(box, record); },
       [record, h = handlers.delete_event](QWidget *box, QCloseEvent *event) {
         h(box, event, record);
       }});
}

// The record that an open window took under kind, or nullptr for any other widget.
template <class Record>
Record *config_window_record(QWidget *window, const char *kind) {
  return static_cast<Record *>(config_window_detail::record_of(window, kind));
}

// Hides the window and cuts every handler of it and of its widgets at once. The window, and
// with it the record, is deleted once control is back in the main loop: a close handler may
// call this from within the window's own signal, and nothing queued before then meets a freed
// record.
void config_window_destroy(QWidget *window);

// Runs change commands of the window's (pontil_run_changes), with the box busy meanwhile; they
// send nothing more once the window is destroyed. Apply's are run so already.
void config_run_changes(QWidget *window, std::function<void()> commands);

// What the kernel refused of the values an Apply changed, to be told in one report when the
// Apply is done. A value sent as it was shown is no request of the user's: its refusal (this
// kernel refuses every GC interval) is not kept.
struct config_refusals {
  struct refusal {
    const char *label;
    int error;
    std::string words;  // what came with it (br_failure_text)
  };
  std::vector<refusal> rows;
  // The texts of changed rows that were no value of their row, each told in a line of its own
  // ("Max Age: 'abc' is not a time in seconds (6.00 to 40.00)"); none of them was sent.
  std::vector<std::string> unread;
};

// Keeps the refusal of the row label, with the bridge layer's words on it, when the setter's
// result is an errno value and the user changed the row.
void config_note_refusal(config_refusals *refusals, const char *label, bool changed, int result);
// One error report on app of every text not sent, then of every kept refusal, a line per
// error and words: "Can't set Max Age: Numerical result out of range", the words after it in
// parentheses; nothing when none was kept.
void config_report_refusals(QWidget *app, const config_refusals &refusals);

// An on-off setting of the kernel that a check button kept in the field button of Config shows:
// one of the settings of the layer's record Record (a bridge or a port) that the dialog's
// config_check_access tells apart by number.
template <class Config>
struct config_check_row {
  const char *label;
  QCheckBox *Config::*button;
  int setting;
  const char *help;  // its tooltip: what it does, in one line
};

// How a dialog's check rows reach the record: whether the kernel told the setting, its state,
// and the layer's setter for it (0 or an errno value).
template <class Record>
struct config_check_access {
  bool (*known)(const Record &record, int setting);
  bool (*on)(const Record &record, int setting);
  int (*send)(Record *record, int setting, bool on);
};

// A check button packed into box, with help as its tooltip, showing the kernel's state as
// config_show_check_button does; changed runs on each later change of its state, until
// context goes.
QCheckBox *config_add_check_button(QWidget *box, const char *label, const char *help, bool known,
                                   bool on, QObject *context, widget_handler changed);
// Shows the kernel's state of a setting on its button, greyed while the kernel does not tell
// it; with keep_edits a button that the user clicked since keeps its own.
void config_show_check_button(QCheckBox *button, bool known, bool on, bool keep_edits);

// Appends the buttons of rows to box with the states of record; changed runs with the button.
template <class Config, class Record, size_t n>
void config_add_check_rows(Config *config, QWidget *box, const config_check_row<Config> (&rows)[n],
                           const Record &record, const config_check_access<Record> &access,
                           void (*changed)(QWidget *button, Config *config)) {
  for (const config_check_row<Config> &row : rows) {
    QCheckBox **field = &(config->*row.button);
    *field = config_add_check_button(box, row.label, row.help, access.known(record, row.setting),
                                     access.on(record, row.setting),
                                     property_box_handler_context(config->property_box),
                                     [config, field, changed] { changed(*field, config); });
  }
}

template <class Config, class Record, size_t n>
void config_show_check_rows(Config *config, const config_check_row<Config> (&rows)[n],
                            const Record &record, const config_check_access<Record> &access,
                            bool keep_edits) {
  for (const config_check_row<Config> &row : rows)
    config_show_check_button(config->*row.button, access.known(record, row.setting),
                             access.on(record, row.setting), keep_edits);
}

// Sends the state of each button that differs from the kernel's, and only those: a setting
// that the kernel does not tell is never sent. Keeps what the kernel refused.
template <class Config, class Record, size_t n>
void config_apply_check_rows(config_refusals *refusals, const Config *config,
                             const config_check_row<Config> (&rows)[n], Record *record,
                             const config_check_access<Record> &access) {
  for (const config_check_row<Config> &row : rows) {
    const bool on = toggle_button_get_active(config->*row.button);
    if (!access.known(*record, row.setting) || on == access.on(*record, row.setting)) continue;
    config_note_refusal(refusals, row.label, true, access.send(record, row.setting, on));
  }
}

// A notice at the head of a Settings page, hidden until config_show_down_notice says more.
QLabel *config_add_down_notice(QWidget *box);
// The kernel announces no change of a link that is down, so a page of one says that what it
// shows may be old, and since when: "This bridge is down: the kernel does not announce its
// changes; values as read at 14:02:31" for what "bridge", the time now, which the caller
// has just read the model at. Hidden again while the link is not down.
void config_show_down_notice(QLabel *notice, const char *what, bool down);

// "enabled" or "disabled": the word of a flag row that the user can switch.
const char *config_flag_text(bool set);
// "yes" or "no": the word of a state flag of the kernel's spanning tree.
const char *config_state_text(bool set);
// "Enabled" or "Disabled": the label of a toggle that switches something on or off.
const char *config_toggle_label(bool active);

// The tooltip of a bridge identifier's row.
extern const char config_bridge_id_help[];

// Runs tick with data once a second while page is the one the box shows, and never else; the
// timer goes with the box.
void config_tick_while_shown(QWidget *box, QWidget *page, int (*tick)(void *data), void *data);

// The text of a bridge identifier field of Info, e.g. 8000.00:a0:c9:12:34:56.
template <class Info, bridge_id Info::*id>
void config_bridge_id_text(char *dst, const Info &info) {
  pontil_dump_bridge_id(dst, &(info.*id));
}

// A read-only row that shows one value of the status record Info in an entry, kept in the field
// entry of the dialog's record Config; text writes at most pontil_text_form_size bytes.
template <class Config, class Info>
struct config_value_row {
  const char *label;
  QLineEdit *Config::*entry;
  void (*text)(char *dst, const Info &info);
  const char *unit = nullptr;  // said after the value: "s" for a time
  const char *help = nullptr;  // its tooltip: how to read the value
};

// A row that shows a word of Info (a state, a flag) in a label kept in the field widget.
template <class Config, class Info>
struct config_label_row {
  const char *label;
  QLabel *Config::*widget;
  const char *(*text)(const Info &info);
};

// Appends the rows to box in their order and keeps each row's widget in its field of config.
template <class Config, class Info, size_t n>
void config_add_rows(Config *config, QWidget *box, const config_value_row<Config, Info> (&rows)[n],
                     const Info &info) {
  char text[pontil_text_form_size];
  for (const config_value_row<Config, Info> &row : rows) {
    row.text(text, info);
    config->*row.entry = pontil_add_value_box_in(box, row.label, text, row.unit);
    if (row.help) widget_set_tooltip(config->*row.entry, row.help);
  }
}

template <class Config, class Info, size_t n>
void config_add_rows(Config *config, QWidget *box, const config_label_row<Config, Info> (&rows)[n],
                     const Info &info) {
  for (const config_label_row<Config, Info> &row : rows)
    config->*row.widget = pontil_add_value_label(box, row.label, row.text(info));
}

// Rewrites every row in their order with its text from info.
template <class Config, class Info, size_t n>
void config_set_rows(Config *config, const config_value_row<Config, Info> (&rows)[n],
                     const Info &info) {
  char text[pontil_text_form_size];
  for (const config_value_row<Config, Info> &row : rows) {
    row.text(text, info);
    entry_set_text(config->*row.entry, text);
  }
}

template <class Config, class Info, size_t n>
void config_set_rows(Config *config, const config_label_row<Config, Info> (&rows)[n],
                     const Info &info) {
  for (const config_label_row<Config, Info> &row : rows)
    label_set_text(config->*row.widget, row.text(info));
}
