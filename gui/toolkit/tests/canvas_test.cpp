// Tests of the canvas: event delivery to item handlers, release of their data, X font names.
#include <QApplication>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QMouseEvent>
#include <QTest>
#include <QTextDocumentFragment>

#include <memory>
#include <vector>

#include "toolkit/canvas.h"

namespace {

// What a handler saw, and whether it claims the button events it sees.
struct recorder {
  // Grows in step with buttons: the same index in both describes one event.
  std::vector<canvas_event_type> types;
  std::vector<int> buttons;
  // Returned to the canvas as the handler's answer; false lets the event go on to the item below.
  bool handles = true;
  // Counts calls of count_release, so that a missing release and a double one both show.
  int released = 0;
};

// Records button events only: the pointer's entering and leaving come and go with the test.
int record_event(QGraphicsItem *, canvas_event *event, void *data) {
  auto *r = static_cast<recorder *>(data);
  // Not recorded and not claimed, so the exact sequences compared below hold wherever the pointer
  // happens to be.
  if (event->type == canvas_event_type::enter_notify ||
      event->type == canvas_event_type::leave_notify)
    return false;
  r->types.push_back(event->type);
  r->buttons.push_back(event->button);
  return r->handles;
}

// Passed as the release function, with the recorder itself as the data being released; the
// recorder is only counted on, not freed.
void count_release(void *data) { static_cast<recorder *>(data)->released++; }

// A shown canvas of 100 x 100 with a filled square from (10, 10) to (50, 50).
struct square_canvas {
  // Owns the view; the square is a plain pointer and must not be used once the canvas is gone.
  std::unique_ptr<QGraphicsView> canvas{canvas_new()};
  QGraphicsItem *square;

  square_canvas() {
    widget_set_usize(canvas.get(), 100, 100);
    canvas_set_scroll_region(canvas.get(), 0, 0, 100, 100);
    square = canvas_rect_new(canvas_root(canvas.get()),
                             {.x1 = 10, .y1 = 10, .x2 = 50, .y2 = 50, .fill_color = "#2e8b57"});
    canvas->show();
  }
  // The square's centre, (10 + 50) / 2 = 30 both ways, turned from scene into viewport
  // coordinates, as mouse events need.
  QPoint middle() const { return canvas->mapFromScene(QPointF(30, 30)); }
};

// Delivers the event before returning, so its effects can be checked straight away.
void send_mouse_event(QWidget *widget, QEvent::Type type, QPoint at) {
  // The held buttons describe the state after the event: a release of the left button leaves none,
  // a press leaves the left one down.
  Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

}  // namespace

class canvas_test : public QObject {
  Q_OBJECT

 private slots:
  void handler_data_goes_with_its_item();
  void replaced_handler_releases_its_data();
  void press_and_release_reach_the_handler_data();
  void press_and_release_reach_the_handler();
  void double_click_is_a_second_press_then_a_double_press();
  void unhandled_press_goes_to_the_item_below();
  void fonts_from_x_names_data();
  void fonts_from_x_names();
  void new_text_keeps_its_anchor_data();
  void new_text_keeps_its_anchor();
  void tooltip_is_plain_text_data();
  void tooltip_is_plain_text();
  void bounds_cover_every_item_inside();
};

void canvas_test::handler_data_goes_with_its_item() {
  // Declared outside the block because destroying the canvas writes to it.
  recorder r;
  {
    square_canvas c;
    canvas_item_connect_event(c.square, record_event, &r, count_release);
    // Connecting alone must not release the data.
    QCOMPARE(r.released, 0);
  }
  QCOMPARE(r.released, 1);
}

void canvas_test::replaced_handler_releases_its_data() {
  // Declared before the canvas, so destroyed after it: the release of the second recorder at the
  // end still finds it alive.
  recorder first, second;
  square_canvas c;
  canvas_item_connect_event(c.square, record_event, &first, count_release);
  canvas_item_connect_event(c.square, record_event, &second, count_release);
  // The release comes with the replacement, not later with the item.
  QCOMPARE(first.released, 1);
  QCOMPARE(second.released, 0);
  QTest::mouseClick(c.canvas->viewport(), Qt::LeftButton, {}, c.middle());
  QVERIFY(first.types.empty());
  // One click makes two events, a press and a release.
  QCOMPARE(second.types.size(), size_t(2));
}

// Pairs Qt's buttons with the numbers X gives them, 1 to 3 from left to right.
void canvas_test::press_and_release_reach_the_handler_data() {
  QTest::addColumn<Qt::MouseButton>("qt_button");
  QTest::addColumn<int>("button");
  QTest::newRow("left") << Qt::LeftButton << 1;
  QTest::newRow("middle") << Qt::MiddleButton << 2;
  QTest::newRow("right") << Qt::RightButton << 3;
}

void canvas_test::press_and_release_reach_the_handler() {
  QFETCH(Qt::MouseButton, qt_button);
  QFETCH(int, button);
  recorder r;
  square_canvas c;
  // No release function: the recorder is a local that nobody has to be told about.
  canvas_item_connect_event(c.square, record_event, &r, nullptr);
  QTest::mouseClick(c.canvas->viewport(), qt_button, {}, c.middle());
  QCOMPARE(r.types,
           (std::vector{canvas_event_type::button_press, canvas_event_type::button_release}));
  // The release carries its button number too, not just the press.
  QCOMPARE(r.buttons, (std::vector{button, button}));
  // Outside the square nothing is delivered.
  QTest::mouseClick(c.canvas->viewport(), qt_button, {}, c.canvas->mapFromScene(QPointF(80, 80)));
  // The point (80, 80) is on the canvas but past the square's edge at 50, so the count stays at
  // the two events of the first click.
  QCOMPARE(r.types.size(), size_t(2));
}

void canvas_test::double_click_is_a_second_press_then_a_double_press() {
  recorder r;
  square_canvas c;
  canvas_item_connect_event(c.square, record_event, &r, nullptr);
  // As a desktop delivers a double click: the second press arrives as a double click event.
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                            QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease})
    send_mouse_event(c.canvas->viewport(), type, c.middle());
  using enum canvas_event_type;
  // Four Qt events become five: the double click event yields an ordinary press followed by
  // two_button_press, so a handler that knows only single presses still sees both.
  QCOMPARE(r.types, (std::vector{button_press, button_release, button_press, two_button_press,
                                 button_release}));
}

