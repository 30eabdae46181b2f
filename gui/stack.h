// Stack windows: live drawings of every bridge and port, and the registry that redraws them;
// opened through windows.h.
// The records, their fields and the pontil_ functions are the program's stable interface,
// except the local helpers pontil_stack_window_count, pontil_stack_window_nth,
// pontil_stack_led_color and pontil_stack_window_set_zoom.
#pragma once

struct bridge;
struct main_app;
struct port;
struct stack_window_bridge;
struct stack_window_port;
struct canvas_event;
class QGraphicsItem;
class QGraphicsView;
class QImage;
class QPushButton;
class QTimer;
class QWidget;

// One open stack window; freed by its destroy handler.
struct stack_window {
  QTimer *timeout;  // the LED timer, 1000 ms
  int n_bridges;
  main_app *parent;
  stack_window_bridge **bridges;  // n_bridges entries, in bridge_list order; none when 0
  QWidget *window;
  QWidget *vbox;
  QWidget *scrolled_window;
  QGraphicsView *bridge_canvas;  // one scene for every bridge, which scrolls itself
  QGraphicsView *legend_canvas;
  QWidget *button_box;
  QPushButton *refresh_button;
  QPushButton *close_button;
  QImage *port_image;
  double zoom;  // pixels per unit of both canvases; at 1 the drawing is as designed
};

// One drawn bridge; br is valid until the next br_refresh, which is always followed by a redraw
// that points it at the new record or releases the drawing.
struct stack_window_bridge {
  int n_ports;
  bridge *br;
  stack_window *sw;
  QGraphicsView *canvas;  // the window's bridge_canvas
  QGraphicsItem *group;
  QGraphicsItem *rect;
  QGraphicsItem *label;
  stack_window_port **ports;  // n_ports entries, in port-list order; none when 0
  QGraphicsItem *separator;   // the line above the drawing, hidden above the first
};

struct stack_window_port {
  struct port *port;
  stack_window_bridge *swb;
  char *name;  // the interface's name, or its index when it has none
  QGraphicsItem *group;
  QGraphicsItem *led;
  QGraphicsItem *image;
  QGraphicsItem *label;
};

// The tag of one clickable item: "bridge NAME" or "port BRIDGE PORT"; owned by its item.
struct stack_canvas_data {
  char *tag;
  stack_window *sw;
};

// Window and registry.
void pontil_stack_window_register(stack_window *sw);
void pontil_stack_window_deregister(stack_window *sw);
// Re-reads the whole bridge model and redraws every open stack window. Every re-read redraws
// them (each window follows the re-reads), so no window keeps a pointer to a freed record.
void pontil_stack_window_update_all(void);
void pontil_stack_window_refresh(stack_window *sw);
void pontil_refresh_stack(QWidget *widget, stack_window *sw);
void pontil_stack_window_destroy(QWidget *widget, stack_window *sw);
void pontil_stack_window_bridge_destroy(stack_window_bridge *swb);

// The open windows, oldest first; for views and tests that need to reach them.
int pontil_stack_window_count(void);
stack_window *pontil_stack_window_nth(int n);

// Drawing.
void pontil_stack_build_stack_display(stack_window *sw);
int pontil_stack_count_bridges(void);
stack_window_bridge *pontil_stack_build_bridge(stack_window *sw, bridge *br);
int pontil_stack_bridge_count_ports(bridge *br);
stack_window_port *pontil_stack_build_port(stack_window_bridge *swb, port *p, int index);
void pontil_stack_build_legend(QGraphicsView *canvas);

// LEDs and clicks.
int pontil_stack_update_port_leds(stack_window *sw);
void pontil_stack_port_set_led(stack_window_port *swp);
stack_canvas_data *pontil_stack_create_canvas_data(stack_window *sw, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int pontil_stack_handle_canvas_event(QGraphicsItem *item, canvas_event *event,
                                     stack_canvas_data *scd);
// The LED colour for a port state number; "#ff0000" for an unknown state.
const char *pontil_stack_led_color(int state);
// Draws the window at scale pixels per unit, as its zoom keys and the wheel do.
void pontil_stack_window_set_zoom(stack_window *sw, double scale);
