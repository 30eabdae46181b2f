// Tests of the canvas: event delivery to item handlers, release of their data, X font names.
#include <QApplication>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <QTextDocumentFragment>
#include <QVBoxLayout>

#include <memory>
#include <vector>

#include "toolkit/canvas.h"

namespace {

// What a handler saw, and whether it claims the button events it sees.
struct recorder {
  // Entry i here and entry i of buttons describe the same event when record_event fills them.
  // destroy_own_item adds to types alone.
  std::vector<canvas_event_type> types;
  std::vector<int> buttons;
  // record_event returns this to the canvas: true claims the event, false lets it go on to the
  // item below.
  bool handles = true;
  // Goes up by one with each call of count_release, so 1 means released once and 2 would show a
  // double release.
  int released = 0;
};

// Records button events only: the pointer's entering and leaving come and go with the test.
int record_event(QGraphicsItem *, canvas_event *event, void *data) {
  auto *r = static_cast<recorder *>(data);
  // These events depend on where the pointer happens to be, so recording them would upset the
  // exact lists the tests compare. They stay unclaimed even when handles is true.
  if (event->type == canvas_event_type::enter_notify ||
      event->type == canvas_event_type::leave_notify)
    return false;
  r->types.push_back(event->type);
  r->buttons.push_back(event->button);
  return r->handles;
}

// Gets the same data pointer that was connected with the handler. It only counts and frees
// nothing, since the recorders are local variables of the tests. They are declared before the
// canvas there, so they still exist when the canvas goes and releases them.
void count_release(void *data) { static_cast<recorder *>(data)->released++; }

// A shown canvas of 100 x 100 with a filled square from (10, 10) to (50, 50).
struct square_canvas {
  // Owns the view, while square is a bare pointer into it that must not be used once the canvas is
  // gone.
  std::unique_ptr<QGraphicsView> canvas{canvas_new()};
  QGraphicsItem *square;

  square_canvas() {
    // Widget and scroll region have the same size, so at the first scale of 1 the whole region is
    // meant to fit without scrolling.
    widget_set_usize(canvas.get(), 100, 100);
    canvas_set_scroll_region(canvas.get(), 0, 0, 100, 100);
    square = canvas_rect_new(canvas_root(canvas.get()),
                             {.x1 = 10, .y1 = 10, .x2 = 50, .y2 = 50, .fill_color = "#2e8b57"});
    canvas->show();
  }
  // The square runs from 10 to 50 both ways, so its middle is (10 + 50) / 2 = 30. The result is in
  // viewport coordinates, which the mouse events sent to the viewport need.
  QPoint middle() const { return canvas->mapFromScene(QPointF(30, 30)); }
};

// Sums the distances in x and y and allows less than 0.01 for rounding. A failed QVERIFY leaves
// only this helper: the failure is recorded, but the calling test runs on.
void compare_center(QGraphicsItem *item, QPointF expected) {
  QVERIFY((item->sceneBoundingRect().center() - expected).manhattanLength() < 0.01);
}

void send_mouse_event(QWidget *widget, QEvent::Type type, QPoint at) {
  // Qt reports the buttons held after the event, so a release of the only button has none, while a
  // press or double click includes the left one.
  Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
  // sendEvent delivers at once, so the handlers have run when it returns and the event can live on
  // the stack.
  QApplication::sendEvent(widget, &event);
}

struct zoom_recorder {
  std::vector<canvas_zoom> zooms;
  // The view passed with the latest zoom, null until the first one. It lets a test check that the
  // handler was told of the right canvas.
  QGraphicsView *canvas = nullptr;
};

// Records each zoom and doubles or halves the scale as a user of the canvas would.
void record_zoom(QGraphicsView *canvas, canvas_zoom zoom, void *data) {
  auto *r = static_cast<zoom_recorder *>(data);
  r->zooms.push_back(zoom);
  r->canvas = canvas;
  // The handler sets the scale itself. Starting at 1, a step in gives 2, a step out from there
  // gives 1 again, and a reset gives 1 from wherever it was.
  const double scale = canvas_get_pixels_per_unit(canvas);
  canvas_set_pixels_per_unit(canvas, zoom == canvas_zoom::in    ? scale * 2
                                     : zoom == canvas_zoom::out ? scale / 2
                                                                : 1);
}

// The angle is in eighths of a degree, so 120 is one notch of a common wheel (15 degrees), and a
// negative angle turns it towards the user. The pixel distance is left null, which leaves the
// angle as the only measure of the turn.
void send_wheel(QWidget *widget, QPoint at, int angle, Qt::KeyboardModifiers modifiers) {
  QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton,
                    modifiers, Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

// A shown scrolled canvas of 200 x 150 over a region of 1000 x 1000 units.
struct scrolled_canvas {
  std::unique_ptr<QGraphicsView> canvas{canvas_new_scrolled()};
  zoom_recorder zooms;

  scrolled_canvas() {
    // Much larger than the 200 x 150 view even at scale 1, so there is room to scroll both ways.
    // The wheel test needs that room to hold a point under the pointer and to see the scroll bar
    // move.
    canvas_set_scroll_region(canvas.get(), 0, 0, 1000, 1000);
    canvas_rect_new(canvas_root(canvas.get()),
                    {.x1 = 0, .y1 = 0, .x2 = 1000, .y2 = 1000, .fill_color = "#2e8b57"});
    // The canvas is given the address of a member, so a scrolled_canvas has to stay where it was
    // built.
    canvas_connect_zoom(canvas.get(), record_zoom, &zooms);
    canvas->resize(200, 150);
    canvas->show();
  }
};

int destroy_own_item(QGraphicsItem *item, canvas_event *event, void *data) {
  if (event->type != canvas_event_type::button_press) return false;
  // Runs while the canvas is still delivering the press to this very item. The recorder can be
  // written to afterwards because it belongs to the test and count_release does not free it.
  canvas_item_destroy(item);
  static_cast<recorder *>(data)->types.push_back(event->type);
  return true;
}

}  // namespace

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data is no
// test itself: it fills the table for the slot named without that ending, which then runs once for
// each row.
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
  void scale_grows_the_drawing_and_the_room_asked();
  void zoom_keys_reach_the_handler_data();
  void zoom_keys_reach_the_handler();
  void ctrl_wheel_zooms_and_the_wheel_scrolls();
  void item_destroyed_from_its_own_handler();
  void cut_text_keeps_its_whole_width();
};