void canvas_test::unhandled_press_goes_to_the_item_below() {
  recorder below, above;
  // The upper handler sees the press but answers false, which is what passes it on.
  above.handles = false;
  square_canvas c;
  // Made after the square in the same group, so it lies on top; its area from 20 to 40 covers the
  // point (30, 30) that is pressed.
  QGraphicsItem *cover =
      canvas_rect_new(canvas_root(c.canvas.get()),
                      {.x1 = 20, .y1 = 20, .x2 = 40, .y2 = 40, .fill_color = "#ffffff"});
  canvas_item_connect_event(c.square, record_event, &below, nullptr);
  canvas_item_connect_event(cover, record_event, &above, nullptr);
  QTest::mousePress(c.canvas->viewport(), Qt::LeftButton, {}, c.middle());
  // Both lists are checked: the item on top must have had its turn before the press went down.
  QCOMPARE(above.types, std::vector{canvas_event_type::button_press});
  QCOMPARE(below.types, std::vector{canvas_event_type::button_press});
}

// In an X font name the third field is the weight, the fourth the slant and the seventh the pixel
// size. The last row uses "o", oblique, which is expected to count as italic.
void canvas_test::fonts_from_x_names_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<int>("pixels");
  QTest::addColumn<bool>("bold");
  QTest::addColumn<bool>("italic");
  QTest::newRow("10 pixels") << "-adobe-helvetica-medium-r-normal-*-10-*-*-*-p-*-iso8859-1" << 10
                             << false << false;
  QTest::newRow("8 pixels") << "-adobe-helvetica-medium-r-normal-*-8-*-*-*-p-*-iso8859-1" << 8
                            << false << false;
  QTest::newRow("bold oblique") << "-adobe-helvetica-bold-o-normal-*-14-*-*-*-p-*-iso8859-1" << 14
                                << true << true;
}

void canvas_test::fonts_from_x_names() {
  QFETCH(QString, name);
  QFETCH(int, pixels);
  QFETCH(bool, bold);
  QFETCH(bool, italic);
  square_canvas c;
  // Kept in a variable because the text's properties hold only a pointer to its bytes.
  QByteArray xlfd = name.toLatin1();
  auto *text = dynamic_cast<QGraphicsSimpleTextItem *>(
      canvas_text_new(canvas_root(c.canvas.get()), {.text = "br0", .font = xlfd.constData()}));
  // QFontInfo tells which font is really used, not which was asked for, so these checks depend on
  // the fonts of the machine running them.
  QFontInfo font(text->font());
  QCOMPARE(font.pixelSize(), pixels);
  QCOMPARE(font.bold(), bold);
  QCOMPARE(font.italic(), italic);
  // Read from the requested font: the hint guides the substitute when Helvetica itself is not
  // installed.
  QCOMPARE(text->font().styleHint(), QFont::SansSerif);
}

