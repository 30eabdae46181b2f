// The compare window: the running bridges beside a configuration that the export saved, as
// pontil --check shows them. Internal to the program.
#pragma once

#include <string>

class QPlainTextEdit;
class QPushButton;
class QWidget;
struct main_app;

// One open compare window, owned by it and freed when it closes.
struct compare_config {
  main_app *parent;
  QWidget *window;
  QPlainTextEdit *differences;
  QPushButton *file_button;       // chooses a saved ip file
  QPushButton *directory_button;  // chooses a saved directory
  QPushButton *refresh_button;    // compares again
  QPushButton *close_button;
  std::string path;  // what is compared with; "" until chosen
};

// Compares the running bridges with the configuration saved at path and shows the outcome.
void pontil_compare_window_compare(compare_config *cc, const std::string &path);
