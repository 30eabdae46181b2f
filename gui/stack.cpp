// Stack windows: the window and its registry, the canvas drawing of every bridge, the LEDs.
#include "stack.h"

#include <net/if.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>

#include <QGraphicsView>
#include <QPushButton>

#include "bridgelib.h"
#include "kernel_events.h"
#include "notifier.h"
#include "util.h"
#include "windows.h"

#include "toolkit/boxes.h"
#include "toolkit/canvas.h"
#include "toolkit/check_log.h"
#include "toolkit/scrolled_window.h"
#include "toolkit/timeout.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

std::list<stack_window *> stack_window_list;

constexpr int led_interval_ms = 1000;
constexpr int window_border = 5;

// The bridges stand one under another on one scene, each in the room of 52 units that its
// canvas of its own would take, with a line between neighbours in the middle of a gap.
constexpr double bridge_room = 52;
constexpr double row_pitch = bridge_room + 8;
constexpr double margin = 5;  // around every drawing
const char separator_color[] = "#a0a0a0";
constexpr int legend_size = 60;

// The scales that zooming steps through.
const double zoom_scales[] = {0.5, 0.67, 0.75, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0};
// From this scale on every name is written whole: ports stand far enough apart for their
// names, and the drawings far enough from the left edge for the bridges' names.
constexpr double names_whole_from = 1.5;
constexpr double name_gap = 3;

const char bridge_font[] = "-adobe-helvetica-medium-r-normal-*-10-*-*-*-p-*-iso8859-1";
const char port_font[] = "-adobe-helvetica-medium-r-normal-*-8-*-*-*-p-*-iso8859-1";
// Ports stand 19 units apart: below names_whole_from a name wider than that is cut with an
// ellipsis, so that no two names overlap; the tooltip keeps the whole name.
constexpr double port_pitch = 19;

// clang-format off
const char *const port_xpm[] = {
    "15 15 2 1",
    ". c #000000",
    "  c None",
    "...............",
    "...............",
    "..           ..",
    "..           ..",
    "..           ..",
    "..           ..",
    "..           ..",
    "..           ..",
    "..           ..",
    "....       ....",
    "....       ....",
    "....       ....",
    "......   ......",
    "......   ......",
    "...............",
};
// clang-format on

// By port state number; the legend shows the same colours in the same order.
struct led_state {
  const char *color;
  const char *legend;
};
const led_state led_states[] = {
    {"#ff0000", "port disabled or in unknown state"},
    {"#6495ed", "listening"},
    {"#ee7942", "learning"},
    {"#00ff00", "forwarding"},
    {"#2f4f2f", "blocking"},
};
constexpr int n_led_states = int(std::size(led_states));

char *copy_text(const char *text) {
  size_t size = std::strlen(text) + 1;
  return static_cast<char *>(std::memcpy(new char[size], text, size));
}

void destroy_canvas_data(void *data) {
  auto *scd = static_cast<stack_canvas_data *>(data);
  delete[] scd->tag;
  delete scd;
}

// The tag record goes with the item: it is released when the item is destroyed.
void connect_canvas_event(QGraphicsItem *item, stack_canvas_data *scd) {
  canvas_item_connect_event(
      item,
      [](QGraphicsItem *it, canvas_event *event, void *data) {
        return pontil_stack_handle_canvas_event(it, event, static_cast<stack_canvas_data *>(data));
      },
      scd, scd ? destroy_canvas_data : nullptr);
}

void release_bridges(stack_window *sw) {
  for (int i = 0; i < sw->n_bridges; i++)
    if (sw->bridges[i]) pontil_stack_window_bridge_destroy(sw->bridges[i]);
  delete[] sw->bridges;
  sw->bridges = nullptr;
  sw->n_bridges = 0;
}

QWidget *build_top_window(stack_window *sw) {
  QWidget *window = window_new("Stack window");
  container_set_border_width(window, window_border);
  widget_on_destroy(window, [sw, window] { pontil_stack_window_destroy(window, sw); });
  return window;
}

