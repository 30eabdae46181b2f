// Tests of box packing: where spare room goes, and what expand, fill and padding do.
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QtTest>

#include "toolkit/boxes.h"

namespace {

// Checks the geometry that box packing gives to labels and buttons in a vertical box taller than
// they need. Most cases build a pair of labels through one helper, which packs, resizes, shows and
// lays out the box, and then compare positions and heights with size hints or with the room left
// over. The box height is shared by the helper and the expectations, so both must use this
// constant.
constexpr int box_height = 300;

// A vertical box of the given height holding two labels packed as asked.
struct packed_pair {
  QWidget *box;
  QLabel *first;
  QLabel *second;
};

// The second label takes the settings under test; the first never expands, so spare room can be
// traced to one cause.
packed_pair pack_pair(bool homogeneous, bool expand_second, bool fill_second, int padding,
                      bool fill_first = false) {
  packed_pair pair{vbox_new(homogeneous, 0), new QLabel("first"), new QLabel("second")};
  box_pack_start(pair.box, pair.first, false, fill_first, 0);
  box_pack_start(pair.box, pair.second, expand_second, fill_second, padding);
  pair.box->resize(200, box_height);
  pair.box->show();
  // Lays the children out now, without waiting for the event loop, so that geometry can be read on
  // return.
  pair.box->layout()->activate();
  return pair;
}

}  // namespace

class boxes_test : public QObject {
  Q_OBJECT

 private slots:
  void children_without_expand_stay_at_the_start();
  void expanding_child_takes_the_spare_room_data();
  void expanding_child_takes_the_spare_room();
  void homogeneous_box_shares_evenly();
  void filling_buttons_take_their_whole_slot();
  void padding_keeps_space_on_both_sides();
};

void boxes_test::children_without_expand_stay_at_the_start() {
  packed_pair pair = pack_pair(false, false, false, 0);
  QCOMPARE(pair.first->geometry().top(), 0);
  QCOMPARE(pair.first->height(), pair.first->sizeHint().height());
  // QRect::bottom() is top + height - 1: a label 17 high at 0 has its bottom at 16, and the next
  // one starts at 17.
  QCOMPARE(pair.second->geometry().top(), pair.first->geometry().bottom() + 1);
  QCOMPARE(pair.second->height(), pair.second->sizeHint().height());
  delete pair.box;
}

// Supplies the rows for the test of the same name without "_data", which runs once for each.
void boxes_test::expanding_child_takes_the_spare_room_data() {
  QTest::addColumn<bool>("fill");
  QTest::newRow("fill: grows to its slot") << true;
  QTest::newRow("no fill: keeps its size, centred in its slot") << false;
}

void boxes_test::expanding_child_takes_the_spare_room() {
  QFETCH(bool, fill);
  packed_pair pair = pack_pair(false, true, fill, 0);
  const int slot_top = pair.first->geometry().bottom() + 1;
  // What remains below the first label belongs to the second, since only that one expands.
  const int slot_height = box_height - slot_top;
  if (fill) {
    QCOMPARE(pair.second->geometry().top(), slot_top);
    QCOMPARE(pair.second->height(), slot_height);
  } else {
    QCOMPARE(pair.second->height(), pair.second->sizeHint().height());
    const int centre = pair.second->geometry().center().y();
    // With slot_top 20 the slot is 280 high and its middle at 160; one pixel is allowed for
    // integer rounding.
    QVERIFY(qAbs(centre - (slot_top + slot_height / 2)) <= 1);
  }
  delete pair.box;
}

void boxes_test::homogeneous_box_shares_evenly() {
  packed_pair pair = pack_pair(true, false, true, 0, true);
  QVERIFY(qAbs(pair.first->height() - pair.second->height()) <= 1);
  // Equal heights alone would also hold for two small labels, so the sum shows that the box is
  // used up.
  QVERIFY(pair.first->height() + pair.second->height() >= box_height - 1);
  delete pair.box;
}

void boxes_test::filling_buttons_take_their_whole_slot() {
  QWidget *box = vbox_new(true, 0);
  auto *upper = new QPushButton("upper");
  auto *lower = new QPushButton("lower");
  box_pack_start(box, upper, true, true, 0);
  box_pack_start(box, lower, true, true, 0);
  box->resize(200, box_height);
  box->show();
  box->layout()->activate();
  // A button does not grow vertically by its own size policy, so this shows that fill overrides
  // it.
  QVERIFY(upper->height() > upper->sizeHint().height());
  QVERIFY(qAbs(upper->height() - lower->height()) <= 1);
  QVERIFY(upper->height() + lower->height() >= box_height - 1);
  delete box;
}

void boxes_test::padding_keeps_space_on_both_sides() {
  constexpr int padding = 7;
  packed_pair pair = pack_pair(false, false, true, padding);
  // Padding before the child: a first label ending at pixel 16 puts the second at 16 + 1 + 7 = 24.
  QCOMPARE(pair.second->geometry().top(), pair.first->geometry().bottom() + 1 + padding);
  auto *third = new QLabel("third");
  box_pack_start(pair.box, third, false, true, 0);
  // The box is already on show, and a child still hidden would get no place in the layout.
  third->show();
  pair.box->layout()->activate();
  // Padding after the child, which needs a third label as its mark.
  QCOMPARE(third->geometry().top(), pair.second->geometry().bottom() + 1 + padding);
  delete pair.box;
}

QTEST_MAIN(boxes_test)
#include "boxes_test.moc"
