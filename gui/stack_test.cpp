// Tests of the stack windows against real bridges in a network namespace of their own.
#include <malloc.h>
#include <net/if.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLayout>
#include <QMessageBox>
#include <QPen>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>

#include <functional>
#include <map>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "bridge.h"
#include "bridgelib.h"
#include "kernel_view.h"
#include "main_window.h"
#include "qt_test_main.h"
#include "sandbox.h"
#include "shell_test_support.h"
#include "stack.h"
#include "toolkit/canvas.h"

namespace {

// A failed command fails the test, with the command as the reason.
#define SH(command) QVERIFY2(sandbox::run(command) == 0, std::string(command).c_str())

// A bridge whose ports are one end of a veth pair each.
bool add_bridge(const std::string &name, int n_ports) {
  std::vector<std::string> lines = {"link add " + name + " type bridge"};
  for (int i = 0; i < n_ports; i++) {
    std::string port = sandbox::unique_name("p");
    for (const std::string &line : sandbox::veth_lines({port, port + "e", name}))
      lines.push_back(line);
  }
  return sandbox::run_batch("ip", lines) == 0;
}

void run_deferred_deletes() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

void close_all_windows() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w != ma.app) w->close();
  run_deferred_deletes();
}

// An item's bounding box in the coordinates of an ancestor group.
QRectF box_in(QGraphicsItem *item, QGraphicsItem *group) {
  return group->mapFromScene(item->sceneBoundingRect()).boundingRect();
}

void compare_rect(const QRectF &actual, const QRectF &expected) {
  QVERIFY2(qAbs(actual.left() - expected.left()) < 0.01 &&
               qAbs(actual.top() - expected.top()) < 0.01 &&
               qAbs(actual.right() - expected.right()) < 0.01 &&
               qAbs(actual.bottom() - expected.bottom()) < 0.01,
           qPrintable(QStringLiteral("(%1,%2)-(%3,%4)")
                          .arg(actual.left())
                          .arg(actual.top())
                          .arg(actual.right())
                          .arg(actual.bottom())));
}

void compare_point(QPointF actual, QPointF expected) {
  QVERIFY2((actual - expected).manhattanLength() < 0.01,
           qPrintable(QStringLiteral("(%1,%2)").arg(actual.x()).arg(actual.y())));
}

// The bridges stand one under another on the window's one scene, in bridge_list order, 60
// units apart, with a line across the scene between neighbours and none above the first; the
// scene holds them all and no more.
void expect_stacked(stack_window *sw) {
  QRectF drawn;
  for (int i = 0; i < sw->n_bridges; i++) {
    stack_window_bridge *swb = sw->bridges[i];
    QCOMPARE(swb->canvas, sw->bridge_canvas);
    QCOMPARE(swb->group->scene(), sw->bridge_canvas->scene());
    QCOMPARE(swb->group->scenePos().y(), 5.0 + 60 * i);
    QCOMPARE(swb->separator->isVisible(), i > 0);
    const QRectF body = swb->rect->sceneBoundingRect();
    if (i > 0) {
      const QRectF line = swb->separator->sceneBoundingRect();
      QVERIFY(line.top() > sw->bridges[i - 1]->rect->sceneBoundingRect().bottom());
      QVERIFY(line.bottom() < body.top());
      QCOMPARE(line.width(), sw->bridge_canvas->sceneRect().width());
    }
    drawn |= swb->group->sceneBoundingRect() |
             swb->group->mapRectToScene(swb->group->childrenBoundingRect());
  }
  const QRectF region = sw->bridge_canvas->sceneRect();
  QCOMPARE(region.topLeft(), QPointF(0, 0));
  if (sw->n_bridges == 0) {
    QCOMPARE(region.size(), QSizeF(0, 0));
    return;
  }
  // Every rectangle lies inside, with 5 units to spare; names below 150 % may reach out left.
  for (int i = 0; i < sw->n_bridges; i++)
    QVERIFY(region.contains(sw->bridges[i]->rect->sceneBoundingRect()));
  QCOMPARE(region.bottom(), 60.0 * (sw->n_bridges - 1) + 52);
  QVERIFY(region.right() >= drawn.right());
}

// The items of a window's one scene.
QSet<QGraphicsItem *> scene_items(stack_window *sw) {
  const QList<QGraphicsItem *> items = sw->bridge_canvas->scene()->items();
  return QSet<QGraphicsItem *>(items.begin(), items.end());
}

// By the toolkit's button numbers: 1 left, 2 middle, 3 right.
const Qt::MouseButton qt_buttons[] = {Qt::NoButton, Qt::LeftButton, Qt::MiddleButton,
                                      Qt::RightButton};

QSet<QWidget *> visible_windows() {
  QSet<QWidget *> windows;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible()) windows << w;
  return windows;
}

// Presses and releases a mouse button on the middle of an item, as a user would.
void click_item(QGraphicsView *canvas, QGraphicsItem *item, Qt::MouseButton button) {
  QPoint at = canvas->mapFromScene(item->sceneBoundingRect().center());
  QTest::mouseClick(canvas->viewport(), button, {}, at);
}

int kernel_port_state(const std::string &port) {
  std::string text = kernel_view::sysfs(port + "/brport/state");
  return text.empty() ? -1 : std::stoi(text);
}

size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

QString tag_of(QGraphicsItem *item) {
  auto *scd = static_cast<stack_canvas_data *>(canvas_item_event_data(item));
  return scd ? QString(scd->tag) : QString();
}

// What the user reads in the tooltip, markup taken out.
QString tooltip_text(QGraphicsItem *item) {
  return QTextDocumentFragment::fromHtml(item->toolTip()).toPlainText();
}

QString interface_name(int ifindex) {
  char name[IF_NAMESIZE];
  return if_indextoname(unsigned(ifindex), name) ? QString(name) : QString::number(ifindex);
}

// Whether a port's label shows its name: whole, or with its middle cut to an ellipsis where it
// is wider than the port.
bool shows_name(const QString &label, const QString &name) {
  const qsizetype cut = label.indexOf(u'\u2026');
  if (cut < 0) return label == name;
  return label.size() < name.size() && name.startsWith(label.left(cut)) &&
         name.endsWith(label.mid(cut + 1));
}

