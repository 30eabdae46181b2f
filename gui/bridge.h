// The bridge configuration dialog: interfaces, settings, values and MAC table of one bridge.
#pragma once

struct main_app;

// Opens a new dialog for the bridge of that name; reports "Cannot find bridge." if none.
void pontil_bridge_preferences(const char *name, main_app *parent);
