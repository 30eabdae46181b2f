// The compare window: a saved file or directory chosen, its differences shown; the check's
// own code does the rest.
#include "compare_window.h"

#include <vector>

#include <QPlainTextEdit>
#include <QPushButton>

#include "notifier.h"
#include "saved_config.h"
#include "util.h"
#include "windows.h"

#include "toolkit/boxes.h"
#include "toolkit/choosers.h"
#include "toolkit/stock_icons.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

// Builds the compare window and fills its text from a new read of the bridges each time. Opening
// makes the record, then the widgets, then the handlers, then the first text, since handlers and
// text both use the widget fields that build sets. A chosen path goes through
// pontil_compare_window_compare, which stores it in the record; Refresh reuses the stored one, and
// both end in show. The record lasts as long as its window.
constexpr int button_icon_size = 18;

constexpr char choose_text[] =
    "Choose the file or the directory into which the configuration was exported.";

// The outcome in the words of pontil --check, on the bridges as the kernel holds them now.
std::string outcome_text(const std::string &path) {
  // Refreshed ahead of the export below, so that a change made in the kernel since the last
  // comparison takes part in this one.
  pontil_refresh_views(refresh_scope::all_views);
  std::vector<export_bridge> running;
  std::string missing;
  pontil_export_read({}, &running, &missing);
  const saved_check check = pontil_saved_check(path, running);
  if (check.status == 2) return "Can't read " + check.failure;
  if (check.status == 0) return "The running bridges are as saved in " + path + ".";
  std::string text;
  // The last line gets its newline too, which keeps the text equal to what the command prints.
  for (const std::string &line : check.differences) text.append(line).append("\n");
  return text;
}

void show(compare_config *cc) {
  text_view_set_text(cc->differences, cc->path.empty() ? choose_text : outcome_text(cc->path));
  widget_set_sensitive(cc->refresh_button, !cc->path.empty());
}

void build(compare_config *cc) {
  QWidget *contents = vbox_new(false, 5);
  container_set_border_width(contents, 10);
  cc->differences = text_view_new();
  box_pack_start(contents, labelled("Differences", cc->differences), true, true, 0);
  QWidget *buttons = hbox_new(false, 5);
  cc->file_button = stock_button_new(nullptr, "File...", button_icon_size);
  cc->directory_button = stock_button_new(nullptr, "Directory...", button_icon_size);
  cc->refresh_button = stock_button_new("Refresh", "Refresh", button_icon_size);
  cc->close_button = stock_button_new("Close", "Close", button_icon_size);
  for (QPushButton *button :
       {cc->file_button, cc->directory_button, cc->refresh_button, cc->close_button})
    box_pack_start(buttons, button, false, false, 0);
  box_pack_start(contents, buttons, false, false, 0);
  container_add(cc->window, contents);
}

void connect(compare_config *cc) {
  const auto compare = [cc](const std::string &path) { pontil_compare_window_compare(cc, path); };
  button_on_clicked(cc->file_button, cc->window,
                    [cc, compare] { file_chooser(cc->window, "Saved File", compare, cc->window); });
  button_on_clicked(cc->directory_button, cc->window, [cc, compare] {
    directory_chooser(cc->window, "Saved Directory", compare, cc->window);
  });
  button_on_clicked(cc->refresh_button, cc->window, [cc] { show(cc); });
  button_on_clicked(cc->close_button, cc->window, [cc] { widget_destroy(cc->window); });
}

}  // namespace

compare_config *pontil_compare_window_open(main_app *parent) {
  // The braces leave path empty, so the first show asks for a choice and greys Refresh.
  auto *cc = new compare_config{};
  cc->parent = parent;
  cc->window = window_new("Compare with Saved Configuration");
  // From here the window owns cc: a caller must neither delete it nor use it once the window is
  // gone.
  widget_on_destroy(cc->window, [cc] { delete cc; });
  build(cc);
  connect(cc);
  show(cc);
  window_set_default_size(cc->window, 640, 420);
  fit_to_screen(cc->window);
  widget_show(cc->window);
  return cc;
}

void pontil_compare_window_compare(compare_config *cc, const std::string &path) {
  cc->path = path;
  show(cc);
}