// The drawing shows the model as last read: every bridge and port in order, pointing at their
// current records (reading through a stale one is caught by the sanitizer), named, tagged and
// with tooltips as if drawn anew, the canvases in order with separators between.
void expect_drawing_follows_model(stack_window *sw) {
  QCOMPARE(sw->n_bridges, pontil_stack_count_bridges());
  int i = 0;
  for (bridge *br = bridge_list; br; br = br->next, i++) {
    stack_window_bridge *swb = sw->bridges[i];
    QCOMPARE(swb->br, br);
    QCOMPARE(text_of(swb->label), QString(br->ifname));
    QCOMPARE(tag_of(swb->label), QString("bridge %1").arg(br->ifname));
    QCOMPARE(swb->n_ports, pontil_stack_bridge_count_ports(br));
    // From 150 % the ports stand wider apart, as their names need.
    if (sw->zoom < 1.5)
      QCOMPARE(dynamic_cast<QGraphicsRectItem *>(swb->rect)->rect().width(),
               swb->n_ports <= 3 ? 76 : 19 * swb->n_ports + 1);
    int j = 0;
    for (port *p = br->first_port; p; p = p->next, j++) {
      stack_window_port *swp = swb->ports[j];
      QCOMPARE(swp->port, p);
      QCOMPARE(swp->port->parent->ifname, br->ifname);
      QString name = interface_name(p->ifindex);
      QCOMPARE(QString(swp->name), name);
      QVERIFY2(shows_name(text_of(swp->label), name), qPrintable(text_of(swp->label)));
      QString tip = QString("%1: %2").arg(name, br_get_state_name(p->info.state));
      for (QGraphicsItem *item : {swp->image, swp->label}) {
        QCOMPARE(tag_of(item), QString("port %1 %2").arg(br->ifname, name));
        QCOMPARE(tooltip_text(item), tip);
      }
    }
  }
  expect_stacked(sw);
}

// Where an item shows in the canvas's widget, in pixels.
QRect shown_at(QGraphicsView *canvas, QGraphicsItem *item) {
  return canvas->mapFromScene(item->sceneBoundingRect()).boundingRect();
}

void send_wheel(QWidget *widget, int angle, Qt::KeyboardModifiers modifiers) {
  const QPoint at(widget->width() / 2, widget->height() / 2);
  QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton,
                    modifiers, Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

stack_window_bridge *drawing_of(stack_window *sw, const char *bridge_name) {
  for (int i = 0; i < sw->n_bridges; i++)
    if (std::strcmp(sw->bridges[i]->br->ifname, bridge_name) == 0) return sw->bridges[i];
  return nullptr;
}

// What stays of a bridge drawing that is updated in place.
struct kept_drawing {
  stack_window_bridge *swb;
  QGraphicsView *canvas;
  QGraphicsItem *label;
  void *tag_record;
};

kept_drawing keep(stack_window_bridge *swb) {
  return {swb, swb->canvas, swb->label, canvas_item_event_data(swb->label)};
}

stack_window_port *drawn_port(stack_window *sw, const QString &name) {
  for (int i = 0; i < sw->n_bridges; i++)
    for (int j = 0; j < sw->bridges[i]->n_ports; j++)
      if (name == sw->bridges[i]->ports[j]->name) return sw->bridges[i]->ports[j];
  return nullptr;
}

}  // namespace

class stack_window_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void windows_share_every_redraw();
  void closing_one_window_keeps_the_other();
  void no_bridges_then_one_added_elsewhere();
  void redraw_restarts_the_led_timer();

  void bridge_geometry_data();
  void bridge_geometry();
  void separators_between_bridges_only_data();
  void separators_between_bridges_only();
  void legend_rows_data();
  void legend_rows();
  void port_picture_pixels_data();
  void port_picture_pixels();

  void led_refuses_port_numbers_out_of_range_data();
  void led_refuses_port_numbers_out_of_range();
  void leds_follow_a_real_spanning_tree();

  void clicks_data();
  void clicks();
  void vanished_interface_is_drawn_by_its_index();
  void failed_checks_log_their_expression();

  void redraws_hold_no_memory();
  void redraw_follows_the_kernel_data();
  void redraw_follows_the_kernel();
  void tooltip_shows_the_whole_name_and_state();
  void port_names_never_overlap();
  void changing_redraws_hold_no_memory();

  void zoomed_drawing_data();
  void zoomed_drawing();
  void zoom_keys_and_wheel();
  void window_opens_large_enough_data();
  void window_opens_large_enough();
  void port_state_change_repaints_its_led_alone();
  void drawing_erased_by_its_own_click();
};

void stack_window_test::initTestCase() { pontil_construct_main_window(); }

// Every test gets a namespace of its own, and the bridge layer a socket there.
void stack_window_test::init() {
  std::string failure = enter_case();
  QVERIFY2(failure.empty(), failure.c_str());
}

void stack_window_test::cleanup() {
  close_all_windows();
  QCOMPARE(pontil_stack_window_count(), 0);
}

void stack_window_test::windows_share_every_redraw() {
  stack_window *first = open_stack_window();
  pontil_display_stack(nullptr, nullptr);  // the main window's Stack command
  stack_window *second = pontil_stack_window_nth(1);
  QCOMPARE(pontil_stack_window_count(), 2);
  QCOMPARE(pontil_stack_window_nth(0), first);
  QCOMPARE(pontil_stack_window_nth(1), second);

  QVERIFY(add_bridge(sandbox::unique_name("br"), 2));
  pontil_stack_window_update_all();
  QCOMPARE(first->n_bridges, 1);
  QCOMPARE(second->n_bridges, 1);

  // The Refresh button of one window redraws both.
  QVERIFY(add_bridge(sandbox::unique_name("br"), 0));
  QTest::mouseClick(second->refresh_button, Qt::LeftButton);
  QCOMPARE(first->n_bridges, 2);
  QCOMPARE(second->n_bridges, 2);
  QCOMPARE(first->bridges[0]->br, bridge_list);
  QCOMPARE(second->bridges[1]->br, bridge_list->next);

  // So does the Refresh of a bridge dialog.
  std::string third = sandbox::unique_name("br");
  QVERIFY(add_bridge(third, 0));
  QSet<QWidget *> before = visible_windows();
  pontil_bridge_preferences(bridge_list->ifname, &ma);
  QSet<QWidget *> opened = visible_windows() - before;
  QCOMPARE(opened.size(), 1);
  QPushButton *refresh = nullptr;
  for (QPushButton *button : (*opened.begin())->findChildren<QPushButton *>())
    if (button->text() == "Refresh") refresh = button;
  QVERIFY(refresh);
  QTest::mouseClick(refresh, Qt::LeftButton);
  QCOMPARE(first->n_bridges, 3);
  QCOMPARE(second->n_bridges, 3);
}

void stack_window_test::closing_one_window_keeps_the_other() {
  std::string name = sandbox::unique_name("br");
  QVERIFY(add_bridge(name, 1));
  pontil_stack_window_update_all();
  stack_window *first = open_stack_window();
  stack_window *second = open_stack_window();
  QCOMPARE(second->n_bridges, 1);

  QTest::mouseClick(first->close_button, Qt::LeftButton);
  run_deferred_deletes();
  QCOMPARE(pontil_stack_window_count(), 1);
  QCOMPARE(pontil_stack_window_nth(0), second);
  QVERIFY(second->timeout->isActive());
  QCOMPARE(second->timeout->interval(), 1000);
  QCOMPARE(second->n_bridges, 1);
  QVERIFY(second->bridges[0]->canvas->isVisibleTo(second->window));

  // All bridges gone, then closed by the window manager: no array is freed twice.
  SH("ip link del " + name);
  pontil_stack_window_update_all();
  QCOMPARE(second->n_bridges, 0);
  QVERIFY(second->bridges == nullptr);
  second->window->windowHandle()->close();
  run_deferred_deletes();
  QCOMPARE(pontil_stack_window_count(), 0);

  // With no window left the model is still read again.
  QVERIFY(add_bridge(name, 0));
  pontil_stack_window_update_all();
  QVERIFY(br_find_bridge(name.c_str()) != nullptr);
}

