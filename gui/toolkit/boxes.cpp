// Boxes with per-child expand, fill and padding, on top of Qt's box layouts.
#include "boxes.h"

#include <QBoxLayout>
#include <QWidget>

namespace {

const char homogeneous_property[] = "pontil_homogeneous";

QWidget *box_new(QBoxLayout::Direction direction, bool homogeneous, int spacing) {
  auto *box = new QWidget;
  auto *layout = new QBoxLayout(direction, box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  box->setProperty(homogeneous_property, homogeneous);
  // Spare room that no expanding child takes stays empty at the end of the box; without
  // this, Qt would hand it to children packed without expand.
  layout->addStretch(0);
  return box;
}

bool is_vertical(const QBoxLayout *layout) {
  return layout->direction() == QBoxLayout::TopToBottom ||
         layout->direction() == QBoxLayout::BottomToTop;
}

void grow_along(const QBoxLayout *layout, QWidget *child) {
  QSizePolicy policy = child->sizePolicy();
  if (is_vertical(layout))
    policy.setVerticalPolicy(QSizePolicy::Expanding);
  else
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
  child->setSizePolicy(policy);
}

}  // namespace

QWidget *vbox_new(bool homogeneous, int spacing) {
  return box_new(QBoxLayout::TopToBottom, homogeneous, spacing);
}

QWidget *hbox_new(bool homogeneous, int spacing) {
  return box_new(QBoxLayout::LeftToRight, homogeneous, spacing);
}

void box_pack_start(QWidget *box, QWidget *child, bool expand, bool fill, int padding) {
  auto *layout = qobject_cast<QBoxLayout *>(box->layout());
  if (!layout) return;
  // A homogeneous box shares its room out evenly: every child gets the same stretch.
  if (box->property(homogeneous_property).toBool()) expand = true;
  // Children go before the trailing stretch.
  auto end = [layout] { return layout->count() - 1; };
  if (padding > 0) layout->insertSpacing(end(), padding);
  Qt::Alignment alignment;
  if (!fill) alignment = is_vertical(layout) ? Qt::AlignVCenter : Qt::AlignHCenter;
  // A filling child takes its whole slot, even one that Qt would keep at its natural size
  // (buttons, entries).
  if (fill && expand) grow_along(layout, child);
  layout->insertWidget(end(), child, expand ? 1 : 0, alignment);
  if (padding > 0) layout->insertSpacing(end(), padding);
}

void box_remove(QWidget *box, QWidget *child) {
  if (box->layout()) box->layout()->removeWidget(child);
}

void container_set_border_width(QWidget *box, int width) {
  if (box->layout()) box->layout()->setContentsMargins(width, width, width, width);
}