void canvas_test::handler_data_goes_with_its_item() {
  // Declared outside the block because the release writes to it while the canvas is being
  // destroyed at the block's end.
  recorder r;
  {
    square_canvas c;
    canvas_item_connect_event(c.square, record_event, &r, count_release);
    QCOMPARE(r.released, 0);
  }
  // Exactly 1: the data is released with the item, and not a second time.
  QCOMPARE(r.released, 1);
}

void canvas_test::replaced_handler_releases_its_data() {
  recorder first, second;
  square_canvas c;
  canvas_item_connect_event(c.square, record_event, &first, count_release);
  // An item has one handler at a time. Connecting another releases the data of the first at once,
  // before any event arrives.
  canvas_item_connect_event(c.square, record_event, &second, count_release);
  QCOMPARE(first.released, 1);
  QCOMPARE(second.released, 0);
  QTest::mouseClick(c.canvas->viewport(), Qt::LeftButton, {}, c.middle());
  QVERIFY(first.types.empty());
  // One click is a press and a release, so the second handler sees two events and the first none.
  QCOMPARE(second.types.size(), size_t(2));
}

void canvas_test::press_and_release_reach_the_handler_data() {
  QTest::addColumn<Qt::MouseButton>("qt_button");
  QTest::addColumn<int>("button");
  // The handlers get the button numbers of X: 1 is left, 2 middle and 3 right. Qt's own values
  // differ, hence a row for each.
  QTest::newRow("left") << Qt::LeftButton << 1;
  QTest::newRow("middle") << Qt::MiddleButton << 2;
  QTest::newRow("right") << Qt::RightButton << 3;
}

