// The application error report: a message shown over a window without waiting.
// Part of the platform layer over Qt.
#pragma once

class QWidget;

// Shows message (UTF-8, plain text) as an error report of the application window app and
// returns the report's widget. Never waits for the user; every call gives a report of its own.
QWidget *app_error(QWidget *app, const char *message);
// The reports open over window stay open where they are when window goes, as windows of their
// own: a report of what a window's last action could not do must outlive its closing.
void app_errors_outlive(QWidget *window);