void build_legend_canvas(stack_window *sw) {
  sw->legend_canvas = canvas_new();
  widget_set_usize(sw->legend_canvas, legend_size, legend_size);
  canvas_set_scroll_region(sw->legend_canvas, 0, 0, legend_size, legend_size);
  box_pack_start(sw->vbox, sw->legend_canvas, false, false, 0);
  pontil_stack_build_legend(sw->legend_canvas);
}

void build_buttons(stack_window *sw) {
  sw->button_box = hbox_new(true, 2);
  box_pack_start(sw->vbox, sw->button_box, false, false, 0);
  sw->refresh_button = pontil_gnome_stock_button("Refresh", "Refresh");
  box_pack_start(sw->button_box, sw->refresh_button, true, true, 0);
  button_on_clicked(sw->refresh_button, nullptr,
                    [sw] { pontil_refresh_stack(sw->refresh_button, sw); });
  sw->close_button = pontil_gnome_stock_button("Close", "Close window");
  box_pack_start(sw->button_box, sw->close_button, true, true, 0);
  QWidget *window = sw->window;
  button_on_clicked(sw->close_button, nullptr, [window] { widget_destroy(window); });
}

void build_widgets(stack_window *sw) {
  sw->window = build_top_window(sw);
  sw->vbox = vbox_new(false, 3);
  container_add(sw->window, sw->vbox);
  sw->scrolled_window = scrolled_window_new();
  box_pack_start(sw->vbox, sw->scrolled_window, true, true, 0);
  sw->bridge_canvas = canvas_new_scrolled();
  scrolled_window_add(sw->scrolled_window, sw->bridge_canvas);
  build_legend_canvas(sw);
  box_pack_start(sw->vbox, hseparator_new(), false, false, 3);
  build_buttons(sw);
}

// The legend starts left of its 60-unit scroll region and its texts end far right of it; as
// the canvas centres that region, the window must be this wide to show the legend whole.
int legend_width(const stack_window *sw) {
  const canvas_bounds items = canvas_item_get_bounds(canvas_root(sw->legend_canvas));
  const canvas_bounds region = canvas_get_scroll_region(sw->legend_canvas);
  const double middle = (region.x1 + region.x2) / 2;
  const double half = std::max(middle - items.x1, items.x2 - middle) * sw->zoom;
  return int(std::ceil(2 * half)) + 2 * window_border;
}

// The window opens large enough to show every bridge and the legend, up to the screen's size.
void fit_window(stack_window *sw) {
  window_set_default_size(sw->window, legend_width(sw), -1);
  window_limit_to_screen(sw->window);
}

// Ports spaced by pitch: 0 to 3 ports, and 4 at the usual pitch, give 76 and 77.
double bridge_width(int n_ports, double pitch) { return std::max(76.0, n_ports * pitch + 1); }

void build_bridge_items(stack_window_bridge *swb) {
  QGraphicsItem *root = canvas_root(swb->canvas);
  swb->separator = canvas_rect_new(root, {.fill_color = separator_color});
  swb->group = canvas_group_new(root, {.x = 0, .y = 0});
  swb->rect = canvas_rect_new(swb->group, {.x1 = 0,
                                           .y1 = 0,
                                           .x2 = bridge_width(swb->n_ports, port_pitch),
                                           .y2 = 42,
                                           .outline_color = "#000000",
                                           .fill_color = "#2e8b57",
                                           .width_units = 2.0});
  swb->label = canvas_text_new(swb->group, {.text = swb->br->ifname,
                                            .x = 20,
                                            .y = 5,
                                            .font = bridge_font,
                                            .anchor = canvas_anchor::east,
                                            .fill_color = "#000000"});
  for (QGraphicsItem *item : {swb->rect, swb->label})
    canvas_item_set_tooltip(item, swb->br->ifname);
}

// The picture and the name each carry a tag record of their own with the same text.
void connect_port_tags(stack_window_port *swp) {
  stack_window *sw = swp->swb->sw;
  const char *bridge_name = swp->swb->br->ifname;
  for (QGraphicsItem *item : {swp->image, swp->label}) {
    stack_canvas_data *tag =
        pontil_stack_create_canvas_data(sw, "port %s %s", bridge_name, swp->name);
    connect_canvas_event(item, tag);
  }
}

