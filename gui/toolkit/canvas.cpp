// Canvas on Qt's graphics scene and view: item types, anchors, X font names and events.
#include "canvas.h"

#include <QBrush>
#include <QFont>
#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QGraphicsView>
#include <QHash>
#include <QImage>
#include <QPen>
#include <QPixmap>
#include <QPixmapCache>
#include <QScrollBar>
#include <QShortcut>
#include <QStringList>
#include <QTextDocument>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct event_connection {
  canvas_event_handler handler = nullptr;
  void *data = nullptr;
  canvas_destroy_notify destroy_data = nullptr;

  void release() {
    if (destroy_data) destroy_data(data);
    *this = {};
  }
};

// What every item of ours adds to its Qt item: the one event connection it owns, and the
// plain text of its tooltip.
class event_target {
 public:
  virtual ~event_target() { connection.release(); }
  event_connection connection;
  std::string tooltip;

  bool deliver(QGraphicsItem *item, canvas_event_type type, int button, QPointF at) {
    if (!connection.handler) return false;
    canvas_event event{type, button, at.x(), at.y()};
    return connection.handler(item, &event, connection.data) != 0;
  }
};

// The desktop toolkit's numbers for Qt's buttons; others are 0.
struct button_number_entry {
  Qt::MouseButton button;
  int number;
};
const button_number_entry button_numbers[] = {
    {Qt::LeftButton, 1},
    {Qt::MiddleButton, 2},
    {Qt::RightButton, 3},
};

int button_number(Qt::MouseButton button) {
  for (const button_number_entry &entry : button_numbers)
    if (entry.button == button) return entry.number;
  return 0;
}

template <class Base>
class canvas_item_of : public Base, public event_target {
 public:
  using Base::Base;

 protected:
  void mousePressEvent(QGraphicsSceneMouseEvent *e) override {
    e->setAccepted(deliver_mouse(e, canvas_event_type::button_press));
  }
  void mouseDoubleClickEvent(QGraphicsSceneMouseEvent *e) override {
    bool pressed = deliver_mouse(e, canvas_event_type::button_press);
    bool doubled = deliver_mouse(e, canvas_event_type::two_button_press);
    e->setAccepted(pressed || doubled);
  }
  void mouseReleaseEvent(QGraphicsSceneMouseEvent *e) override {
    e->setAccepted(deliver_mouse(e, canvas_event_type::button_release));
  }
  void hoverEnterEvent(QGraphicsSceneHoverEvent *e) override {
    deliver(this, canvas_event_type::enter_notify, 0, e->scenePos());
  }
  void hoverLeaveEvent(QGraphicsSceneHoverEvent *e) override {
    deliver(this, canvas_event_type::leave_notify, 0, e->scenePos());
  }

 private:
  bool deliver_mouse(QGraphicsSceneMouseEvent *e, canvas_event_type type) {
    return deliver(this, type, button_number(e->button()), e->scenePos());
  }
};

// A group draws nothing itself; it only places its children.
class group_base : public QGraphicsItem {
 public:
  group_base() { setFlag(ItemHasNoContents); }
  QRectF boundingRect() const override { return {}; }
  void paint(QPainter *, const QStyleOptionGraphicsItem *, QWidget *) override {}
};

using group_item = canvas_item_of<group_base>;
using rect_item = canvas_item_of<QGraphicsRectItem>;
using image_item = canvas_item_of<QGraphicsPixmapItem>;

// A text keeps its point and anchor, so that a new text is placed as the first was, and its
// whole text, which its widest width may cut.
class text_item : public canvas_item_of<QGraphicsSimpleTextItem> {
 public:
  canvas_anchor anchor = canvas_anchor::center;
  QPointF point;
  double max_width = 0;
  QString whole;
  double whole_width = 0;
};

// The keys of a zoom, anywhere in the canvas's window.
struct zoom_key {
  QKeyCombination keys;
  canvas_zoom zoom;
};
const zoom_key zoom_keys[] = {
    {Qt::CTRL | Qt::Key_Plus, canvas_zoom::in},
    {Qt::CTRL | Qt::Key_Equal, canvas_zoom::in},  // the plus key's own, unshifted
    {Qt::CTRL | Qt::Key_Minus, canvas_zoom::out},
    {Qt::CTRL | Qt::Key_0, canvas_zoom::reset},
};