void stack_window_test::no_bridges_then_one_added_elsewhere() {
  stack_window *sw = open_stack_window();
  QCOMPARE(sw->n_bridges, 0);
  QVERIFY(sw->bridges == nullptr);
  QCOMPARE(scene_items(sw).size(), 1);  // the root group alone
  expect_stacked(sw);
  QVERIFY(sw->legend_canvas->isVisibleTo(sw->window));
  QVERIFY(sw->refresh_button->isVisibleTo(sw->window));
  QCOMPARE(sw->refresh_button->text(), QString("Refresh"));
  QCOMPARE(sw->close_button->text(), QString("Close window"));
  QCOMPARE(sw->window->windowTitle(), QString("Stack window"));

  std::string name = sandbox::unique_name("br");
  QVERIFY(add_bridge(name, 0));
  QCOMPARE(sw->n_bridges, 0);  // nothing shows before the next redraw
  pontil_stack_window_update_all();
  QCOMPARE(sw->n_bridges, 1);
  QCOMPARE(QString(sw->bridges[0]->br->ifname), QString::fromStdString(name));
  expect_stacked(sw);
}

void stack_window_test::redraw_restarts_the_led_timer() {
  stack_window *sw = open_stack_window();
  QVERIFY(sw->timeout->isActive());
  // Into the second half of a period, then a redraw starts a full period again.
  QTRY_VERIFY_WITH_TIMEOUT(sw->timeout->remainingTime() < 500, 3000);
  pontil_stack_window_update_all();
  QVERIFY(sw->timeout->isActive());
  QVERIFY(sw->timeout->remainingTime() > 900);
}

void stack_window_test::bridge_geometry_data() {
  QTest::addColumn<int>("n_ports");
  QTest::addColumn<int>("width");
  QTest::newRow("no port") << 0 << 76;
  QTest::newRow("3 ports") << 3 << 76;
  QTest::newRow("4 ports") << 4 << 77;
  QTest::newRow("5 ports") << 5 << 96;
  QTest::newRow("10 ports") << 10 << 191;
}

void stack_window_test::bridge_geometry() {
  QFETCH(int, n_ports);
  QFETCH(int, width);
  std::string name = sandbox::unique_name("br");
  QVERIFY(add_bridge(name, n_ports));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QCOMPARE(sw->n_bridges, 1);
  stack_window_bridge *swb = sw->bridges[0];
  QCOMPARE(swb->n_ports, n_ports);
  QCOMPARE(swb->ports == nullptr, n_ports == 0);

  QCOMPARE(swb->canvas->sceneRect(), QRectF(0, 0, width + 10, 52));
  compare_point(swb->group->scenePos(), QPointF(5, 5));
  auto *rect = dynamic_cast<QGraphicsRectItem *>(swb->rect);
  QCOMPARE(rect->rect(), QRectF(0, 0, width, 42));
  QCOMPARE(rect->pen().widthF(), 2.0);
  QCOMPARE(rect->pen().color().name(), QString("#000000"));
  QCOMPARE(fill_color(swb->rect), QString("#2e8b57"));

  QRectF label = box_in(swb->label, swb->group);
  QVERIFY(qAbs(label.right() - 20) < 0.01);
  QVERIFY(qAbs(label.center().y() - 5) < 0.01);
  QCOMPARE(QFontInfo(dynamic_cast<QGraphicsSimpleTextItem *>(swb->label)->font()).pixelSize(), 10);

  for (int i = 0; i < n_ports; i++) {
    stack_window_port *swp = swb->ports[i];
    QCOMPARE(swp->port->index, i + 1);
    char ifname[IF_NAMESIZE];
    QCOMPARE(QString(swp->name), QString(if_indextoname(unsigned(swp->port->ifindex), ifname)));
    compare_rect(box_in(swp->led, swb->group),
                 QRectF(QPointF(19 * i + 8, 10.5), QPointF(19 * i + 11, 14.5)));
    compare_rect(box_in(swp->image, swb->group),
                 QRectF(QPointF(19 * i + 3.5, 17.5), QPointF(19 * i + 18.5, 32.5)));
    compare_point(box_in(swp->label, swb->group).center(), QPointF(19 * i + 10, 36));
    QVERIFY(shows_name(text_of(swp->label), swp->name));
    QCOMPARE(QFontInfo(dynamic_cast<QGraphicsSimpleTextItem *>(swp->label)->font()).pixelSize(), 8);
    QVERIFY(box_in(swp->image, swb->group).right() <= width);
    // A new LED is coloured at once: a bridge that is down has its ports disabled.
    QCOMPARE(fill_color(swp->led), state_colors.at(0));
  }
}

void stack_window_test::separators_between_bridges_only_data() {
  QTest::addColumn<int>("n_bridges");
  QTest::newRow("none") << 0;
  QTest::newRow("one") << 1;
  QTest::newRow("three") << 3;
}

void stack_window_test::separators_between_bridges_only() {
  QFETCH(int, n_bridges);
  for (int i = 0; i < n_bridges; i++) QVERIFY(add_bridge(sandbox::unique_name("br"), i));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QCOMPARE(sw->n_bridges, n_bridges);

  expect_stacked(sw);
  bridge *br = bridge_list;
  int lines = 0;
  for (int i = 0; i < n_bridges; i++, br = br->next) {
    QCOMPARE(sw->bridges[i]->br, br);
    lines += sw->bridges[i]->separator->isVisible();
  }
  QCOMPARE(lines, std::max(0, n_bridges - 1));
}

void stack_window_test::legend_rows_data() {
  QTest::addColumn<int>("k");
  QTest::addColumn<QString>("color");
  QTest::addColumn<QString>("text");
  // clang-format off
  QTest::newRow("disabled") << 0 << "#ff0000" << "port disabled or in unknown state";
  QTest::newRow("listening") << 1 << "#6495ed" << "listening";
  QTest::newRow("learning") << 2 << "#ee7942" << "learning";
  QTest::newRow("forwarding") << 3 << "#00ff00" << "forwarding";
  QTest::newRow("blocking") << 4 << "#2f4f2f" << "blocking";
  // clang-format on
}

