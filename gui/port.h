// The port configuration dialog: path cost, priority and STP values of one port.
#pragma once

struct main_app;

void pontil_port_preferences(const char *port_name, const char *bridge_name, main_app *parent);