// A wheel's notch, in eighths of a degree.
constexpr int wheel_notch = 120;

class canvas_view : public QGraphicsView {
 public:
  explicit canvas_view(bool scrolls) : QGraphicsView(new QGraphicsScene), scrolled(scrolls) {
    scene()->setParent(this);
    setFrameShape(QFrame::NoFrame);
    viewport()->setBackgroundRole(QPalette::Window);
    if (scrolled) {
      setAlignment(Qt::AlignLeft | Qt::AlignTop);
      setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    } else {
      setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      // Its height is the requested one: spare room in a box goes elsewhere, as on a desktop
      // toolkit where a child that does not expand keeps its requested size.
      setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    root = new group_item;
    scene()->addItem(root);
  }
  // The requested size is what the canvas asks for, no more and no less; a scrolled canvas
  // asks for its whole region at its scale.
  QSize sizeHint() const override {
    if (!scrolled) return minimumSize();
    const QSizeF region = sceneRect().size() * transform().m11();
    const int frame = 2 * frameWidth();
    return QSize(int(std::ceil(region.width())) + frame, int(std::ceil(region.height())) + frame);
  }
  QSize minimumSizeHint() const override {
    return scrolled ? QGraphicsView::minimumSizeHint() : minimumSize();
  }

  void connect_zoom(canvas_zoom_handler handler, void *handler_data) {
    zoom_handler = handler;
    zoom_data = handler_data;
    for (const zoom_key &key : zoom_keys) {
      auto *shortcut = new QShortcut(QKeySequence(key.keys), this);
      const canvas_zoom zoom = key.zoom;
      QObject::connect(shortcut, &QShortcut::activated, this,
                       [this, zoom] { zoom_handler(this, zoom, zoom_data); });
    }
  }

  // Items go once control is back in the main loop; those still waiting when the canvas goes
  // go with its scene. Each waits at the scene's top, so that a group that goes takes none of
  // them with it.
  void destroy_later(QGraphicsItem *item) {
    item->hide();
    item->setParentItem(nullptr);
    if (doomed.empty())
      QMetaObject::invokeMethod(
          this, [this] { destroy_doomed(); }, Qt::QueuedConnection);
    doomed.push_back(item);
  }

  QGraphicsItem *root;

 protected:
  void wheelEvent(QWheelEvent *e) override {
    if (!zoom_handler || !(e->modifiers() & Qt::ControlModifier)) {
      QGraphicsView::wheelEvent(e);
      return;
    }
    e->accept();
    wheel_angle += e->angleDelta().y();
    const int steps = wheel_angle / wheel_notch;
    wheel_angle -= steps * wheel_notch;
    const QPointF pointer = e->position();
    const QPointF held = mapToScene(pointer.toPoint());
    for (int i = 0; i < std::abs(steps); i++)
      zoom_handler(this, steps > 0 ? canvas_zoom::in : canvas_zoom::out, zoom_data);
    const QPointF drift = mapFromScene(held) - pointer;
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + int(std::lround(drift.x())));
    verticalScrollBar()->setValue(verticalScrollBar()->value() + int(std::lround(drift.y())));
  }

 private:
  void destroy_doomed() {
    for (QGraphicsItem *item : doomed) delete item;
    doomed.clear();
  }

  bool scrolled;
  canvas_zoom_handler zoom_handler = nullptr;
  void *zoom_data = nullptr;
  int wheel_angle = 0;
  std::vector<QGraphicsItem *> doomed;
};

canvas_view *view_of(QGraphicsView *canvas) { return dynamic_cast<canvas_view *>(canvas); }

// Fraction of an item's width and height that lies left of and above its anchor point.
struct anchor_offset {
  double x, y;
};
// By canvas_anchor, in the order of its declaration.
const anchor_offset anchor_offsets[] = {
    {0.0, 0.0},  // north_west
    {0.5, 0.5},  // center
    {1.0, 0.5},  // east
};

QPointF anchored_position(canvas_anchor anchor, double x, double y, QSizeF size) {
  const anchor_offset &offset = anchor_offsets[int(anchor)];
  return {x - offset.x * size.width(), y - offset.y * size.height()};
}

