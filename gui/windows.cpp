// The door between windows: the main window as the one that every report is raised on.
#include "windows.h"

#include <QMainWindow>

QWidget *pontil_app_window(const main_app *parent) { return parent->app; }