void canvas_test::press_and_release_reach_the_handler() {
  QFETCH(Qt::MouseButton, qt_button);
  QFETCH(int, button);
  recorder r;
  square_canvas c;
  canvas_item_connect_event(c.square, record_event, &r, nullptr);
  QTest::mouseClick(c.canvas->viewport(), qt_button, {}, c.middle());
  QCOMPARE(r.types,
           (std::vector{canvas_event_type::button_press, canvas_event_type::button_release}));
  // The release must carry the button number too, not just the press.
  QCOMPARE(r.buttons, (std::vector{button, button}));
  // Outside the square nothing is delivered.
  QTest::mouseClick(c.canvas->viewport(), qt_button, {}, c.canvas->mapFromScene(QPointF(80, 80)));
  // The point (80, 80) lies beyond the square's edge at 50, so the count stays at the two events
  // of the first click.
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
  // Four Qt events give five canvas events, because the double click event is delivered twice:
  // first as an ordinary button_press, then as two_button_press. A handler that counts only
  // presses therefore still sees two.
  QCOMPARE(r.types, (std::vector{button_press, button_release, button_press, two_button_press,
                                 button_release}));
}

void canvas_test::unhandled_press_goes_to_the_item_below() {
  recorder below, above;
  // The upper handler records the press but does not claim it, which is what sends it on.
  above.handles = false;
  square_canvas c;
  // Made after the square, so it is stacked above it. It spans 20 to 40, which includes the click
  // at (30, 30), so both items lie under the pointer.
  QGraphicsItem *cover =
      canvas_rect_new(canvas_root(c.canvas.get()),
                      {.x1 = 20, .y1 = 20, .x2 = 40, .y2 = 40, .fill_color = "#ffffff"});
  canvas_item_connect_event(c.square, record_event, &below, nullptr);
  canvas_item_connect_event(cover, record_event, &above, nullptr);
  QTest::mousePress(c.canvas->viewport(), Qt::LeftButton, {}, c.middle());
  QCOMPARE(above.types, std::vector{canvas_event_type::button_press});
  QCOMPARE(below.types, std::vector{canvas_event_type::button_press});
}

void canvas_test::fonts_from_x_names_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<int>("pixels");
  QTest::addColumn<bool>("bold");
  QTest::addColumn<bool>("italic");
  // In these names the weight is the third field, the slant the fourth and the pixel size the
  // seventh, here 10. The r stands for roman, an upright font.
  QTest::newRow("10 pixels") << "-adobe-helvetica-medium-r-normal-*-10-*-*-*-p-*-iso8859-1" << 10
                             << false << false;
  QTest::newRow("8 pixels") << "-adobe-helvetica-medium-r-normal-*-8-*-*-*-p-*-iso8859-1" << 8
                            << false << false;
  // Slant o is oblique, which is expected to come out as italic.
  QTest::newRow("bold oblique") << "-adobe-helvetica-bold-o-normal-*-14-*-*-*-p-*-iso8859-1" << 14
                                << true << true;
}

void canvas_test::fonts_from_x_names() {
  QFETCH(QString, name);
  QFETCH(int, pixels);
  QFETCH(bool, bold);
  QFETCH(bool, italic);
  square_canvas c;
  // Must be a named variable: the text's properties hold only a pointer to its characters.
  QByteArray xlfd = name.toLatin1();
  auto *text = dynamic_cast<QGraphicsSimpleTextItem *>(
      canvas_text_new(canvas_root(c.canvas.get()), {.text = "br0", .font = xlfd.constData()}));
  // QFontInfo describes the font that was really matched, where QFont would only repeat the
  // request. The size and style checks therefore also depend on the fonts installed; the style
  // hint is read from the request.
  QFontInfo font(text->font());
  QCOMPARE(font.pixelSize(), pixels);
  QCOMPARE(font.bold(), bold);
  QCOMPARE(font.italic(), italic);
  QCOMPARE(text->font().styleHint(), QFont::SansSerif);
}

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
  // The anchor decides which part of the text lies at (40, 20). With center, a text 20 wide spans
  // 30 to 50 in x, while one 100 wide must span -10 to 90, so a change of text has to move the
  // item as well.
  canvas_text_props props{.text = "br0", .x = 40, .y = 20, .anchor = anchor};
  QGraphicsItem *changed = canvas_text_new(canvas_root(c.canvas.get()), props);
  canvas_text_set_text(changed, "a much longer name");
  props.text = "a much longer name";
  QGraphicsItem *made = canvas_text_new(canvas_root(c.canvas.get()), props);
  QCOMPARE(dynamic_cast<QGraphicsSimpleTextItem *>(changed)->text(), QString(props.text));
  QCOMPARE(changed->sceneBoundingRect(), made->sceneBoundingRect());
  // Makes sure the long text is really wide, so that the equal rectangles above mean something.
  QVERIFY(changed->sceneBoundingRect().width() > 40);
}

