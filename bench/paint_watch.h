// For the benchmarks that time a view until it is on screen: tells when a widget has painted.
#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

class paint_watch : public QObject {
 public:
  explicit paint_watch(QWidget *widget) { widget->installEventFilter(this); }
  bool painted = false;

 protected:
  bool eventFilter(QObject *, QEvent *event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
};
