// The export window: format, bridges, preview, Save; the export's own code does the rest.
#include "export_window.h"

#include <cerrno>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

#include "notifier.h"
#include "util.h"
#include "windows.h"

#include "toolkit/boxes.h"
#include "toolkit/choosers.h"
#include "toolkit/question_dialog.h"
#include "toolkit/scrolled_window.h"
#include "toolkit/stock_icons.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

// Indexed by export_format.
const std::vector<const char *> format_labels = {
    "systemd-networkd (.netdev and .network files)",
    "NetworkManager (keyfiles)",
    "iproute2 (an ip -batch file)",
};

constexpr int button_icon_size = 18;

// The menu index is cast straight to export_format, so the enum and format_labels must keep the
// same order: index 1 is the keyfiles entry.
export_format chosen_format(const export_config *ec) {
  return export_format(option_menu_get_history(ec->format_menu));
}

// Handlers for a format change, a bridge toggle and a refresh all end here. The result stays in
// ec->shown, which save() writes as it stands, so the files on disk match the preview.
// bridge_buttons[i] belongs to bridges[i], so both vectors must have the same length and order.
void show_preview(export_config *ec) {
  std::vector<export_bridge> chosen;
  for (size_t i = 0; i < ec->bridges.size(); ++i)
    if (toggle_button_get_active(ec->bridge_buttons[i])) chosen.push_back(ec->bridges[i]);
  ec->shown = pontil_export_write(chosen_format(ec), chosen);
  text_view_set_text(ec->preview, pontil_export_text(ec->shown));
  widget_set_sensitive(ec->save_button, !ec->shown.files.empty());
  // Install commands from an earlier save belong to the earlier choice, so any rebuild of the
  // preview clears them.
  text_view_set_text(ec->saved_text, ec->bridges.empty() ? "There are no bridges to export." : "");
}

// Matches by name, since a bridge's position can differ between two reads. A name absent from the
// last read gives false, so new bridges start chosen; on opening both vectors are empty and every
// bridge does.
bool was_left_out(const export_config *ec, const std::string &name) {
  for (size_t i = 0; i < ec->bridges.size(); ++i)
    if (ec->bridges[i].name == name) return !toggle_button_get_active(ec->bridge_buttons[i]);
  return false;
}

// Every bridge of the model, chosen unless the user had left it out before.
void read_bridges(export_config *ec) {
  // The new lists grow in locals because was_left_out() still needs the old bridges and buttons
  // until the loop ends.
  std::vector<export_bridge> bridges;
  std::string missing;
  pontil_export_read({}, &bridges, &missing);
  std::vector<QCheckBox *> buttons;
  for (const export_bridge &br : bridges) {
    QCheckBox *button = check_button_new_with_label(br.name.c_str());
    // The state is set before the handler is connected, so that setting it cannot run
    // show_preview() while ec still holds the old lists.
    toggle_button_set_active(button, !was_left_out(ec, br.name));
    toggle_button_on_toggled(button, ec->window, [ec] { show_preview(ec); });
    box_pack_start(ec->bridges_box, button, false, false, 0);
    buttons.push_back(button);
  }
  // The old buttons can go only now, after the last was_left_out() has read their state; then both
  // members are replaced together to keep their indexes in step.
  for (QCheckBox *old : ec->bridge_buttons) widget_destroy(old);
  ec->bridge_buttons = buttons;
  ec->bridges = bridges;
}

// The order matters: read_bridges() fills the lists of bridges and buttons that show_preview()
// then walks.
void refresh(export_config *ec) {
  pontil_refresh_views(refresh_scope::all_views);
  read_bridges(ec);
  show_preview(ec);
}

// A text that wraps at the window's width, within a path where it must, so that a long
// directory does not widen the window beyond the screen; a few lines high, scrolled beyond.
QPlainTextEdit *wrapping_text_view() {
  QPlainTextEdit *view = text_view_new();
  view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  view->setFrameShape(QFrame::NoFrame);
  view->viewport()->setAutoFillBackground(false);
  const int lines = 5;
  // Five lines of text plus the document's margin above and below: with a line spacing of 16 and a
  // margin of 4 that is 16 * 5 + 8 = 88 pixels. The frame is off, so it adds nothing.
  view->setFixedHeight(view->fontMetrics().lineSpacing() * lines +
                       int(2 * view->document()->documentMargin()));
  return view;
}