// "-foundry-family-weight-slant-width-style-pixels-points-...": family, weight, slant and
// pixel size are what a Qt font can honour.
QFont parse_xlfd(const QString &name) {
  QFont font;
  font.setStyleHint(QFont::SansSerif);
  QStringList fields = name.split(u'-');
  if (fields.size() < 8) return font;
  font.setFamily(fields[2]);
  font.setBold(fields[3] == u"bold");
  font.setItalic(fields[4] == u"i" || fields[4] == u"o");
  bool numeric = false;
  int pixels = fields[7].toInt(&numeric);
  if (numeric && pixels > 0) font.setPixelSize(pixels);
  return font;
}

// A drawing names the same two or three fonts thousands of times.
QFont font_from_xlfd(const char *name) {
  static auto *fonts = new QHash<QString, QFont>;
  QString key = QString::fromLatin1(name ? name : "");
  auto found = fonts->constFind(key);
  if (found != fonts->constEnd()) return *found;
  return *fonts->insert(key, parse_xlfd(key));
}

// Every port of a window shows the same picture at the same size: convert it once.
QPixmap scaled_pixmap(const QImage &image, QSize size) {
  QString key = QStringLiteral("pontil-canvas-%1-%2x%3")
                    .arg(image.cacheKey())
                    .arg(size.width())
                    .arg(size.height());
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  pixmap = QPixmap::fromImage(image.scaled(size));
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

QColor color_of(const char *name) { return name ? QColor(QString::fromLatin1(name)) : QColor(); }

template <class Item>
Item *add_item(QGraphicsItem *parent, Item *item) {
  item->setParentItem(parent);
  return item;
}

// A text wider than the item may be loses its middle to an ellipsis: names that differ only
// at their ends (eth0, eth1) still differ.
void place_text(text_item *text) {
  const QFontMetricsF metrics(text->font());
  text->whole_width = metrics.horizontalAdvance(text->whole);
  QString shown = text->whole;
  if (text->max_width > 0 && text->whole_width > text->max_width)
    shown = metrics.elidedText(shown, Qt::ElideMiddle, text->max_width);
  text->setText(shown);
  text->setPos(anchored_position(text->anchor, text->point.x(), text->point.y(),
                                 text->boundingRect().size()));
}

}  // namespace

QGraphicsView *canvas_new() { return new canvas_view(false); }

QGraphicsView *canvas_new_scrolled() { return new canvas_view(true); }

QGraphicsItem *canvas_root(QGraphicsView *canvas) {
  canvas_view *view = view_of(canvas);
  return view ? view->root : nullptr;
}

void canvas_set_pixels_per_unit(QGraphicsView *canvas, double pixels) {
  canvas->setTransform(QTransform::fromScale(pixels, pixels));
  canvas->updateGeometry();
}

double canvas_get_pixels_per_unit(QGraphicsView *canvas) { return canvas->transform().m11(); }

void canvas_connect_zoom(QGraphicsView *canvas, canvas_zoom_handler handler, void *data) {
  if (canvas_view *view = view_of(canvas)) view->connect_zoom(handler, data);
}

void canvas_set_scroll_region(QGraphicsView *canvas, double x1, double y1, double x2, double y2) {
  canvas->setSceneRect(QRectF(QPointF(x1, y1), QPointF(x2, y2)));
  canvas->updateGeometry();
}

canvas_bounds canvas_get_scroll_region(QGraphicsView *canvas) {
  const QRectF region = canvas->sceneRect();
  return {region.left(), region.top(), region.right(), region.bottom()};
}

void widget_set_usize(QWidget *widget, int width, int height) {
  widget->setMinimumSize(width, height);
  widget->updateGeometry();
}

QGraphicsItem *canvas_group_new(QGraphicsItem *parent, const canvas_group_props &props) {
  auto *group = add_item(parent, new group_item);
  group->setPos(props.x, props.y);
  return group;
}

QGraphicsItem *canvas_rect_new(QGraphicsItem *parent, const canvas_rect_props &props) {
  auto *rect = add_item(parent, new rect_item);
  rect->setRect(QRectF(QPointF(props.x1, props.y1), QPointF(props.x2, props.y2)).normalized());
  if (props.outline_color) {
    QPen pen(color_of(props.outline_color), props.width_units);
    pen.setJoinStyle(Qt::MiterJoin);
    rect->setPen(pen);
  } else {
    rect->setPen(Qt::NoPen);
  }
  rect->setBrush(props.fill_color ? QBrush(color_of(props.fill_color)) : QBrush());
  return rect;
}

