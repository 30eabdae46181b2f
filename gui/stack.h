// Stack windows: live drawings of every bridge and port, and the registry that redraws them.
#pragma once

struct main_app;

void pontil_stack_build_window(main_app *parent);

// Re-reads the whole bridge model and redraws every open stack window: the only caller of
// br_refresh, so no window keeps a pointer to a freed record.
void pontil_stack_window_update_all(void);