void stack_window_test::legend_rows() {
  QFETCH(int, k);
  QFETCH(QString, color);
  QFETCH(QString, text);
  stack_window *sw = open_stack_window();
  QCOMPARE(sw->legend_canvas->minimumSize(), QSize(60, 60));
  QCOMPARE(sw->legend_canvas->sceneRect(), QRectF(0, 0, 60, 60));
  QList<QGraphicsItem *> rows = canvas_root(sw->legend_canvas)->childItems();
  QCOMPARE(rows.size(), 1);
  QGraphicsItem *group = rows[0];
  QCOMPARE(group->pos(), QPointF(-30, 0));
  QList<QGraphicsItem *> items = group->childItems();
  QCOMPARE(items.size(), 10);
  auto *swatch = dynamic_cast<QGraphicsRectItem *>(items[2 * k]);
  auto *label = dynamic_cast<QGraphicsSimpleTextItem *>(items[2 * k + 1]);
  QVERIFY(swatch && label);
  compare_rect(box_in(swatch, group), QRectF(QPointF(2, 2 + 10 * k), QPointF(7, 8 + 10 * k)));
  QCOMPARE(fill_color(swatch), color);
  QCOMPARE(label->text(), text);
  compare_point(box_in(label, group).topLeft(), QPointF(10, 10 * k));
  QCOMPARE(QFontInfo(label->font()).pixelSize(), 10);
  // The window opens wide enough to show every row whole.
  QRect shown = sw->legend_canvas->mapFromScene(label->sceneBoundingRect()).boundingRect();
  QVERIFY(sw->legend_canvas->viewport()->rect().contains(shown));
  QRect swatch_shown = sw->legend_canvas->mapFromScene(swatch->sceneBoundingRect()).boundingRect();
  QVERIFY(sw->legend_canvas->viewport()->rect().contains(swatch_shown));
}

void stack_window_test::port_picture_pixels_data() {
  QTest::addColumn<int>("first_row");
  QTest::addColumn<int>("last_row");
  QTest::addColumn<int>("black_left");  // columns 0 to black_left - 1 and 15 - black_left to 14
  QTest::newRow("rows 0 and 1") << 0 << 1 << 15;
  QTest::newRow("rows 2 to 8") << 2 << 8 << 2;
  QTest::newRow("rows 9 to 11") << 9 << 11 << 4;
  QTest::newRow("rows 12 and 13") << 12 << 13 << 6;
  QTest::newRow("row 14") << 14 << 14 << 15;
}

void stack_window_test::port_picture_pixels() {
  QFETCH(int, first_row);
  QFETCH(int, last_row);
  QFETCH(int, black_left);
  stack_window *sw = open_stack_window();
  const QImage &image = *sw->port_image;
  QCOMPARE(image.size(), QSize(15, 15));
  for (int y = first_row; y <= last_row; y++)
    for (int x = 0; x < 15; x++) {
      bool black = x < black_left || x >= 15 - black_left;
      QRgb pixel = image.pixel(x, y);
      QVERIFY2(black ? pixel == qRgba(0, 0, 0, 255) : qAlpha(pixel) == 0,
               qPrintable(QString("pixel (%1, %2) is %3").arg(x).arg(y).arg(pixel, 8, 16)));
    }
}

void stack_window_test::led_refuses_port_numbers_out_of_range_data() {
  QTest::addColumn<int>("index");
  QTest::addColumn<bool>("coloured");
  // The kernel numbers ports from 1 to BR_MAX_PORTS - 1 (1023).
  QTest::newRow("0") << 0 << false;
  QTest::newRow("1") << 1 << true;
  QTest::newRow("256") << 256 << true;
  QTest::newRow("257") << 257 << true;
  QTest::newRow("1023") << 1023 << true;
  QTest::newRow("1024") << 1024 << false;
}

// The kernel has no port of most of these numbers: the read fails, and the colour follows
// the state last read, which the test sets.
void stack_window_test::led_refuses_port_numbers_out_of_range() {
  QFETCH(int, index);
  QFETCH(bool, coloured);
  QVERIFY(add_bridge(sandbox::unique_name("br"), 1));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  stack_window_port *swp = sw->bridges[0]->ports[0];
  port *p = swp->port;
  int real_index = p->index;
  canvas_item_set_fill_color(swp->led, "#ffffff");
  p->index = index;
  p->info.state = 4;
  if (!coloured)
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("assertion `p->index > 0 && p->index < 1024' failed"));
  pontil_stack_port_set_led(swp);
  p->index = real_index;
  QCOMPARE(fill_color(swp->led),
           coloured ? (index == 1 ? state_colors.at(0) : state_colors.at(4)) : QString("#ffffff"));
}

// Two bridges joined by two links make a loop; the spanning tree blocks one port of it.
void stack_window_test::leds_follow_a_real_spanning_tree() {
  std::string a = sandbox::unique_name("sa"), b = sandbox::unique_name("sb");
  std::vector<std::string> ports;
  for (const std::string &br : {a, b})
    SH("ip link add " + br + " type bridge forward_delay 200 stp_state 1");
  for (int i = 0; i < 2; i++) {
    std::string left = sandbox::unique_name("va"), right = sandbox::unique_name("vb");
    QVERIFY(sandbox::add_veth({left, right, a, b}));
    ports.insert(ports.end(), {left, right});
  }
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QCOMPARE(sw->n_bridges, 2);
  stack_window_bridge *const *drawing = sw->bridges;
  for (const std::string &dev : ports) SH("ip link set " + dev + " up");
  for (const std::string &br : {a, b}) SH("ip link set " + br + " up");

  struct watched {
    stack_window_port *swp;
    int kernel_state = -1;
    qint64 changed_at = -1;  // when the kernel's state last changed and the LED had not followed
    int ticks_behind = 0;
    QSet<QString> colors_seen;
  };
  std::map<std::string, watched> watch;
  for (const std::string &dev : ports) {
    watch[dev].swp = drawn_port(sw, QString::fromStdString(dev));
    QVERIFY(watch[dev].swp);
  }
  // Right after each of the window's ticks every LED shows what the kernel holds. The kernel
  // may change between the tick's read and ours; then the next tick must catch up.
  QString missed;
  QObject::connect(sw->timeout, &QTimer::timeout, sw->timeout, [&] {
    for (auto &[dev, w] : watch) {
      QString led = fill_color(w.swp->led);
      w.colors_seen << led;
      bool follows = led == state_colors.at(kernel_port_state(dev));
      w.ticks_behind = follows ? 0 : w.ticks_behind + 1;
      if (w.ticks_behind > 1) missed = QString("LED of %1 is %2").arg(dev.c_str(), led);
    }
  });
  QElapsedTimer clock;
  clock.start();
  qint64 worst = 0, settled_since = -1;
  while (clock.elapsed() < 30000 && (settled_since < 0 || clock.elapsed() - settled_since < 2500)) {
    QTest::qWait(40);
    QVERIFY2(missed.isEmpty(), qPrintable(missed));
    bool settled = true;
    for (auto &[dev, w] : watch) {
      int state = kernel_port_state(dev);
      if (state != w.kernel_state) {
        w.kernel_state = state;
        w.changed_at = clock.elapsed();
      }
      if (w.changed_at >= 0 && fill_color(w.swp->led) == state_colors.at(state)) {
        worst = std::max(worst, clock.elapsed() - w.changed_at);
        w.changed_at = -1;
      }
      settled = settled && (state == 3 || state == 4) && w.changed_at < 0;
    }
    if (!settled)
      settled_since = -1;
    else if (settled_since < 0)
      settled_since = clock.elapsed();
  }
  QVERIFY2(settled_since >= 0, "the spanning tree did not settle");
  qInfo("slowest LED change seen: %lld ms after the kernel's", worst);
  QCOMPARE(sw->bridges, drawing);  // no redraw happened

  int blocking = 0;
  for (auto &[dev, w] : watch) {
    QString led = fill_color(w.swp->led);
    if (w.kernel_state == 4) {
      blocking++;
      QCOMPARE(led, QString("#2f4f2f"));
    } else {
      QCOMPARE(led, QString("#00ff00"));
      QVERIFY2(w.colors_seen.contains(state_colors.at(1)), dev.c_str());
      QVERIFY2(w.colors_seen.contains(state_colors.at(2)), dev.c_str());
    }
  }
  QCOMPARE(blocking, 1);
}