// A corner, the middle and a side: a longer text moves its left edge for the last two but not for
// the first.
void canvas_test::new_text_keeps_its_anchor_data() {
  QTest::addColumn<canvas_anchor>("anchor");
  QTest::newRow("north west") << canvas_anchor::north_west;
  QTest::newRow("center") << canvas_anchor::center;
  QTest::newRow("east") << canvas_anchor::east;
}

// A text set anew sits at its point as a text made with it would.
void canvas_test::new_text_keeps_its_anchor() {
  QFETCH(canvas_anchor, anchor);
  square_canvas c;
  canvas_text_props props{.text = "br0", .x = 40, .y = 20, .anchor = anchor};
  // Starts with the short name, so that the later change of text has to place the item anew.
  QGraphicsItem *changed = canvas_text_new(canvas_root(c.canvas.get()), props);
  canvas_text_set_text(changed, "a much longer name");
  props.text = "a much longer name";
  QGraphicsItem *made = canvas_text_new(canvas_root(c.canvas.get()), props);
  QCOMPARE(dynamic_cast<QGraphicsSimpleTextItem *>(changed)->text(), QString(props.text));
  QCOMPARE(changed->sceneBoundingRect(), made->sceneBoundingRect());
  // Two empty rectangles would compare equal as well; this rules that out.
  QVERIFY(changed->sceneBoundingRect().width() > 40);
}

// The last two rows would come back changed if taken as HTML: the tags would vanish and "a&amp;b"
// would turn into "a&b".
void canvas_test::tooltip_is_plain_text_data() {
  QTest::addColumn<QString>("text");
  QTest::newRow("plain") << "veth-guest-0042: forwarding";
  QTest::newRow("looks like markup") << "<b>x</b>: <INVALID STATE>";
  QTest::newRow("entity") << "a&amp;b: blocking";
}

// Whatever an interface's name holds, the tooltip shows it as it is.
void canvas_test::tooltip_is_plain_text() {
  QFETCH(QString, text);
  square_canvas c;
  QByteArray bytes = text.toUtf8();
  canvas_item_set_tooltip(c.square, bytes.constData());
  // Reads the stored tooltip as rich text, the way it would be shown, and expects the original
  // characters back.
  QCOMPARE(QTextDocumentFragment::fromHtml(c.square->toolTip()).toPlainText(), text);
  // The same text again leaves the item's tooltip alone.
  c.square->setToolTip("marker");
  canvas_item_set_tooltip(c.square, bytes.constData());
  QCOMPARE(c.square->toolTip(), QString("marker"));
}

// What a group covers in canvas coordinates: its items and those of the groups in it, each
// where its groups and moves put it.
void canvas_test::bounds_cover_every_item_inside() {
  square_canvas c;
  QGraphicsItem *root = canvas_root(c.canvas.get());
  // An offset to the left of the origin, so that negative coordinates are covered too.
  QGraphicsItem *group = canvas_group_new(root, {.x = -30, .y = 0});
  canvas_rect_new(group, {.x1 = 2, .y1 = 2, .x2 = 7, .y2 = 8, .fill_color = "#ff0000"});
  QGraphicsItem *inner = canvas_group_new(group, {.x = 100, .y = 100});
  canvas_rect_new(inner, {.x1 = 0, .y1 = 0, .x2 = 10, .y2 = 20, .fill_color = "#ff0000"});
  // Shifts the inner group from its place at 100 to 105 within the outer one.
  canvas_item_move(inner, 5, 0);
  // Turns the two corners into a QRectF, which QCOMPARE can compare and print.
  auto as_rect = [](canvas_bounds b) { return QRectF(QPointF(b.x1, b.y1), QPointF(b.x2, b.y2)); };
  // Across, -30 + 100 + 5 = 75 and 10 more is 85; down, 100 and 20 more is 120.
  QCOMPARE(as_rect(canvas_item_get_bounds(inner)), QRectF(QPointF(75, 100), QPointF(85, 120)));
  // The union with the outer rectangle, which starts at -30 + 2 = -28 across and at 2 down.
  QCOMPARE(as_rect(canvas_item_get_bounds(group)), QRectF(QPointF(-28, 2), QPointF(85, 120)));
  // The same as for the group, because the square from 10 to 50 already lies within those bounds.
  QCOMPARE(as_rect(canvas_item_get_bounds(root)), QRectF(QPointF(-28, 2), QPointF(85, 120)));
  // Items reaching past the scroll region, here to -28 and 120, do not widen it.
  QCOMPARE(as_rect(canvas_get_scroll_region(c.canvas.get())), QRectF(0, 0, 100, 100));
}

// Supplies main with an application object, which the widgets need, and runs the private slots as
// tests.
QTEST_MAIN(canvas_test)
#include "canvas_test.moc"