void canvas_test::tooltip_is_plain_text_data() {
  QTest::addColumn<QString>("text");
  QTest::newRow("plain") << "veth-guest-0042: forwarding";
  // Both remaining rows hold text that a tooltip taken as HTML would change: tags would vanish,
  // and the entity would come back as a lone ampersand.
  QTest::newRow("looks like markup") << "<b>x</b>: <INVALID STATE>";
  QTest::newRow("entity") << "a&amp;b: blocking";
}

// Whatever an interface's name holds, the tooltip shows it as it is.
void canvas_test::tooltip_is_plain_text() {
  QFETCH(QString, text);
  square_canvas c;
  QByteArray bytes = text.toUtf8();
  canvas_item_set_tooltip(c.square, bytes.constData());
  // Reads the stored tooltip as HTML, as Qt would show it, and expects the plain name back. This
  // holds only if the special characters were escaped when the tooltip was set.
  QCOMPARE(QTextDocumentFragment::fromHtml(c.square->toolTip()).toPlainText(), text);
  // The same text again leaves the item's tooltip alone.
  c.square->setToolTip("marker");
  // Setting the tooltip a second time would overwrite the marker, which is how the test can tell
  // that nothing was done.
  canvas_item_set_tooltip(c.square, bytes.constData());
  QCOMPARE(c.square->toolTip(), QString("marker"));
}

// What a group covers in canvas coordinates: its items and those of the groups in it, each
// where its groups and moves put it.
void canvas_test::bounds_cover_every_item_inside() {
  square_canvas c;
  QGraphicsItem *root = canvas_root(c.canvas.get());
  // Shifts its contents by -30 in x: the rectangle made next, from 2 to 7, covers -28 to -23 in
  // canvas coordinates.
  QGraphicsItem *group = canvas_group_new(root, {.x = -30, .y = 0});
  canvas_rect_new(group, {.x1 = 2, .y1 = 2, .x2 = 7, .y2 = 8, .fill_color = "#ff0000"});
  QGraphicsItem *inner = canvas_group_new(group, {.x = 100, .y = 100});
  canvas_rect_new(inner, {.x1 = 0, .y1 = 0, .x2 = 10, .y2 = 20, .fill_color = "#ff0000"});
  // A move adds to the position. In x the inner group now starts at -30 + 100 + 5 = 75 and its
  // rectangle ends at 85; in y it runs from 100 to 120.
  canvas_item_move(inner, 5, 0);
  auto as_rect = [](canvas_bounds b) { return QRectF(QPointF(b.x1, b.y1), QPointF(b.x2, b.y2)); };
  QCOMPARE(as_rect(canvas_item_get_bounds(inner)), QRectF(QPointF(75, 100), QPointF(85, 120)));
  QCOMPARE(as_rect(canvas_item_get_bounds(group)), QRectF(QPointF(-28, 2), QPointF(85, 120)));
  // The root also holds the square from 10 to 50, but that lies within the group's bounds and adds
  // nothing.
  QCOMPARE(as_rect(canvas_item_get_bounds(root)), QRectF(QPointF(-28, 2), QPointF(85, 120)));
  // Items outside the scroll region, here at x = -28 and y = 120, do not enlarge it.
  QCOMPARE(as_rect(canvas_get_scroll_region(c.canvas.get())), QRectF(0, 0, 100, 100));
}

