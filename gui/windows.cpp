// The door between windows: the main window as the one that every report is raised on.
#include "windows.h"

#include <QMainWindow>

#include "toolkit/check_log.h"

QWidget *pontil_app_window(const main_app *parent) {
  pontil_return_val_if_fail(parent != NULL, nullptr);
  return parent->app;
}
