// Top-level windows on QWidget, with a box layout that holds their one child.
#include "window.h"

#include <QCoreApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

QWidget *window_new(const char *title) {
  auto *window = new QWidget;
  // An accepted close deletes the window instead of only hiding it, so a pointer kept to it goes
  // stale; widget_on_destroy is the way to hear of that.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window_set_title(window, title);
  // Constructed with the window as parent, the layout installs itself there, and container_add
  // finds it through window->layout().
  auto *layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  return window;
}

void window_set_title(QWidget *window, const char *title) {
  window->setWindowTitle(QString::fromUtf8(title));
}

// The larger of each pair wins: contents asking for 300 by 200, with width 400 and height -1, open
// at 400 by 200.
void window_set_default_size(QWidget *window, int width, int height) {
  const QSize wanted = window->sizeHint();
  window->resize(std::max(wanted.width(), width), std::max(wanted.height(), height));
}

void window_limit_to_screen(QWidget *window) {
  if (const QScreen *screen = window->screen())
    window->resize(window->size().boundedTo(screen->availableGeometry().size()));
}

void window_grow_to_contents(QWidget *window, int width) {
  // A child's new size reaches the window's layout through posted layout requests.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QSize wanted = window->sizeHint().expandedTo(QSize(width, 0));
  if (const QScreen *screen = window->screen())
    wanted = wanted.boundedTo(screen->availableGeometry().size());
  // Expanding the present size, not replacing it, keeps a window the user has made larger as it
  // is.
  window->resize(window->size().expandedTo(wanted));
}

void container_add(QWidget *window, QWidget *child) {
  if (window->layout()) window->layout()->addWidget(child);
}

void widget_show(QWidget *widget) { widget->show(); }

void widget_set_visible(QWidget *widget, bool visible) { widget->setVisible(visible); }

// The handler runs during the widget's destruction, so it must not use the widget.
void widget_on_destroy(QWidget *widget, std::function<void()> handler) {
  QObject::connect(widget, &QObject::destroyed, [handler = std::move(handler)] { handler(); });
}

void widget_destroy(QWidget *widget) {
  if (!widget) return;
  widget->hide();
  widget->deleteLater();
}