void build_port_items(stack_window_port *swp, int index) {
  stack_window *sw = swp->swb->sw;
  swp->group = canvas_group_new(swp->swb->group, {.x = index * port_pitch, .y = 10.0});
  swp->led = canvas_rect_new(swp->group,
                             {.x1 = 8, .y1 = 0.5, .x2 = 11, .y2 = 4.5, .fill_color = "#ffffff"});
  swp->image = canvas_image_new(swp->group, {.image = sw->port_image,
                                             .anchor = canvas_anchor::center,
                                             .x = 11,
                                             .y = 15,
                                             .width = 15,
                                             .height = 15});
  swp->label = canvas_text_new(swp->group, {.text = swp->name,
                                            .x = 10,
                                            .y = 26,
                                            .font = port_font,
                                            .anchor = canvas_anchor::center,
                                            .fill_color = "#000000",
                                            .max_width = port_pitch});
  connect_port_tags(swp);
}

// A port whose interface has vanished since the port list was read keeps its index as name.
void look_up_port_name(const port *p, char name[IF_NAMESIZE]) {
  if (!br_interface_name(p->ifindex, name)) std::snprintf(name, IF_NAMESIZE, "%d", p->ifindex);
}

// The port's state as last read: the LED's colour, and as the tooltip of its picture and name
// the whole name, which the drawing's 19-unit pitch cuts, with the state.
void show_port_state(stack_window_port *swp) {
  const port *p = swp->port;
  // Every tick: no formatting, names and state names are short.
  char tip[64];
  stpcpy(stpcpy(stpcpy(tip, swp->name), ": "), br_get_state_name(p->info.state));
  canvas_item_set_tooltip(swp->image, tip);
  canvas_item_set_tooltip(swp->label, tip);
  QGraphicsItem *led = swp->led;
  pontil_return_if_fail(led != NULL);
  // The kernel numbers ports from 1 to BR_MAX_PORTS - 1.
  pontil_return_if_fail(p->index > 0 && p->index < 1024);
  canvas_item_set_fill_color(led, pontil_stack_led_color(p->info.state));
}

// In place: the drawing follows its port's new record, and a renamed interface; true when
// renamed.
bool update_port(stack_window_port *swp, port *p) {
  swp->port = p;
  char name[IF_NAMESIZE];
  look_up_port_name(p, name);
  const bool renamed = std::strcmp(name, swp->name) != 0;
  if (renamed) {
    delete[] swp->name;
    swp->name = copy_text(name);
    canvas_text_set_text(swp->label, name);
    connect_port_tags(swp);
  }
  show_port_state(swp);
  return renamed;
}

// True when a port was renamed.
bool update_bridge(stack_window_bridge *swb, bridge *br) {
  swb->br = br;
  bool renamed = false;
  int i = 0;
  for (port *p = br->first_port; p && i < swb->n_ports; p = p->next, i++)
    renamed = update_port(swb->ports[i], p) || renamed;
  return renamed;
}

bool names_whole(const stack_window *sw) { return sw->zoom >= names_whole_from; }

// The usual pitch; where names are written whole, wide enough for the bridge's widest.
double pitch_of(const stack_window_bridge *swb, bool whole) {
  double pitch = port_pitch;
  for (int i = 0; whole && i < swb->n_ports; i++)
    if (swb->ports[i])
      pitch =
          std::max(pitch, std::ceil(canvas_text_get_whole_width(swb->ports[i]->label)) + name_gap);
  return pitch;
}

// A bridge's name ends 20 units right of its rectangle's left edge; where names are written
// whole, the drawings stand right enough for the longest to begin inside the scene.
double drawings_left(const stack_window *sw, bool whole) {
  double reach = 0;
  for (int i = 0; whole && i < sw->n_bridges; i++)
    if (sw->bridges[i])
      reach = std::max(reach, canvas_text_get_whole_width(sw->bridges[i]->label) - 20);
  return margin + std::ceil(reach);
}

