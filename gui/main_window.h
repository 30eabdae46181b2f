// The main window: the list of every bridge, its menus, toolbar and popup, and its commands.
// All of it is the program's stable interface, and so is its record main_app, which windows.h
// holds as the parent that every window keeps.
#pragma once

// Complete, so that ma.app passes as the QWidget that error reports are raised on.
#include <QMainWindow>

#include "windows.h"

class QWidget;

extern main_app ma;

void pontil_construct_main_window(void);
void pontil_construct_bridge_list(void);
void pontil_refresh_bridge_list(QWidget *widget, void *data);

// Commands of the menus, toolbar and popup; every one ignores its arguments.
void pontil_add_bridge(QWidget *widget, void *data);
void pontil_add_bridge_reply(const char *name, void *data);
void pontil_del_bridge(QWidget *widget, void *data);
void pontil_display_info_bridge(QWidget *widget, void *data);
void pontil_display_stack(QWidget *widget, void *data);
// File > Export Configuration...: opens a new export window on the main window's bridges.
void pontil_export_configuration(QWidget *widget, void *data);
// File > Compare with Saved Configuration...: opens a new compare window.
void pontil_compare_configuration(QWidget *widget, void *data);
void pontil_display_about(QWidget *widget, void *data);
void pontil_close_app(QWidget *widget, void *data);