QGraphicsItem *canvas_text_new(QGraphicsItem *parent, const canvas_text_props &props) {
  auto *text = add_item(parent, new text_item);
  text->setFont(font_from_xlfd(props.font));
  text->setBrush(color_of(props.fill_color));
  text->anchor = props.anchor;
  text->max_width = props.max_width;
  text->point = QPointF(props.x, props.y);
  text->whole = QString::fromUtf8(props.text ? props.text : "");
  place_text(text);
  return text;
}

void canvas_text_set_text(QGraphicsItem *item, const char *text) {
  auto *t = dynamic_cast<text_item *>(item);
  if (!t) return;
  t->whole = QString::fromUtf8(text ? text : "");
  place_text(t);
}

void canvas_text_set_max_width(QGraphicsItem *item, double max_width) {
  auto *t = dynamic_cast<text_item *>(item);
  if (!t || t->max_width == max_width) return;
  t->max_width = max_width;
  place_text(t);
}

double canvas_text_get_whole_width(QGraphicsItem *item) {
  auto *t = dynamic_cast<text_item *>(item);
  return t ? t->whole_width : 0;
}

void canvas_item_set_tooltip(QGraphicsItem *item, const char *text) {
  auto *target = dynamic_cast<event_target *>(item);
  if (!target || target->tooltip == text) return;
  target->tooltip = text;
  // Qt reads a tooltip that looks like markup as markup; a paragraph made from the plain
  // text shows it as it is.
  item->setToolTip(Qt::convertFromPlainText(QString::fromUtf8(text)));
}

QGraphicsItem *canvas_image_new(QGraphicsItem *parent, const canvas_image_props &props) {
  auto *image = add_item(parent, new image_item);
  QSize size(int(props.width), int(props.height));
  if (props.image && !props.image->isNull()) image->setPixmap(scaled_pixmap(*props.image, size));
  // The whole picture answers clicks, its transparent pixels too.
  image->setShapeMode(QGraphicsPixmapItem::BoundingRectShape);
  image->setPos(anchored_position(props.anchor, props.x, props.y, QSizeF(size)));
  return image;
}

void canvas_item_move(QGraphicsItem *item, double dx, double dy) { item->moveBy(dx, dy); }

void canvas_item_set_position(QGraphicsItem *item, double x, double y) { item->setPos(x, y); }

void canvas_item_show(QGraphicsItem *item, bool shown) { item->setVisible(shown); }

void canvas_item_destroy(QGraphicsItem *item) {
  QGraphicsScene *scene = item->scene();
  canvas_view *view =
      scene && !scene->views().isEmpty() ? view_of(scene->views().first()) : nullptr;
  if (view)
    view->destroy_later(item);
  else
    delete item;
}

void canvas_rect_set_bounds(QGraphicsItem *item, double x1, double y1, double x2, double y2) {
  if (auto *rect = dynamic_cast<QGraphicsRectItem *>(item))
    rect->setRect(QRectF(QPointF(x1, y1), QPointF(x2, y2)).normalized());
}

canvas_bounds canvas_item_get_bounds(QGraphicsItem *item) {
  const QRectF covered =
      item->sceneBoundingRect() | item->mapRectToScene(item->childrenBoundingRect());
  return {covered.left(), covered.top(), covered.right(), covered.bottom()};
}

// The same colour again repaints nothing.
void canvas_item_set_fill_color(QGraphicsItem *item, const char *color) {
  auto *shape = dynamic_cast<QAbstractGraphicsShapeItem *>(item);
  if (!shape) return;
  const QBrush brush(color_of(color));
  if (shape->brush() != brush) shape->setBrush(brush);
}

void *canvas_item_event_data(QGraphicsItem *item) {
  auto *target = dynamic_cast<event_target *>(item);
  return target ? target->connection.data : nullptr;
}

void canvas_item_connect_event(QGraphicsItem *item, canvas_event_handler handler, void *data,
                               canvas_destroy_notify destroy_data) {
  auto *target = dynamic_cast<event_target *>(item);
  if (!target) {
    if (destroy_data) destroy_data(data);
    return;
  }
  target->connection.release();
  target->connection = {handler, data, destroy_data};
  item->setAcceptHoverEvents(true);
}

QImage *image_create_from_xpm_data(const char *const *xpm) {
  auto *image = new QImage(xpm);
  if (!image->isNull()) return image;
  delete image;
  return nullptr;
}

void image_kill(QImage *image) { delete image; }