// Places one drawing with its top left at (left, top); its width.
double lay_out_bridge(stack_window_bridge *swb, double left, double top, bool whole) {
  const double pitch = pitch_of(swb, whole);
  const double width = bridge_width(swb->n_ports, pitch);
  canvas_item_set_position(swb->group, left, top);
  canvas_rect_set_bounds(swb->rect, 0, 0, width, 42);
  for (int i = 0; i < swb->n_ports; i++) {
    if (!swb->ports[i]) continue;
    canvas_item_set_position(swb->ports[i]->group, i * pitch + (pitch - port_pitch) / 2, 10);
    canvas_text_set_max_width(swb->ports[i]->label, whole ? 0 : port_pitch);
  }
  return width;
}

// Stacks the drawings in bridge_list order with a line between neighbours, and makes the
// scene just large enough for them.
void lay_out_bridges(stack_window *sw) {
  const bool whole = names_whole(sw);
  const double left = drawings_left(sw, whole);
  double widest = 0;
  for (int i = 0; i < sw->n_bridges; i++)
    if (sw->bridges[i])
      widest =
          std::max(widest, lay_out_bridge(sw->bridges[i], left, margin + i * row_pitch, whole));
  const double width = left + widest + margin;
  for (int i = 0; i < sw->n_bridges; i++) {
    if (!sw->bridges[i]) continue;
    QGraphicsItem *line = sw->bridges[i]->separator;
    const double middle = i * row_pitch - (row_pitch - bridge_room) / 2;
    canvas_rect_set_bounds(line, 0, middle - 0.5, width, middle + 0.5);
    canvas_item_show(line, i > 0);
  }
  const double height = sw->n_bridges > 0 ? (sw->n_bridges - 1) * row_pitch + bridge_room : 0;
  canvas_set_scroll_region(sw->bridge_canvas, 0, 0, sw->n_bridges > 0 ? width : 0, height);
}

// The name that a bridge drawing was made for, from its name's tag ("bridge NAME").
const char *drawn_bridge_name(const stack_window_bridge *swb) {
  auto *scd = static_cast<const stack_canvas_data *>(canvas_item_event_data(swb->label));
  const char prefix[] = "bridge ";
  if (!scd || std::strncmp(scd->tag, prefix, sizeof prefix - 1) != 0) return nullptr;
  return scd->tag + sizeof prefix - 1;
}

// Whether a drawing serves a bridge as it stands: same name, same number of ports, every
// port drawn.
bool drawing_fits(const stack_window_bridge *swb, const bridge *br, int n_ports) {
  if (!swb || swb->n_ports != n_ports) return false;
  for (int i = 0; i < n_ports; i++)
    if (!swb->ports[i]) return false;
  const char *name = drawn_bridge_name(swb);
  return name && std::strcmp(name, br->ifname) == 0;
}

// The position in the drawing of a bridge that can be updated in place, or -1. The same
// position is tried first: mostly nothing has moved.
int find_drawing(const stack_window *sw, bridge *br, int position) {
  int n_ports = pontil_stack_bridge_count_ports(br);
  if (position < sw->n_bridges && drawing_fits(sw->bridges[position], br, n_ports)) return position;
  for (int i = 0; i < sw->n_bridges; i++)
    if (drawing_fits(sw->bridges[i], br, n_ports)) return i;
  return -1;
}

// Draws the first n bridges of bridge_list into the empty slots of drawings.
void draw_missing_bridges(stack_window *sw, stack_window_bridge **drawings, int n) {
  int i = 0;
  for (bridge *br = bridge_list; br && i < n; br = br->next, i++)
    if (!drawings[i]) drawings[i] = pontil_stack_build_bridge(sw, br);
}

// The drawing of a bridge that is gone. The item clicked right now may be one of its own (a
// dialog opened from it refreshes every view), so its items go once control is back in the
// main loop.
void erase_drawing(stack_window_bridge *swb) {
  canvas_item_destroy(swb->group);
  canvas_item_destroy(swb->separator);
  pontil_stack_window_bridge_destroy(swb);
}

