// Boxes that pack their children the way the dialogs describe them: start to end,
// with expand, fill and padding per child, optionally homogeneous.
// Part of the platform layer over Qt.
#pragma once

class QWidget;

// A widget whose layout stacks children top to bottom (vbox) or left to right (hbox).
QWidget *vbox_new(bool homogeneous, int spacing);
QWidget *hbox_new(bool homogeneous, int spacing);

// Appends child after the children packed so far. expand: the child's slot takes a share
// of spare room; fill: the child grows to fill its slot (else it keeps its size, centred);
// padding: pixels before and after the child along the box.
void box_pack_start(QWidget *box, QWidget *child, bool expand, bool fill, int padding);

// Takes child out of the box, which no longer places it: it can be packed into another.
void box_remove(QWidget *box, QWidget *child);

// Empty space between the box's edge and its children.
void container_set_border_width(QWidget *box, int width);