void stack_window_test::clicks_data() {
  QTest::addColumn<QString>("target");
  QTest::addColumn<int>("button");
  QTest::addColumn<QString>("title");  // of the window that opens; empty: none opens
  const QString bridge_title = "Bridge [%1] - Configuration";
  const QString port_title = "Bridge [%1] - Port [%2] - Configuration";
  struct row {
    const char *target;
    QString title;
  };
  const row rows[] = {
      {"bridge name", bridge_title},
      {"port picture", port_title},
      {"port name", port_title},
      {"rectangle", ""},
      {"led", ""},
      {"legend swatch", ""},
      {"legend text", ""},
  };
  for (const row &r : rows)
    for (int button : {1, 2, 3})
      QTest::addRow("%s, button %d", r.target, button)
          << r.target << button << (button == 1 ? r.title : QString());
}

void stack_window_test::clicks() {
  QFETCH(QString, target);
  QFETCH(int, button);
  QFETCH(QString, title);
  std::string name = sandbox::unique_name("br");
  QVERIFY(add_bridge(name, 1));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QVERIFY(QTest::qWaitForWindowExposed(sw->window));
  stack_window_bridge *swb = sw->bridges[0];
  stack_window_port *swp = swb->ports[0];
  QGraphicsItem *legend = canvas_root(sw->legend_canvas)->childItems()[0];
  const std::map<QString, std::pair<QGraphicsView *, QGraphicsItem *>> targets = {
      {"bridge name", {swb->canvas, swb->label}},
      {"port picture", {swb->canvas, swp->image}},
      {"port name", {swb->canvas, swp->label}},
      {"led", {swb->canvas, swp->led}},
      {"legend swatch", {sw->legend_canvas, legend->childItems()[6]}},
      {"legend text", {sw->legend_canvas, legend->childItems()[7]}},
  };
  // The click may redraw the window (a dialog refreshes every view): keep what is needed.
  QString expected_title = title.arg(name.c_str()).arg(swp->name);
  Qt::MouseButton qt_button = qt_buttons[button];
  QSet<QWidget *> before = visible_windows();
  if (target == "rectangle") {
    QPoint empty_part = swb->canvas->mapFromScene(swb->group->mapToScene(QPointF(60, 30)));
    QTest::mouseClick(swb->canvas->viewport(), qt_button, {}, empty_part);
  } else {
    auto [canvas, item] = targets.at(target);
    click_item(canvas, item, qt_button);
  }
  QSet<QWidget *> opened = visible_windows() - before;
  if (title.isEmpty()) {
    QVERIFY2(opened.isEmpty(),
             opened.isEmpty() ? "" : qPrintable((*opened.begin())->windowTitle()));
    return;
  }
  QCOMPARE(opened.size(), 1);
  QCOMPARE((*opened.begin())->windowTitle(), expected_title);
}

// The port's interface is gone before the drawing: its number stands in for its name, and a
// click on it still reaches the port dialog, which reports that there is no such port.
void stack_window_test::vanished_interface_is_drawn_by_its_index() {
  std::string name = sandbox::unique_name("br");
  QVERIFY(add_bridge(name, 1));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QVERIFY(QTest::qWaitForWindowExposed(sw->window));
  QString ifindex = QString::number(bridge_list->first_port->ifindex);
  SH(std::string("ip link del ") + sw->bridges[0]->ports[0]->name);
  pontil_stack_window_refresh(sw);  // from the records read before the interface went
  stack_window_port *swp = sw->bridges[0]->ports[0];
  QCOMPARE(QString(swp->name), ifindex);
  QCOMPARE(dynamic_cast<QGraphicsSimpleTextItem *>(swp->label)->text(), ifindex);

  QSet<QWidget *> before = visible_windows();
  click_item(sw->bridges[0]->canvas, swp->label, Qt::LeftButton);
  QSet<QWidget *> opened = visible_windows() - before;
  QCOMPARE(opened.size(), 1);
  auto *report = qobject_cast<QMessageBox *>(*opened.begin());
  QVERIFY(report);
  QCOMPARE(report->text(), QString("Can't find port '%1'.").arg(ifindex));
}

void stack_window_test::failed_checks_log_their_expression() {
  const char *const expressions[] = {"parent != NULL", "sw != NULL",     "swb != NULL",
                                     "swp != NULL",    "canvas != NULL", "br != NULL",
                                     "format != NULL", "scd != NULL",    "scale > 0"};
  for (const char *expression : expressions)
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QString("assertion `%1' failed").arg(expression)));
  pontil_stack_build_window(nullptr);
  pontil_stack_window_refresh(nullptr);
  pontil_stack_window_bridge_destroy(nullptr);
  pontil_stack_port_set_led(nullptr);
  pontil_stack_build_legend(nullptr);
  QCOMPARE(pontil_stack_bridge_count_ports(nullptr), 0);
  stack_window *sw = open_stack_window();
  QVERIFY(pontil_stack_create_canvas_data(sw, nullptr) == nullptr);
  canvas_event press{canvas_event_type::button_press, 1, 0, 0};
  QCOMPARE(pontil_stack_handle_canvas_event(nullptr, &press, nullptr), 0);
  pontil_stack_window_set_zoom(sw, 0);
  QCOMPARE(sw->zoom, 1.0);
  QCOMPARE(pontil_stack_window_count(), 1);
}