// After a re-read: a bridge drawn under the same name with as many ports is updated where it
// stands; the others are drawn anew and those gone erased. The drawings are laid out again
// only when bridges or ports came, went or moved, or a port's name changed.
void redraw_bridges(stack_window *sw) {
  const int n = pontil_stack_count_bridges();
  auto **drawings = n > 0 ? new stack_window_bridge *[n]() : nullptr;
  bool same_layout = n == sw->n_bridges;
  int i = 0;
  for (bridge *br = bridge_list; br && i < n; br = br->next, i++) {
    int found = find_drawing(sw, br, i);
    same_layout = same_layout && found == i;
    if (found < 0) continue;
    drawings[i] = sw->bridges[found];
    sw->bridges[found] = nullptr;
    same_layout = !update_bridge(drawings[i], br) && same_layout;
  }
  for (int j = 0; j < sw->n_bridges; j++)
    if (sw->bridges[j]) erase_drawing(sw->bridges[j]);
  delete[] sw->bridges;
  sw->bridges = drawings;
  sw->n_bridges = n;
  if (same_layout) return;
  draw_missing_bridges(sw, drawings, n);
  lay_out_bridges(sw);
}

// The step of zoom_scales after (or before) the scale now shown.
double zoomed_scale(double now, canvas_zoom zoom) {
  if (zoom == canvas_zoom::reset) return 1;
  if (zoom == canvas_zoom::in) {
    for (double scale : zoom_scales)
      if (scale > now * 1.001) return scale;
    return zoom_scales[std::size(zoom_scales) - 1];
  }
  for (auto step = std::rbegin(zoom_scales); step != std::rend(zoom_scales); ++step)
    if (*step < now / 1.001) return *step;
  return zoom_scales[0];
}

void zoom_window(QGraphicsView *, canvas_zoom zoom, void *data) {
  auto *sw = static_cast<stack_window *>(data);
  pontil_stack_window_set_zoom(sw, zoomed_scale(sw->zoom, zoom));
}

void redraw_window(void *data, refresh_scope) {
  pontil_stack_window_refresh(static_cast<stack_window *>(data));
}

// The port's record takes the state that the kernel told, with no request: the LED and its
// tooltip show it at once, until the re-read that the notice brings.
void show_told_state(stack_window *sw, const br_event &e) {
  for (int i = 0; i < sw->n_bridges; i++) {
    stack_window_bridge *swb = sw->bridges[i];
    if (!swb || swb->br->ifindex != e.bridge_ifindex) continue;
    for (int j = 0; j < swb->n_ports; j++) {
      stack_window_port *swp = swb->ports[j];
      if (!swp || swp->port->ifindex != e.ifindex) continue;
      swp->port->info.state = e.port_state;
      show_port_state(swp);
    }
  }
}

void show_told_states(void *data, const br_event *events, int count) {
  for (int i = 0; i < count; i++)
    if ((events[i].change == br_change::port_changed ||
         events[i].change == br_change::port_attached) &&
        events[i].port_state >= 0)
      show_told_state(static_cast<stack_window *>(data), events[i]);
}

// The LEDs are read once a second only while the kernel's notices do not reach the program.
void start_polling_unless_told(stack_window *sw) {
  if (!pontil_listening()) timeout_start(sw->timeout);
}

int update_port_leds(void *data) {
  return pontil_stack_update_port_leds(static_cast<stack_window *>(data));
}

}  // namespace

void pontil_stack_build_window(main_app *parent) {
  pontil_return_if_fail(parent != NULL);
  auto *sw = new stack_window{};
  sw->parent = parent;
  build_widgets(sw);
  sw->port_image = image_create_from_xpm_data(port_xpm);
  sw->zoom = 1;
  canvas_connect_zoom(sw->bridge_canvas, zoom_window, sw);
  pontil_stack_build_stack_display(sw);
  fit_window(sw);
  // A registered window always has its timer, which every redraw stops and starts again while
  // it polls: an LED must follow the kernel within one period.
  sw->timeout = timeout_new(led_interval_ms, update_port_leds, sw);
  widget_show(sw->window);
  pontil_stack_window_register(sw);
  start_polling_unless_told(sw);
}