// At two pixels a unit an item covers twice the pixels, and a scrolled canvas asks for its
// whole region at that scale; a plain canvas keeps the size it was given.
void canvas_test::scale_grows_the_drawing_and_the_room_asked() {
  square_canvas plain;
  std::unique_ptr<QGraphicsView> scrolled{canvas_new_scrolled()};
  canvas_set_scroll_region(scrolled.get(), 0, 0, 300, 40);
  QGraphicsItem *rect =
      canvas_rect_new(canvas_root(scrolled.get()),
                      {.x1 = 10, .y1 = 10, .x2 = 50, .y2 = 30, .fill_color = "#00ff00"});
  QCOMPARE(scrolled->sizeHint(), QSize(300, 40));
  QCOMPARE(canvas_get_pixels_per_unit(scrolled.get()), 1.0);
  canvas_set_pixels_per_unit(scrolled.get(), 2);
  QCOMPARE(canvas_get_pixels_per_unit(scrolled.get()), 2.0);
  QCOMPARE(scrolled->sizeHint(), QSize(600, 80));
  // The 40 x 20 units become 80 x 40 pixels. The bounding rectangle of integer points counts both
  // end pixels, hence one more each way.
  QCOMPARE(scrolled->mapFromScene(rect->sceneBoundingRect()).boundingRect().size(), QSize(81, 41));
  // The region starts at the top left however large the widget is.
  scrolled->resize(1000, 500);
  scrolled->show();
  // A QGraphicsView by default centers a scene smaller than itself, which would put the origin
  // near (200, 210) here, as 600 x 80 pixels are shown in 1000 x 500.
  QCOMPARE(scrolled->mapFromScene(QPointF(0, 0)), QPoint(0, 0));

  canvas_set_pixels_per_unit(plain.canvas.get(), 0.5);
  QCOMPARE(plain.canvas->sizeHint(), QSize(100, 100));
  // Half of 40 units is 20 pixels, plus one for the end pixel.
  QCOMPARE(plain.canvas->mapFromScene(plain.square->sceneBoundingRect()).boundingRect().width(),
           21);
}

void canvas_test::zoom_keys_reach_the_handler_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("modifiers");
  // The enum has no value for "no zoom", so the table holds plain integers.
  QTest::addColumn<int>("zoom");  // -1: none
  const int ctrl = Qt::ControlModifier;
  QTest::newRow("Ctrl++") << int(Qt::Key_Plus) << ctrl << int(canvas_zoom::in);
  // On many keyboards plus is the shifted equals key, so Ctrl with that key alone has to zoom in
  // too.
  QTest::newRow("Ctrl+=") << int(Qt::Key_Equal) << ctrl << int(canvas_zoom::in);
  QTest::newRow("Ctrl+-") << int(Qt::Key_Minus) << ctrl << int(canvas_zoom::out);
  QTest::newRow("Ctrl+0") << int(Qt::Key_0) << ctrl << int(canvas_zoom::reset);
  QTest::newRow("+ alone") << int(Qt::Key_Plus) << 0 << -1;
  QTest::newRow("Ctrl+1") << int(Qt::Key_1) << ctrl << -1;
}

