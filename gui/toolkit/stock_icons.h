// Stock icons by name ("Add", "Remove", "Properties", "Refresh", "Close", "Quit"):
// from the desktop's icon theme, with a picture shipped in the program as fallback.
// Part of the platform layer over Qt.
#pragma once

class QIcon;
class QPushButton;

// Also "About", and "Stack" for the program's own stack picture. Sets icon and returns true;
// for other names icon becomes null and the result is false.
bool stock_icon(const char *name, QIcon *icon);

// The program's own 20x20 picture of a stack of bridges.
void stack_icon(QIcon *icon);

// A button that shows the stock icon name, square at icon_size pixels, beside text.
QPushButton *stock_button_new(const char *icon, const char *text, int icon_size);
