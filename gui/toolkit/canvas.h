// Canvas: groups, rectangles, texts and images on a scene, whose items report mouse events.
// Part of the platform layer over Qt.
#pragma once

class QGraphicsItem;
class QGraphicsView;
class QImage;
class QWidget;

// Where an item's (x, y) lies on its text or image.
enum class canvas_anchor { north_west, center, east };

// Properties of each item type, set at creation. Positions are in parent-group coordinates,
// one unit per pixel. A missing colour (nullptr) draws no fill or no outline.
struct canvas_group_props {
  double x = 0, y = 0;
};

struct canvas_rect_props {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  const char *outline_color = nullptr;
  const char *fill_color = nullptr;
  double width_units = 0;  // 0: a hairline
};

struct canvas_text_props {
  const char *text = "";
  double x = 0, y = 0;
  const char *font = nullptr;  // an X logical font name
  canvas_anchor anchor = canvas_anchor::center;
  const char *fill_color = "#000000";
  double max_width = 0;  // above 0, a wider text loses its middle to an ellipsis to fit
};

struct canvas_image_props {
  const QImage *image = nullptr;
  canvas_anchor anchor = canvas_anchor::center;
  double x = 0, y = 0;
  double width = 0, height = 0;  // the image is scaled to this size
};

// A canvas widget with a scene of its own; the scene and every item go with it.
QGraphicsView *canvas_new();
// A canvas for a drawing larger than its room: it shows its scroll region from the top left,
// scrolls it itself with bars where needed, and asks for the room that shows the whole region
// at its scale.
QGraphicsView *canvas_new_scrolled();
QGraphicsItem *canvas_root(QGraphicsView *canvas);

// The canvas's scale in pixels per unit, 1 at first: items, texts and line widths grow with it.
void canvas_set_pixels_per_unit(QGraphicsView *canvas, double pixels);
double canvas_get_pixels_per_unit(QGraphicsView *canvas);

// What the user asks of the canvas's scale.
enum class canvas_zoom { in, out, reset };
using canvas_zoom_handler = void (*)(QGraphicsView *canvas, canvas_zoom zoom, void *data);
// Ctrl and the wheel over the canvas (a step a notch), and Ctrl++ (or Ctrl+=), Ctrl+- and
// Ctrl+0 anywhere in its window, reach handler; the wheel alone still scrolls. A zoom by the
// wheel keeps the point under the pointer where it is.
void canvas_connect_zoom(QGraphicsView *canvas, canvas_zoom_handler handler, void *data);
// The part of the scene the canvas shows; centred when the widget is larger.
void canvas_set_scroll_region(QGraphicsView *canvas, double x1, double y1, double x2, double y2);

// A region of the canvas, from its top left (x1, y1) to its bottom right (x2, y2).
struct canvas_bounds {
  double x1, y1, x2, y2;
};
canvas_bounds canvas_get_scroll_region(QGraphicsView *canvas);
// The size the widget asks its container for.
void widget_set_usize(QWidget *widget, int width, int height);

QGraphicsItem *canvas_group_new(QGraphicsItem *parent, const canvas_group_props &props);
QGraphicsItem *canvas_rect_new(QGraphicsItem *parent, const canvas_rect_props &props);
QGraphicsItem *canvas_text_new(QGraphicsItem *parent, const canvas_text_props &props);
QGraphicsItem *canvas_image_new(QGraphicsItem *parent, const canvas_image_props &props);

void canvas_item_move(QGraphicsItem *item, double dx, double dy);
// Places an item's origin at (x, y) in its parent group.
void canvas_item_set_position(QGraphicsItem *item, double x, double y);
void canvas_item_show(QGraphicsItem *item, bool shown);
// Hides the item at once and destroys it with everything in it once control is back in the
// main loop, so it is safe from within its own event handler.
void canvas_item_destroy(QGraphicsItem *item);
// New corners for a rect item.
void canvas_rect_set_bounds(QGraphicsItem *item, double x1, double y1, double x2, double y2);
// What the item and everything in it cover, in the coordinates of the canvas.
canvas_bounds canvas_item_get_bounds(QGraphicsItem *item);
// Fill colour of a rect or text item; ignored for other items.
void canvas_item_set_fill_color(QGraphicsItem *item, const char *color);
// New text for a text item, placed at its point by its anchor as at creation.
void canvas_text_set_text(QGraphicsItem *item, const char *text);
// A new widest width for a text item (0: none), its text cut again to fit.
void canvas_text_set_max_width(QGraphicsItem *item, double max_width);
// The width of a text item's whole text, whatever its widest width cuts.
double canvas_text_get_whole_width(QGraphicsItem *item);
// A tooltip shown as plain text (UTF-8), never as markup; setting the same text again costs
// a comparison. Ignored for items not made here.
void canvas_item_set_tooltip(QGraphicsItem *item, const char *text);

// Events as a desktop toolkit reports them: a double click arrives as a second press
// followed by a two_button_press.
enum class canvas_event_type {
  button_press,
  two_button_press,
  button_release,
  enter_notify,
  leave_notify,
};

struct canvas_event {
  canvas_event_type type;
  int button;   // 1 left, 2 middle, 3 right; 0 for crossing events
  double x, y;  // in scene coordinates
};

// Returns true when the event was handled; otherwise it goes on to the items below.
using canvas_event_handler = int (*)(QGraphicsItem *item, canvas_event *event, void *data);
using canvas_destroy_notify = void (*)(void *data);

// Connects the item's events to handler. The item owns data from now on: destroy_data,
// when given, releases it together with the item (or when another handler replaces it).
void canvas_item_connect_event(QGraphicsItem *item, canvas_event_handler handler, void *data,
                               canvas_destroy_notify destroy_data);
// The data of the item's connection, or nullptr when it has none.
void *canvas_item_event_data(QGraphicsItem *item);

// An image from XPM rows (header, colour lines, pixel rows); nullptr if they do not parse.
QImage *image_create_from_xpm_data(const char *const *xpm);
void image_kill(QImage *image);