// Tag records and drawing records go with every redraw: memory stays where it was.
void stack_window_test::redraws_hold_no_memory() {
  QVERIFY(add_bridge(sandbox::unique_name("br"), 4));
  QVERIFY(add_bridge(sandbox::unique_name("br"), 1));
  pontil_stack_window_update_all();
  open_stack_window();
  open_stack_window();
  auto redraw = [] {
    pontil_stack_window_update_all();
    run_deferred_deletes();
  };
  // Qt's own tables keep growing a little for the first thousands of redraws.
  for (int i = 0; i < 2000; i++) redraw();
  size_t warm = allocated_bytes();
  for (int i = 0; i < 2000; i++) redraw();
  size_t after = allocated_bytes();
  qInfo("allocated: %zu bytes after 2000 redraws, %zu after 2000 more", warm, after);
  // Qt's share is some 15 bytes a redraw and falling; one tag record kept per redraw (two
  // heap blocks, 64 bytes or more) would add 128 kB.
  QVERIFY(after < warm + 64 * 1024);
}

void stack_window_test::redraw_follows_the_kernel_data() {
  QTest::addColumn<QString>("command");
  QTest::addColumn<QStringList>("kept");  // bridges whose drawing is updated in place
  QTest::addColumn<bool>("same_items");   // nothing drawn anew or erased
  // clang-format off
  QTest::newRow("nothing changed") << "" << QStringList{"sa", "sb"} << true;
  QTest::newRow("port renamed") << "ip link set sa0 name sa0renamed" << QStringList{"sa", "sb"}
                                << true;
  QTest::newRow("bridge added") << "ip link add sc type bridge" << QStringList{"sa", "sb"}
                                << false;
  QTest::newRow("bridge removed") << "ip link del sb" << QStringList{"sa"} << false;
  QTest::newRow("bridge renamed") << "ip link set sa name sz" << QStringList{"sb"} << false;
  QTest::newRow("port added") << "ip link add sb1 type veth peer name sb1e && "
                                 "ip link set sb1 master sb"
                              << QStringList{"sa"} << false;
  QTest::newRow("port removed") << "ip link set sa1 nomaster" << QStringList{"sb"} << false;
  // clang-format on
}

// Bridge sa with ports sa0 and sa1, bridge sb with port sb0: after a change made elsewhere,
// a redraw updates in place what it can and draws the rest anew.
void stack_window_test::redraw_follows_the_kernel() {
  QFETCH(QString, command);
  QFETCH(QStringList, kept);
  QFETCH(bool, same_items);
  SH("ip link add sa type bridge && ip link add sb type bridge");
  for (const char *p : {"sa0", "sa1", "sb0"}) {
    std::string port = p;
    QVERIFY(sandbox::add_veth({port, port + "e", port.substr(0, 2)}));
  }
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  expect_drawing_follows_model(sw);
  std::map<QString, kept_drawing> before;
  for (const QString &name : kept) before[name] = keep(drawing_of(sw, qPrintable(name)));
  const QSet<QGraphicsItem *> items = scene_items(sw);

  if (!command.isEmpty()) SH(command.toStdString());
  pontil_stack_window_update_all();
  run_deferred_deletes();
  expect_drawing_follows_model(sw);
  QCOMPARE(scene_items(sw) == items, same_items);
  for (const auto &[name, was] : before) {
    stack_window_bridge *swb = drawing_of(sw, qPrintable(name));
    QVERIFY2(swb, qPrintable(name));
    QCOMPARE(swb, was.swb);
    QCOMPARE(swb->canvas, was.canvas);
    QCOMPARE(swb->label, was.label);
    QCOMPARE(canvas_item_event_data(swb->label), was.tag_record);
    QVERIFY(swb->canvas->isVisibleTo(sw->window));
  }
  for (int i = 0; i < sw->n_bridges; i++)
    if (!kept.contains(sw->bridges[i]->br->ifname))
      QVERIFY2(!before.count(sw->bridges[i]->br->ifname), sw->bridges[i]->br->ifname);
  QCOMPARE(sw->n_bridges - int(before.size()),
           pontil_stack_count_bridges() - int(kept.size()));  // the others drawn anew
  QVERIFY(sw->timeout->isActive());
}

// The name under a port is cut by its neighbour at the drawing's pitch; its picture and
// name show the whole name and the state, as plain text, and follow the state's changes.
void stack_window_test::tooltip_shows_the_whole_name_and_state() {
  SH("ip link add sa type bridge");
  QVERIFY(sandbox::add_veth({"portnamelength1", "pe0", "sa"}));
  QVERIFY(sandbox::add_veth({"a<b>c&amp;", "pe1", "sa"}));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  stack_window_bridge *swb = sw->bridges[0];
  QCOMPARE(swb->n_ports, 2);
  const QString shown[] = {"portnamelength1", "a<b>c&amp;"};
  for (int i = 0; i < 2; i++)
    for (QGraphicsItem *item : {swb->ports[i]->image, swb->ports[i]->label})
      QCOMPARE(tooltip_text(item), shown[i] + ": disabled");

  // Up without STP, a port forwards at once; the next tick shows it.
  SH("ip link set pe0 up && ip link set portnamelength1 up && ip link set sa up");
  QTRY_COMPARE_WITH_TIMEOUT(tooltip_text(swb->ports[0]->image),
                            QString("portnamelength1: forwarding"), 3000);
  QCOMPARE(tooltip_text(swb->ports[0]->label), QString("portnamelength1: forwarding"));
  QCOMPARE(fill_color(swb->ports[0]->led), state_colors.at(3));
  QCOMPARE(tooltip_text(swb->ports[1]->image), shown[1] + ": disabled");
}

// Names of 15 characters, the kernel's longest, each far wider than its port: cut with an
// ellipsis, no two labels overlap, and the tooltips keep the whole names.
void stack_window_test::port_names_never_overlap() {
  SH("ip link add sa type bridge");
  QStringList names;
  for (int i = 0; i < 5; i++) {
    names.append(QString("WWWWWWWWWWWWWW%1").arg(i));
    QVERIFY(sandbox::add_veth({names.back().toStdString(), "pe" + std::to_string(i), "sa"}));
  }
  QVERIFY(sandbox::add_veth({"s", "pe9", "sa"}));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  stack_window_bridge *swb = sw->bridges[0];
  QCOMPARE(swb->n_ports, 6);
  for (int i = 0; i < swb->n_ports; i++) {
    stack_window_port *swp = swb->ports[i];
    const QString label = text_of(swp->label);
    QVERIFY2(shows_name(label, swp->name), qPrintable(label));
    if (i < 5) QVERIFY2(label.contains(u'\u2026'), qPrintable(label));
    QVERIFY(tooltip_text(swp->label).startsWith(QString(swp->name) + ": "));
    for (int j = 0; j < i; j++) {
      const QRectF mine = box_in(swp->label, swb->group);
      const QRectF other = box_in(swb->ports[j]->label, swb->group);
      QVERIFY2(!mine.intersects(other), qPrintable(QString("ports %1 and %2").arg(i).arg(j)));
    }
  }
  QCOMPARE(text_of(swb->ports[5]->label), QString("s"));
}