// Anywhere in the canvas's window: here on a widget beside it.
void canvas_test::zoom_keys_reach_the_handler() {
  QFETCH(int, key);
  QFETCH(int, modifiers);
  QFETCH(int, zoom);
  QWidget window;
  auto *layout = new QVBoxLayout(&window);
  QGraphicsView *canvas = canvas_new_scrolled();
  auto *beside = new QLineEdit;
  // The layout gives both widgets to the window, which deletes them when it goes out of scope.
  layout->addWidget(canvas);
  layout->addWidget(beside);
  zoom_recorder r;
  canvas_connect_zoom(canvas, record_zoom, &r);
  window.show();
  // Shortcuts and keyboard focus need an active window, so the test waits for it before it sets
  // the focus and sends the key.
  QVERIFY(QTest::qWaitForWindowActive(&window));
  beside->setFocus();
  QTest::keyClick(beside, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
  // For these rows there is no canvas_zoom to compare with, so the test ends once it has seen that
  // the handler was not called.
  if (zoom < 0) {
    QVERIFY(r.zooms.empty());
    return;
  }
  // One key press gives exactly one zoom, although the focus is in the line edit and not in the
  // canvas.
  QCOMPARE(r.zooms, std::vector{canvas_zoom(zoom)});
  QCOMPARE(r.canvas, canvas);
}

// A notch with Ctrl is a step, and the point under the pointer stays there; half notches add
// up; without Ctrl the wheel scrolls.
void canvas_test::ctrl_wheel_zooms_and_the_wheel_scrolls() {
  scrolled_canvas c;
  QWidget *viewport = c.canvas->viewport();
  const QPoint at(100, 75);
  // The scene point under the pointer before the zoom. Afterwards it is mapped back to the view
  // and must lie within two pixels of the pointer, since views scroll by whole pixels.
  const QPointF held = c.canvas->mapToScene(at);
  send_wheel(viewport, at, 120, Qt::ControlModifier);
  QCOMPARE(c.zooms.zooms, std::vector{canvas_zoom::in});
  QCOMPARE(canvas_get_pixels_per_unit(c.canvas.get()), 2.0);
  QVERIFY((QPointF(c.canvas->mapFromScene(held)) - QPointF(at)).manhattanLength() <= 2);
  // Half a notch back: -60 is kept but gives no step yet. The next -60 makes -120, a whole notch,
  // and gives the step out.
  send_wheel(viewport, at, -60, Qt::ControlModifier);
  QCOMPARE(c.zooms.zooms.size(), size_t(1));
  send_wheel(viewport, at, -60, Qt::ControlModifier);
  QCOMPARE(c.zooms.zooms, (std::vector{canvas_zoom::in, canvas_zoom::out}));

  // Read after the zooms, which move the scroll bars themselves. The plain notch towards the user
  // must then raise the value and leave the list of zooms alone.
  const int before = c.canvas->verticalScrollBar()->value();
  send_wheel(viewport, at, -120, Qt::NoModifier);
  QCOMPARE(c.zooms.zooms.size(), size_t(2));
  QVERIFY(c.canvas->verticalScrollBar()->value() > before);
}

// A click that removes its own item: hidden at once, gone with its data once the main loop
// runs, and the press still counted once.
void canvas_test::item_destroyed_from_its_own_handler() {
  recorder r;
  square_canvas c;
  QGraphicsItem *group = canvas_group_new(canvas_root(c.canvas.get()), {});
  // Covers the square exactly and lies above it, so the click reaches this item first.
  QGraphicsItem *inner =
      canvas_rect_new(group, {.x1 = 10, .y1 = 10, .x2 = 50, .y2 = 50, .fill_color = "#ffffff"});
  canvas_item_connect_event(inner, destroy_own_item, &r, count_release);
  QTest::mouseClick(c.canvas->viewport(), Qt::LeftButton, {}, c.middle());
  QCOMPARE(r.types, std::vector{canvas_event_type::button_press});
  QVERIFY(!inner->isVisible());
  // The release waits because the handler was still running when it destroyed the item.
  QCOMPARE(r.released, 0);
  canvas_item_destroy(group);  // the group that held it goes too, and takes it not twice
  QCoreApplication::processEvents();
  QCOMPARE(r.released, 1);
  // Neither the group nor the destroyed item may be left under the root.
  QCOMPARE(canvas_root(c.canvas.get())->childItems(), QList<QGraphicsItem *>{c.square});
  QCOMPARE(c.canvas->scene()->items().size(), 2);  // the root and the square
}

void canvas_test::cut_text_keeps_its_whole_width() {
  square_canvas c;
  // Fifteen characters cannot fit in 19 units, so the text is cut and ends up with an ellipsis,
  // U+2026.
  QGraphicsItem *item = canvas_text_new(
      canvas_root(c.canvas.get()), {.text = "WWWWWWWWWWWWWW0", .x = 50, .y = 50, .max_width = 19});
  auto *text = dynamic_cast<QGraphicsSimpleTextItem *>(item);
  QVERIFY(text->text().contains(u'\u2026'));
  const double whole = canvas_text_get_whole_width(item);
  QVERIFY(whole > 19);
  // A limit of 0 means none: the full text returns, so the item must have kept it while showing
  // the cut one.
  canvas_text_set_max_width(item, 0);
  QCOMPARE(text->text(), QString("WWWWWWWWWWWWWW0"));
  QCOMPARE(text->boundingRect().width(), whole);
  compare_center(item, QPointF(50, 50));
  canvas_text_set_max_width(item, 19);
  QVERIFY(text->boundingRect().width() <= 19);
  // Cutting changes the width, so the item has to be placed anew to stay centered on its point.
  compare_center(item, QPointF(50, 50));
  // The whole width is that of the full text, also while the cut text is shown.
  QCOMPARE(canvas_text_get_whole_width(item), whole);
}

// Supplies main with a QApplication. As the class is declared in a source file, the code that moc
// makes for it is included below.
QTEST_MAIN(canvas_test)
#include "canvas_test.moc"