// Creates the widgets and stores them in ec without any handlers; connect() and refresh() use
// these pointers, so this must run first. The preview alone is packed to expand.
void build(export_config *ec) {
  QWidget *contents = vbox_new(false, 5);
  container_set_border_width(contents, 10);
  ec->format_menu = option_menu_new(format_labels);
  box_pack_start(contents, labelled("Format", ec->format_menu), false, false, 0);
  ec->bridges_box = vbox_new(false, 2);
  QWidget *bridges_scroller = scrolled_window_new();
  scrolled_window_add(bridges_scroller, ec->bridges_box);
  box_pack_start(contents, labelled("Bridges", bridges_scroller), false, true, 0);
  ec->preview = text_view_new();
  box_pack_start(contents, labelled("Preview", ec->preview), true, true, 0);
  ec->saved_text = wrapping_text_view();
  box_pack_start(contents, ec->saved_text, false, false, 0);
  QWidget *buttons = hbox_new(false, 5);
  ec->save_button = stock_button_new(nullptr, "Save...", button_icon_size);
  ec->refresh_button = stock_button_new("Refresh", "Refresh", button_icon_size);
  ec->close_button = stock_button_new("Close", "Close", button_icon_size);
  for (QPushButton *button : {ec->save_button, ec->refresh_button, ec->close_button})
    box_pack_start(buttons, button, false, false, 0);
  box_pack_start(contents, buttons, false, false, 0);
  container_add(ec->window, contents);
}

// The handlers capture the bare ec, which stays valid until the window's destroy handler frees it.
// Each hookup is given that window as well.
void connect(export_config *ec) {
  option_menu_on_changed(ec->format_menu, ec->window, [ec] { show_preview(ec); });
  button_on_clicked(ec->save_button, ec->window, [ec] {
    directory_chooser(
        ec->window, "Save Configuration In",
        [ec](const std::string &dir) { pontil_export_window_save(ec, dir); }, ec->window);
  });
  button_on_clicked(ec->refresh_button, ec->window, [ec] { refresh(ec); });
  button_on_clicked(ec->close_button, ec->window, [ec] { widget_destroy(ec->window); });
}

// Tries without overwriting first. On EEXIST it asks, and a yes calls it again with overwrite set,
// so the question comes at most once per save; every other failure is reported and leaves
// saved_text as it was.
void save(export_config *ec, const std::string &dir, bool overwrite) {
  std::string failed;
  const int result = pontil_export_save(dir, ec->shown, overwrite, &failed);
  if (result == EEXIST && !overwrite) {
    std::string question = "'";
    question.append(failed).append("' exists already. Overwrite the files of this export?");
    // dir is captured by value, because the caller's string may be gone when the answer arrives.
    question_dialog(
        ec->window, question.c_str(), "Overwrite", [ec, dir] { save(ec, dir, true); }, ec->window);
    return;
  }
  if (result != 0) {
    pontil_dump_error(ec->window, "Can't save the configuration: %s: %s", failed.c_str(),
                      pontil_export_save_failure(result));
    return;
  }
  std::string said = "Saved in ";
  said.append(dir).append(". To install it:");
  // The menu still names the format of ec->shown here, since every change of format rebuilds the
  // preview. Each command goes on a line of its own under the "Saved in" line.
  for (const std::string &command :
       pontil_export_install_commands(chosen_format(ec), dir, ec->shown))
    said.append("\n").append(command);
  text_view_set_text(ec->saved_text, said);
}

}  // namespace

// The returned record belongs to the window: the destroy handler deletes it, so callers must
// neither free it nor use it after the window closes.
export_config *pontil_export_window_open(main_app *parent) {
  auto *ec = new export_config{};
  ec->parent = parent;
  ec->window = window_new("Export Configuration");
  widget_on_destroy(ec->window, [ec] { delete ec; });
  build(ec);
  connect(ec);
  // The first fill takes the same path as the Refresh button, and needs the widgets from build().
  refresh(ec);
  window_set_default_size(ec->window, 640, 560);
  fit_to_screen(ec->window);
  widget_show(ec->window);
  return ec;
}

// Starts with overwrite off, so existing files lead to the question first.
void pontil_export_window_save(export_config *ec, const std::string &dir) { save(ec, dir, false); }