// Drawings that come and go, and port names that change, release what they held: memory
// stays where it was over many redraws.
void stack_window_test::changing_redraws_hold_no_memory() {
  SH("ip link add sa type bridge && ip link add sb type bridge");
  for (const char *p : {"sa0", "sa1", "sa2", "sb0"}) {
    std::string port = p;
    QVERIFY(sandbox::add_veth({port, port + "e", port.substr(0, 2)}));
  }
  pontil_stack_window_update_all();
  stack_window *windows[] = {open_stack_window(), open_stack_window()};
  // Without the kernel: every other redraw leaves the newest bridge out, so its drawing goes
  // and comes back, and gives the other bridge's port another interface, so it is renamed.
  bridge *newest = bridge_list;
  port *renamed = newest->next->first_port;
  const int ifindexes[] = {renamed->ifindex, int(if_nametoindex("sb0e"))};
  QVERIFY(std::string(newest->ifname) == "sb" && ifindexes[1] > 0);
  auto redraw = [&](int i) {
    bridge_list = i % 2 ? newest->next : newest;
    renamed->ifindex = ifindexes[i % 2];
    for (stack_window *sw : windows) pontil_stack_window_refresh(sw);
    run_deferred_deletes();
  };
  for (int i = 0; i < 1000; i++) redraw(i);
  size_t warm = allocated_bytes();
  for (int i = 0; i < 1000; i++) redraw(i);
  size_t after = allocated_bytes();
  redraw(0);  // the model as read again
  qInfo("allocated: %zu bytes after 1000 changing redraws, %zu after 1000 more", warm, after);
  QCOMPARE(QString(drawing_of(windows[0], "sa")->ports[0]->name), QString("sa0"));
  expect_drawing_follows_model(windows[1]);
  // A bridge drawing of three ports, or the two tag records of a renamed port, kept per
  // redraw would add well over 100 kB.
  QVERIFY(after < warm + 64 * 1024);
}

void stack_window_test::zoomed_drawing_data() {
  QTest::addColumn<double>("zoom");
  QTest::newRow("50 %") << 0.5;
  QTest::newRow("100 %") << 1.0;
  QTest::newRow("150 %") << 1.5;
  QTest::newRow("200 %") << 2.0;
}

// Bridges with names of 15 characters, the kernel's longest, and one of two: at every scale the
// drawing scales whole on one scene, each LED above its port's picture; the tooltips hold the
// whole names; from 150 % every name is written whole, none overlapping another, every
// bridge's inside the scene; a click on a port still opens its dialog.
void stack_window_test::zoomed_drawing() {
  QFETCH(double, zoom);
  const bool whole = zoom >= 1.5;
  const QStringList bridges = {"bridgenamelong0", "sb"};
  SH("ip link add bridgenamelong0 type bridge && ip link add sb type bridge");
  for (int i = 0; i < 4; i++)
    QVERIFY(sandbox::add_veth(
        {"WWWWWWWWWWWWWW" + std::to_string(i), "pe" + std::to_string(i), "bridgenamelong0"}));
  QVERIFY(sandbox::add_veth({"s", "pe9", "bridgenamelong0"}));
  QVERIFY(sandbox::add_veth({"sb0", "pe8", "sb"}));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QVERIFY(QTest::qWaitForWindowExposed(sw->window));
  const QSize first_size = sw->window->size();
  pontil_stack_window_set_zoom(sw, zoom);
  QCOMPARE(sw->zoom, zoom);
  // The window grows with a larger drawing, within the screen, to show the legend whole; a
  // smaller one leaves it as it was.
  QCoreApplication::processEvents();
  if (zoom <= 1) QCOMPARE(sw->window->size(), first_size);
  QVERIFY(sw->window->size().boundedTo(sw->window->screen()->availableGeometry().size()) ==
          sw->window->size());
  QGraphicsItem *legend_line = canvas_root(sw->legend_canvas)->childItems()[0]->childItems()[1];
  QVERIFY(sw->legend_canvas->viewport()->rect().contains(shown_at(sw->legend_canvas, legend_line)));
  QCOMPARE(canvas_get_pixels_per_unit(sw->bridge_canvas), zoom);
  QCOMPARE(canvas_get_pixels_per_unit(sw->legend_canvas), zoom);
  expect_drawing_follows_model(sw);
  QGraphicsView *canvas = sw->bridge_canvas;
  QList<QRectF> labels;
  for (int i = 0; i < sw->n_bridges; i++) {
    stack_window_bridge *swb = sw->bridges[i];
    const QString name = swb->br->ifname;
    QVERIFY(bridges.contains(name));
    QCOMPARE(tooltip_text(swb->label), name);
    QCOMPARE(tooltip_text(swb->rect), name);
    QCOMPARE(text_of(swb->label), name);
    if (whole) QVERIFY2(swb->label->sceneBoundingRect().left() >= 0, qPrintable(name));
    const QRect body = shown_at(canvas, swb->rect);
    for (int j = 0; j < swb->n_ports; j++) {
      stack_window_port *swp = swb->ports[j];
      QCOMPARE(swp->led->scene(), canvas->scene());
      const QRect led = shown_at(canvas, swp->led), picture = shown_at(canvas, swp->image);
      QVERIFY(qAbs(led.width() - 3 * zoom) <= 1.5 && qAbs(picture.width() - 15 * zoom) <= 1.5);
      QVERIFY2(led.bottom() <= picture.top() && led.left() >= picture.left() &&
                   led.right() <= picture.right() && body.contains(led) && body.contains(picture),
               qPrintable(QString("port %1").arg(swp->name)));
      const QString label = text_of(swp->label);
      if (whole)
        QCOMPARE(label, QString(swp->name));
      else
        QVERIFY2(shows_name(label, swp->name) && (swp->name[1] != 'W' || label.contains(u'\u2026')),
                 qPrintable(label));
      const QRectF box = swp->label->sceneBoundingRect();
      if (whole) QVERIFY(swb->rect->sceneBoundingRect().contains(box));
      for (const QRectF &other : labels) QVERIFY2(!box.intersects(other), qPrintable(label));
      labels << box;
    }
  }
  stack_window_bridge *swb = drawing_of(sw, "bridgenamelong0");
  stack_window_port *swp = swb->ports[3];
  const QString expected =
      QString("Bridge [bridgenamelong0] - Port [%1] - Configuration").arg(swp->name);
  canvas->ensureVisible(swp->image);
  QSet<QWidget *> before = visible_windows();
  click_item(canvas, swp->image, Qt::LeftButton);
  QSet<QWidget *> opened = visible_windows() - before;
  QCOMPARE(opened.size(), 1);
  QCOMPARE((*opened.begin())->windowTitle(), expected);
}