// A registered window points into the bridge model, so it follows every re-read of it.
void pontil_stack_window_register(stack_window *sw) {
  pontil_return_if_fail(sw != NULL);
  stack_window_list.push_back(sw);
  pontil_subscribe_view(refresh_scope::record_views, redraw_window, sw);
  pontil_subscribe_changes(show_told_states, sw);
}

void pontil_stack_window_deregister(stack_window *sw) {
  pontil_return_if_fail(sw != NULL);
  pontil_unsubscribe_view(redraw_window, sw);
  pontil_unsubscribe_changes(show_told_states, sw);
  stack_window_list.remove(sw);
}

void pontil_stack_window_update_all(void) { pontil_refresh_views(refresh_scope::record_views); }

void pontil_stack_window_refresh(stack_window *sw) {
  pontil_return_if_fail(sw != NULL);
  timeout_stop(sw->timeout);
  redraw_bridges(sw);
  start_polling_unless_told(sw);
}

void pontil_refresh_stack(QWidget *, stack_window *sw) {
  pontil_return_if_fail(sw != NULL);
  pontil_stack_window_update_all();
}

void pontil_stack_window_destroy(QWidget *, stack_window *sw) {
  pontil_return_if_fail(sw != NULL);
  timeout_destroy(sw->timeout);
  sw->timeout = nullptr;
  pontil_stack_window_deregister(sw);
  release_bridges(sw);
  image_kill(sw->port_image);
  delete sw;
}

void pontil_stack_window_bridge_destroy(stack_window_bridge *swb) {
  pontil_return_if_fail(swb != NULL);
  for (int i = 0; i < swb->n_ports; i++) {
    if (!swb->ports[i]) continue;
    delete[] swb->ports[i]->name;
    delete swb->ports[i];
  }
  delete[] swb->ports;
  delete swb;
}

int pontil_stack_window_count(void) { return int(stack_window_list.size()); }

stack_window *pontil_stack_window_nth(int n) {
  for (stack_window *sw : stack_window_list)
    if (n-- == 0) return sw;
  return nullptr;
}

void pontil_stack_build_stack_display(stack_window *sw) {
  pontil_return_if_fail(sw != NULL);
  sw->n_bridges = pontil_stack_count_bridges();
  if (sw->n_bridges < 1) return;
  sw->bridges = new stack_window_bridge *[sw->n_bridges]();
  draw_missing_bridges(sw, sw->bridges, sw->n_bridges);
  lay_out_bridges(sw);
}

int pontil_stack_count_bridges(void) {
  int n = 0;
  for (bridge *br = bridge_list; br; br = br->next) n++;
  return n;
}

stack_window_bridge *pontil_stack_build_bridge(stack_window *sw, bridge *br) {
  pontil_return_val_if_fail(sw != NULL, nullptr);
  pontil_return_val_if_fail(br != NULL, nullptr);
  auto *swb = new stack_window_bridge{};
  swb->br = br;
  swb->sw = sw;
  swb->n_ports = pontil_stack_bridge_count_ports(br);
  swb->canvas = sw->bridge_canvas;
  build_bridge_items(swb);
  connect_canvas_event(swb->label, pontil_stack_create_canvas_data(sw, "bridge %s", br->ifname));
  if (swb->n_ports > 0) swb->ports = new stack_window_port *[swb->n_ports]();
  int i = 0;
  for (port *p = br->first_port; p && i < swb->n_ports; p = p->next, i++)
    swb->ports[i] = pontil_stack_build_port(swb, p, i);
  return swb;
}

int pontil_stack_bridge_count_ports(bridge *br) {
  pontil_return_val_if_fail(br != NULL, 0);
  int n = 0;
  for (port *p = br->first_port; p; p = p->next) n++;
  return n;
}

stack_window_port *pontil_stack_build_port(stack_window_bridge *swb, port *p, int index) {
  pontil_return_val_if_fail(swb != NULL, nullptr);
  pontil_return_val_if_fail(p != NULL, nullptr);
  auto *swp = new stack_window_port{};
  swp->port = p;
  swp->swb = swb;
  char name[IF_NAMESIZE];
  look_up_port_name(p, name);
  swp->name = copy_text(name);
  build_port_items(swp, index);
  pontil_stack_port_set_led(swp);
  return swp;
}

