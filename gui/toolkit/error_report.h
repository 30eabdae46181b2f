// The application error report: a message shown on the main window without waiting.
// Part of the platform layer over Qt.
#pragma once

class QWidget;

// Shows message (UTF-8, plain text) as an error report of the application window app and
// returns the report's widget. Never waits for the user; every call gives a report of its own.
QWidget *app_error(QWidget *app, const char *message);
