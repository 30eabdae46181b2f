// Scrolled windows on Qt: a frame without margins that holds either a list, which is a scroll
// area itself, or a QScrollArea around any other widget.
#include "scrolled_window.h"

#include <QAbstractScrollArea>
#include <QScrollArea>
#include <QVBoxLayout>

#include "window.h"

namespace {

// Wraps one child in a margin-free frame and gives it scroll bars. A child that scrolls by itself
// is laid straight into the frame, while another widget goes inside a QScrollArea made on first
// need and then kept. Adding a child first takes out and destroys the old one, and both paths rely
// on the frame's record of its current child.
class scrolled_frame : public QWidget {
 public:
  scrolled_frame() {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }

  QScrollArea *viewport() {
    if (!viewport_) {
      viewport_ = new QScrollArea;
      viewport_->setWidgetResizable(true);
      show_bars_when_needed(viewport_);
      layout()->addWidget(viewport_);
    }
    return viewport_;
  }
  bool has_viewport() const { return viewport_; }

  static void show_bars_when_needed(QAbstractScrollArea *area) {
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  }

  QWidget *child = nullptr;

 private:
  QScrollArea *viewport_ = nullptr;
};

scrolled_frame *frame_of(QWidget *scrolled_window) {
  return dynamic_cast<scrolled_frame *>(scrolled_window);
}

}  // namespace

QWidget *scrolled_window_new() { return new scrolled_frame; }

void scrolled_window_add(QWidget *scrolled_window, QWidget *child) {
  scrolled_frame *frame = frame_of(scrolled_window);
  if (!frame || !child) return;
  widget_destroy(scrolled_window_take_child(frame));
  frame->child = child;
  auto *list = qobject_cast<QAbstractScrollArea *>(child);
  // A viewport kept from an earlier child would otherwise share the room with the list.
  if (frame->has_viewport()) frame->viewport()->setVisible(!list);
  if (list) {
    scrolled_frame::show_bars_when_needed(list);
    frame->layout()->addWidget(list);
  } else {
    frame->viewport()->setWidget(child);
  }
}

QWidget *scrolled_window_take_child(QWidget *scrolled_window) {
  scrolled_frame *frame = frame_of(scrolled_window);
  if (!frame || !frame->child) return nullptr;
  QWidget *child = frame->child;
  frame->child = nullptr;
  // takeWidget already gives up ownership. A list is different: leaving the layout does not change
  // its parent, so that is cleared separately below.
  if (frame->has_viewport() && frame->viewport()->widget() == child)
    return frame->viewport()->takeWidget();
  frame->layout()->removeWidget(child);
  child->setParent(nullptr);
  return child;
}
