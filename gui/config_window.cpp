// The configuration dialogs' common room: their property box, its record and its hookups, and
// the words their rows show.
#include "config_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <QLabel>
#include <QPushButton>

#include "change_runs.h"

#include "toolkit/boxes.h"
#include "toolkit/property_box.h"
#include "toolkit/timeout.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

// Holds what the configuration dialogs share: memory for their records, the property box that
// takes a record over, the run of an Apply, the report of refused values, and rows such as check
// buttons and the down notice. A dialog allocates a record and opens a box on it, after which the
// box owns the record. During an Apply refusals are gathered one by one, and a single report
// follows at the end. Handlers hang on the box's handler context, so they end with the window.
void *config_record_alloc(size_t size) {
  void *record = std::calloc(1, size);
  if (!record) std::abort();
  return record;
}

// Plain free to match the calloc: no destructor runs, so a record's members must not need one.
void config_record_free(void *record) { std::free(record); }

namespace config_window_detail {

QWidget *open(void *record, const char *kind, const char *title, hookups handlers) {
  QWidget *box = property_box_new();
  // The box owns the record from here on, so config_record_free must no longer be called on it.
  property_box_adopt_record(box, record, kind);
  QPushButton *refresh = property_box_append_button(box, "Refresh", "Refresh");
  button_on_clicked(refresh, property_box_handler_context(box),
                    [refresh, h = std::move(handlers.refresh)] { h(refresh); });
  window_set_title(box, title);
  property_box_on_delete_event(box, std::move(handlers.delete_event));
  property_box_on_close(box, std::move(handlers.close));
  // Apply's changes run without waiting on the helper; the box is busy until they are done.
  property_box_on_apply(box, [apply = std::move(handlers.apply)](QWidget *applied, int page) {
    // The commands get copies of apply, the box and the page, since this handler stays in place
    // for the next Apply and its own arguments end with the call.
    config_run_changes(applied, [apply, applied, page] { apply(applied, page); });
  });
  return box;
}

void *record_of(QWidget *window, const char *kind) { return property_box_record(window, kind); }

}  // namespace config_window_detail

void config_window_destroy(QWidget *window) { property_box_destroy(window); }

void config_run_changes(QWidget *window, std::function<void()> commands) {
  pontil_run_changes(window, property_box_handler_context(window), std::move(commands));
}

void config_note_refusal(config_refusals *refusals, const char *label, bool changed, int result) {
  // Only the pointer to label is kept, so the label must outlive the report; string literals do.
  if (changed && result != 0) refusals->rows.push_back({label, result, br_failure_text()});
}

void config_report_refusals(QWidget *app, const config_refusals &refusals) {
  // Rows are grouped by both error and words: the same errno with different words gets a line of
  // its own.
  const auto alike = [](const config_refusals::refusal &a, const config_refusals::refusal &b) {
    return a.error == b.error && a.words == b.words;
  };
  std::string text;
  for (const std::string &line : refusals.unread) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  std::string hint;
  std::vector<const config_refusals::refusal *> told;
  for (const config_refusals::refusal &first : refusals.rows) {
    // A row like one already told was listed with it, so it is skipped. If Max Age and Hello Time
    // fail with ERANGE and Forward Delay with EPERM, all without words, the first pass writes
    // "Can't set Max Age, Hello Time: ...", the second is skipped and the third starts a new line.
    if (std::any_of(told.begin(), told.end(), [&](const auto *t) { return alike(*t, first); }))
      continue;
    told.push_back(&first);
    if (!text.empty()) text += '\n';
    text += "Can't set ";
    const char *separator = "";
    for (const config_refusals::refusal &row : refusals.rows) {
      if (!alike(row, first)) continue;
      text += separator;
      text += row.label;
      separator = ", ";
    }
    text += ": ";
    text += std::strerror(first.error);
    if (!first.words.empty()) text += " (" + first.words + ")";
    // Only the first hint found is kept, so it stands once, after all the lines.
    if (hint.empty()) hint = pontil_privilege_hint(first.error, first.words.c_str());
  }
  if (!hint.empty()) text += "\n" + hint;
  // Passed through "%s" because the text can hold what the user typed, where a percent sign would
  // be read as a format.
  if (!text.empty()) pontil_dump_error(app, "%s", text.c_str());
}

QCheckBox *config_add_check_button(QWidget *box, const char *label, const char *help, bool known,
                                   bool on, QObject *context, widget_handler changed) {
  QCheckBox *button = check_button_new_with_label(label);
  widget_set_tooltip(button, help);
  box_pack_start(box, button, false, false, 0);
  // The state is set before the handler is connected, so showing it for the first time does not
  // run changed.
  config_show_check_button(button, known, on, false);
  toggle_button_on_toggled(button, context, std::move(changed));
  return button;
}

void config_show_check_button(QCheckBox *button, bool known, bool on, bool keep_edits) {
  // Done ahead of the return below, so that even a button that keeps its edit is greyed or freed
  // as the kernel's answer changes.
  widget_set_sensitive(button, known);
  if (keep_edits && toggle_button_is_edited(button)) return;
  // An unknown setting shows as off, whatever on says.
  toggle_button_set_active(button, known && on);
}

QLabel *config_add_down_notice(QWidget *box) {
  QLabel *notice = label_new("");
  label_set_wrap(notice);
  box_pack_start(box, notice, false, false, 0);
  widget_set_visible(notice, false);
  return notice;
}

void config_show_down_notice(QLabel *notice, const char *what, bool down) {
  char text[160] = "";
  if (down) {
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // "14:02:31" takes 8 characters and the closing null, which fits in the 16.
    char at[16];
    std::strftime(at, sizeof at, "%H:%M:%S", &local);
    std::snprintf(text, sizeof text,
                  "This %s is down: the kernel does not announce its changes; values as read at %s",
                  what, at);
  }
  // While the link is not down text is still empty, so the old notice is wiped as well as hidden.
  label_set_text(notice, text);
  widget_set_visible(notice, down);
}

const char *config_flag_text(bool set) { return set ? "enabled" : "disabled"; }

const char *config_state_text(bool set) { return set ? "yes" : "no"; }

const char *config_toggle_label(bool active) { return active ? "Enabled" : "Disabled"; }

const char config_bridge_id_help[] =
    "The bridge priority in four hexadecimal digits, then the bridge's MAC address.";

void config_tick_while_shown(QWidget *box, QWidget *page, int (*tick)(void *data), void *data) {
  QTimer *timer = timeout_new(1000, tick, data);
  property_box_on_switch_page(box, property_box_handler_context(box), [timer, page](QWidget *now) {
    // Leaving the page stops the timer and coming back starts it again, so tick does no work for a
    // page out of sight.
    if (now == page)
      timeout_start(timer);
    else
      timeout_stop(timer);
  });
  widget_on_destroy(box, [timer] { timeout_destroy(timer); });
}