void pontil_stack_build_legend(QGraphicsView *canvas) {
  pontil_return_if_fail(canvas != NULL);
  QGraphicsItem *group = canvas_group_new(canvas_root(canvas), {.x = -30.0, .y = 0.0});
  for (int k = 0; k < n_led_states; k++) {
    canvas_rect_new(group, {.x1 = 2,
                            .y1 = 2.0 + 10 * k,
                            .x2 = 7,
                            .y2 = 8.0 + 10 * k,
                            .fill_color = led_states[k].color});
    canvas_text_new(group, {.text = led_states[k].legend,
                            .x = 10,
                            .y = 10.0 * k,
                            .font = bridge_font,
                            .anchor = canvas_anchor::north_west,
                            .fill_color = "#000000"});
  }
}

void pontil_stack_window_set_zoom(stack_window *sw, double scale) {
  pontil_return_if_fail(sw != NULL);
  pontil_return_if_fail(scale > 0);
  const bool whole_before = names_whole(sw);
  sw->zoom = scale;
  canvas_set_pixels_per_unit(sw->bridge_canvas, scale);
  canvas_set_pixels_per_unit(sw->legend_canvas, scale);
  const int legend_pixels = int(std::ceil(legend_size * scale));
  widget_set_usize(sw->legend_canvas, legend_pixels, legend_pixels);
  if (names_whole(sw) != whole_before) lay_out_bridges(sw);
  // A larger drawing takes more of the screen as it would at opening; a smaller one leaves the
  // window as the user has it.
  window_grow_to_contents(sw->window, legend_width(sw));
}

int pontil_stack_update_port_leds(stack_window *sw) {
  pontil_return_val_if_fail(sw != NULL, false);
  for (int i = 0; i < sw->n_bridges; i++) {
    stack_window_bridge *swb = sw->bridges[i];
    if (!swb || swb->n_ports <= 0) continue;
    for (int j = 0; j < swb->n_ports; j++)
      if (swb->ports[j]) pontil_stack_port_set_led(swb->ports[j]);
  }
  return true;
}

const char *pontil_stack_led_color(int state) {
  if (state < 0 || state >= n_led_states) return led_states[0].color;
  return led_states[state].color;
}

void pontil_stack_port_set_led(stack_window_port *swp) {
  pontil_return_if_fail(swp != NULL);
  port *p = swp->port;
  pontil_return_if_fail(p != NULL);
  br_read_port_info(p);
  show_port_state(swp);
}

stack_canvas_data *pontil_stack_create_canvas_data(stack_window *sw, const char *format, ...) {
  pontil_return_val_if_fail(sw != NULL, nullptr);
  pontil_return_val_if_fail(format != NULL, nullptr);
  auto *scd = new stack_canvas_data{};
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  scd->tag = copy_text(text);
  scd->sw = sw;
  return scd;
}

int pontil_stack_handle_canvas_event(QGraphicsItem *item, canvas_event *event,
                                     stack_canvas_data *scd) {
  pontil_return_val_if_fail(scd != NULL, false);
  pontil_return_val_if_fail(item != NULL, false);
  pontil_return_val_if_fail(event != NULL, false);
  if (event->type != canvas_event_type::button_press || event->button != 1) return false;
  char kind[16] = "", bridge_name[16] = "", port_name[16] = "";
  std::sscanf(scd->tag, "%15s", kind);
  if (std::strcmp(kind, "bridge") == 0) {
    std::sscanf(scd->tag, "%*s %15s", bridge_name);
    pontil_bridge_preferences(bridge_name, scd->sw->parent);
    return true;
  }
  if (std::strcmp(kind, "port") == 0) {
    std::sscanf(scd->tag, "%*s %15s %15s", bridge_name, port_name);
    pontil_port_preferences(port_name, bridge_name, scd->sw->parent);
    return true;
  }
  return false;
}
