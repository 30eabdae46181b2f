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

const char bridge_font[] = "-adobe-helvetica-medium-r-normal-*-10-*-*-*-p-*-iso8859-1";
const char port_font[] = "-adobe-helvetica-medium-r-normal-*-8-*-*-*-p-*-iso8859-1";
// Ports stand 19 units apart: a name wider than that is cut with an ellipsis, so that no two
// names overlap; the tooltip keeps the whole name.
constexpr double port_name_width = 19;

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

// The bridges are drawn into a box that is not yet on screen and shown whole: a canvas
// shown inside a visible box is laid out and polished one by one, which costs a tenth of
// a redraw.
void show_bridge_box(stack_window *sw) {
  scrolled_window_add(sw->scrolled_window, sw->bridge_box);
  widget_show(sw->bridge_box);
}

void release_bridges(stack_window *sw) {
  for (int i = 0; i < sw->n_bridges; i++)
    if (sw->bridges[i]) pontil_stack_window_bridge_destroy(sw->bridges[i]);
  delete[] sw->bridges;
  sw->bridges = nullptr;
  sw->n_bridges = 0;
}

void pack_separator(QWidget *box) {
  QWidget *separator = hseparator_new();
  box_pack_start(box, separator, false, false, 2);
  widget_show(separator);
}

void pack_canvas(QWidget *box, QWidget *canvas) {
  box_pack_start(box, canvas, false, false, 1);
  widget_show(canvas);
}

QWidget *build_top_window(stack_window *sw) {
  QWidget *window = window_new("Stack window");
  container_set_border_width(window, window_border);
  widget_on_destroy(window, [sw, window] { pontil_stack_window_destroy(window, sw); });
  return window;
}

void build_legend_canvas(stack_window *sw) {
  sw->legend_canvas = canvas_new();
  widget_set_usize(sw->legend_canvas, 60, 60);
  canvas_set_scroll_region(sw->legend_canvas, 0, 0, 60, 60);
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
  build_legend_canvas(sw);
  box_pack_start(sw->vbox, hseparator_new(), false, false, 3);
  build_buttons(sw);
}

// The legend starts left of its 60-unit scroll region and its texts end far right of it; as
// the canvas centres that region, the window opens wide enough to show the legend whole.
void fit_window_to_legend(stack_window *sw) {
  const canvas_bounds items = canvas_item_get_bounds(canvas_root(sw->legend_canvas));
  const canvas_bounds region = canvas_get_scroll_region(sw->legend_canvas);
  const double middle = (region.x1 + region.x2) / 2;
  const double half = std::max(middle - items.x1, items.x2 - middle);
  window_set_default_size(sw->window, int(std::ceil(2 * half)) + 2 * window_border, -1);
}

int bridge_width(int n_ports) { return n_ports <= 3 ? 76 : 19 * n_ports + 1; }

void build_bridge_items(stack_window_bridge *swb, int width) {
  swb->group = canvas_group_new(canvas_root(swb->canvas), {.x = 0, .y = 0});
  swb->rect = canvas_rect_new(swb->group, {.x1 = 0,
                                           .y1 = 0,
                                           .x2 = double(width),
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
  swp->group = canvas_group_new(swp->swb->group, {.x = index * 19.0, .y = 10.0});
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
                                            .max_width = port_name_width});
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

// In place: the drawing follows its port's new record, and a renamed interface.
void update_port(stack_window_port *swp, port *p) {
  swp->port = p;
  char name[IF_NAMESIZE];
  look_up_port_name(p, name);
  if (std::strcmp(name, swp->name) != 0) {
    delete[] swp->name;
    swp->name = copy_text(name);
    canvas_text_set_text(swp->label, name);
    connect_port_tags(swp);
  }
  show_port_state(swp);
}

void update_bridge(stack_window_bridge *swb, bridge *br) {
  swb->br = br;
  int i = 0;
  for (port *p = br->first_port; p && i < swb->n_ports; p = p->next, i++)
    update_port(swb->ports[i], p);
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

// Fills sw->bridge_box with the first n bridges of bridge_list, in order with a separator
// between neighbours: a kept drawing's canvas moves over from old_box (null where none is
// kept), an empty slot of drawings gets a new drawing.
void fill_bridge_box(stack_window *sw, stack_window_bridge **drawings, int n, QWidget *old_box) {
  int i = 0;
  for (bridge *br = bridge_list; br && i < n; br = br->next, i++) {
    if (drawings[i]) {
      box_remove(old_box, drawings[i]->canvas);
      pack_canvas(sw->bridge_box, drawings[i]->canvas);
    } else {
      drawings[i] = pontil_stack_build_bridge(sw, br);
    }
    if (i + 1 < n) pack_separator(sw->bridge_box);
  }
}

// A new row of canvases: kept drawings move into it, the others are drawn anew.
void rebuild_bridge_box(stack_window *sw, stack_window_bridge **drawings, int n) {
  QWidget *old_box = scrolled_window_take_child(sw->scrolled_window);
  sw->bridge_box = vbox_new(false, 3);
  fill_bridge_box(sw, drawings, n, old_box);
  // The old box may hold the canvas whose click is being handled right now (a dialog opened
  // from it refreshes every view), so it goes once control is back in the main loop.
  widget_destroy(old_box);
  show_bridge_box(sw);
}

// After a re-read: a bridge drawn under the same name with as many ports is updated where it
// stands; the others are drawn anew and those gone released. The row of canvases is rebuilt
// only when it changes.
void redraw_bridges(stack_window *sw) {
  const int n = pontil_stack_count_bridges();
  auto **drawings = n > 0 ? new stack_window_bridge *[n]() : nullptr;
  bool same_row = n == sw->n_bridges;
  int i = 0;
  for (bridge *br = bridge_list; br && i < n; br = br->next, i++) {
    int found = find_drawing(sw, br, i);
    same_row = same_row && found == i;
    if (found < 0) continue;
    drawings[i] = sw->bridges[found];
    sw->bridges[found] = nullptr;
    update_bridge(drawings[i], br);
  }
  release_bridges(sw);
  sw->bridges = drawings;
  sw->n_bridges = n;
  if (!same_row) rebuild_bridge_box(sw, drawings, n);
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
  sw->bridge_box = vbox_new(false, 3);
  pontil_stack_build_stack_display(sw);
  show_bridge_box(sw);
  fit_window_to_legend(sw);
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
  fill_bridge_box(sw, sw->bridges, sw->n_bridges, nullptr);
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
  int width = bridge_width(swb->n_ports);
  swb->canvas = canvas_new();
  widget_set_usize(swb->canvas, width, 52);
  canvas_set_scroll_region(swb->canvas, 0, 0, width, 42);
  pack_canvas(sw->bridge_box, swb->canvas);
  canvas_item_move(canvas_root(swb->canvas), 5, 5);
  build_bridge_items(swb, width);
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
