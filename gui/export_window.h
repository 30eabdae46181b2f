// The export window: the configuration of the chosen bridges in a chosen format, previewed
// as the command line prints it and saved into a directory as --export-dir writes it.
// Internal to the program.
#pragma once

#include <string>
#include <vector>

#include "export_formats.h"

class QCheckBox;
class QComboBox;
class QPlainTextEdit;
class QPushButton;
class QWidget;
struct main_app;

// One open export window, owned by it and freed when it closes.
struct export_config {
  main_app *parent;
  QWidget *window;
  QComboBox *format_menu;  // in the order of export_format
  QWidget *bridges_box;
  std::vector<QCheckBox *> bridge_buttons;  // one per bridge, as bridges holds them
  QPlainTextEdit *preview;
  QPlainTextEdit *saved_text;  // where it was saved and how to install it
  QPushButton *save_button;
  QPushButton *refresh_button;
  QPushButton *close_button;
  std::vector<export_bridge> bridges;  // every bridge, as read when the window opened or refreshed
  export_result shown;                 // what the preview shows, which Save writes
};

// Writes what the preview shows into dir; where a file of its names is there, asks first.
void pontil_export_window_save(export_config *ec, const std::string &dir);