// The keys anywhere in the window and Ctrl with the wheel over the drawing step through the
// scales and stop at their ends; Ctrl+0 goes back to 100 %; the wheel alone zooms nothing.
void stack_window_test::zoom_keys_and_wheel() {
  QVERIFY(add_bridge(sandbox::unique_name("br"), 2));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QVERIFY(QTest::qWaitForWindowActive(sw->window));
  QWidget *wheel = sw->bridge_canvas->viewport();
  struct step {
    std::function<void()> act;
    double zoom;
  };
  auto key = [sw](Qt::Key k) {
    return [sw, k] { QTest::keyClick(sw->refresh_button, k, Qt::ControlModifier); };
  };
  auto turn = [wheel](int angle, Qt::KeyboardModifiers modifiers) {
    return [wheel, angle, modifiers] { send_wheel(wheel, angle, modifiers); };
  };
  const step steps[] = {
      {key(Qt::Key_Plus), 1.1},
      {key(Qt::Key_Equal), 1.25},
      {key(Qt::Key_Plus), 1.5},
      {key(Qt::Key_Minus), 1.25},
      {key(Qt::Key_0), 1.0},
      {key(Qt::Key_Minus), 0.9},
      {key(Qt::Key_Minus), 0.75},
      {key(Qt::Key_Minus), 0.67},
      {key(Qt::Key_Minus), 0.5},
      {key(Qt::Key_Minus), 0.5},
      {key(Qt::Key_0), 1.0},
      {turn(120, Qt::ControlModifier), 1.1},
      {turn(-240, Qt::ControlModifier), 0.9},
      {turn(-120, Qt::NoModifier), 0.9},
      {turn(60, Qt::ControlModifier), 0.9},
      {turn(60, Qt::ControlModifier), 1.0},
  };
  for (const step &s : steps) {
    s.act();
    QCOMPARE(sw->zoom, s.zoom);
    QCOMPARE(canvas_get_pixels_per_unit(sw->bridge_canvas), s.zoom);
  }
  for (int k = 0; k < 20; k++) key(Qt::Key_Plus)();
  QCOMPARE(sw->zoom, 4.0);
}

void stack_window_test::window_opens_large_enough_data() {
  QTest::addColumn<int>("n_bridges");
  QTest::addColumn<int>("n_ports");
  QTest::addColumn<bool>("fits");  // on the offscreen screen of 800 x 600
  QTest::newRow("3 bridges of 2 ports") << 3 << 2 << true;
  QTest::newRow("20 bridges") << 20 << 1 << false;
  QTest::newRow("a bridge of 50 ports") << 1 << 50 << false;
}

// Every bridge shows without scrolling, unless the screen is too small: then the window takes
// the screen's room and scrolls the rest.
void stack_window_test::window_opens_large_enough() {
  QFETCH(int, n_bridges);
  QFETCH(int, n_ports);
  QFETCH(bool, fits);
  for (int i = 0; i < n_bridges; i++) QVERIFY(add_bridge(sandbox::unique_name("br"), n_ports));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QVERIFY(QTest::qWaitForWindowExposed(sw->window));
  const QSize room = sw->window->screen()->availableGeometry().size();
  QVERIFY(sw->window->width() <= room.width() && sw->window->height() <= room.height());
  const QScrollBar *bars[] = {sw->bridge_canvas->horizontalScrollBar(),
                              sw->bridge_canvas->verticalScrollBar()};
  const bool scrolls = bars[0]->maximum() > 0 || bars[1]->maximum() > 0;
  QCOMPARE(scrolls, !fits);
  if (fits) {
    QVERIFY(sw->bridge_canvas->viewport()->rect().contains(
        shown_at(sw->bridge_canvas, sw->bridges[n_bridges - 1]->rect)));
  } else {
    const bool tall = bars[1]->maximum() > 0;
    QCOMPARE(tall ? sw->window->height() : sw->window->width(),
             tall ? room.height() : room.width());
  }
}

// A port that starts forwarding: its LED alone is painted again, nothing is laid out anew.
void stack_window_test::port_state_change_repaints_its_led_alone() {
  SH("ip link add sa type bridge");
  for (const char *p : {"sa0", "sa1"}) QVERIFY(sandbox::add_veth({p, std::string(p) + "e", "sa"}));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QVERIFY(QTest::qWaitForWindowExposed(sw->window));
  stack_window_port *swp = drawn_port(sw, "sa0");
  QVERIFY(swp);
  const QSet<QGraphicsItem *> items = scene_items(sw);
  const QPointF placed = swp->group->scenePos();
  QList<QRectF> painted;
  QObject::connect(sw->bridge_canvas->scene(), &QGraphicsScene::changed, sw->bridge_canvas,
                   [&painted](const QList<QRectF> &regions) { painted << regions; });
  QCoreApplication::processEvents();
  painted.clear();
  SH("ip link set sa0e up && ip link set sa0 up && ip link set sa up");
  QTRY_COMPARE_WITH_TIMEOUT(fill_color(swp->led), state_colors.at(3), 3000);
  QTest::qWait(50);
  QVERIFY(!painted.isEmpty());
  const QRectF led = swp->led->sceneBoundingRect().adjusted(-1, -1, 1, 1);
  for (const QRectF &region : painted)
    QVERIFY2(led.contains(region), qPrintable(QString("(%1,%2) %3 x %4")
                                                  .arg(region.x())
                                                  .arg(region.y())
                                                  .arg(region.width())
                                                  .arg(region.height())));
  QCOMPARE(scene_items(sw), items);
  QCOMPARE(swp->group->scenePos(), placed);
}

// A click whose handler reads the model again, as a dialog opened from the drawing does: with
// a port come since the last redraw, the drawing clicked is erased while its click is handled.
// It vanishes at once, its items go with the main loop, and the new drawing shows both ports.
void stack_window_test::drawing_erased_by_its_own_click() {
  SH("ip link add sa type bridge");
  QVERIFY(sandbox::add_veth({"sa0", "sa0e", "sa"}));
  pontil_stack_window_update_all();
  stack_window *sw = open_stack_window();
  QVERIFY(QTest::qWaitForWindowExposed(sw->window));
  QGraphicsItem *label = sw->bridges[0]->label;
  static int presses;
  presses = 0;
  canvas_item_connect_event(
      label,
      [](QGraphicsItem *, canvas_event *event, void *) {
        if (event->type != canvas_event_type::button_press) return 0;
        presses++;
        pontil_stack_window_update_all();
        return 1;
      },
      nullptr, nullptr);
  QVERIFY(sandbox::add_veth({"sa1", "sa1e", "sa"}));
  click_item(sw->bridge_canvas, label, Qt::LeftButton);
  QCOMPARE(presses, 1);
  QCOMPARE(sw->n_bridges, 1);
  QCOMPARE(sw->bridges[0]->n_ports, 2);
  QVERIFY(sw->bridges[0]->label != label);
  QVERIFY(scene_items(sw).contains(label));
  QVERIFY(!label->isVisible());
  run_deferred_deletes();
  QVERIFY(!scene_items(sw).contains(label));
  expect_drawing_follows_model(sw);
}

int main(int argc, char **argv) { return sandbox::qt_test_main<stack_window_test>(argc, argv); }

#include "stack_test.moc"
