// The property box on Qt: a top-level window with a notebook and its own row of buttons.
#include "property_box.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QVariant>
#include <cstdlib>

#include "error_report.h"
#include "stock_icons.h"
#include "widgets.h"

namespace {

// A window whose stored handlers carry the decisions. The buttons, the Escape key and the window
// manager's request end in raise_apply, raise_close or closeEvent, and each of these looks at
// destroyed before it calls a handler. The state of OK and Apply is worked out from modified,
// applicable and busy together, so whoever changes one of those must recompute the buttons.
class property_box_window : public QWidget {
 public:
  QTabWidget *notebook = nullptr;
  QLabel *notice = nullptr;
  QHBoxLayout *button_row = nullptr;
  QPushButton *ok = nullptr;
  QPushButton *apply = nullptr;
  QPushButton *close = nullptr;
  // A child object that serves as receiver for connections, so that they can be cut before the
  // window itself is deleted; null once the box is destroyed.
  QObject *handler_context = nullptr;
  bool modified = false;
  bool applicable = true;
  // Set by property_box_destroy. The window object lives on until the event loop deletes it, and
  // this flag keeps late clicks and close requests from doing anything meanwhile.
  bool destroyed = false;
  bool busy = false;
  bool close_when_done = false;  // asked to close while busy
  property_box_apply_handler apply_handler;
  property_box_close_handler close_handler;
  property_box_delete_event_handler delete_event_handler;

 protected:
  void closeEvent(QCloseEvent *event) override {
    // Accepting lets Qt hide the window as usual; it is not deleted, since the box does not set
    // WA_DeleteOnClose.
    if (destroyed || !delete_event_handler) {
      event->accept();
      return;
    }
    // The handler decides; a box that it destroys is hidden already.
    event->ignore();
    // The remembered request comes back through raise_close when busy ends, so close_handler gets
    // it then, not delete_event_handler.
    if (busy) {
      close_when_done = true;
      return;
    }
    // A copy: the handler may drop the box's handlers while it runs.
    property_box_delete_event_handler handler = delete_event_handler;
    handler(this, event);
  }

  // Escape is the desktop's key for Close; entries and lists pass it on to the window.
  void keyPressEvent(QKeyEvent *event) override;
};

// The class has no Q_OBJECT macro, so qobject_cast could not tell it apart. The result is null for
// a null pointer or another kind of widget, and the public functions then do nothing or return a
// neutral value.
property_box_window *window_of(QWidget *box) { return dynamic_cast<property_box_window *>(box); }
const property_box_window *window_of(const QWidget *box) {
  return dynamic_cast<const property_box_window *>(box);
}

void enable_ok_and_apply(property_box_window *w) {
  // For example, a changed and applicable box that is busy has both buttons off; when busy ends
  // they come back on, because the changed mark was kept all along.
  w->ok->setEnabled(w->modified && w->applicable && !w->busy);
  w->apply->setEnabled(w->modified && w->applicable && !w->busy);
}

// The row's other buttons keep no sensitivity of their own: they follow busy alone.
void enable_buttons(property_box_window *w) {
  // The stretch at the start of the row is an item without a widget, hence the null test.
  for (int i = 0; i < w->button_row->count(); ++i)
    if (QWidget *button = w->button_row->itemAt(i)->widget()) button->setEnabled(!w->busy);
  // Must come after the loop, which treats OK and Apply like the rest: when an unchanged box stops
  // being busy, the loop enables both and this turns them off again.
  enable_ok_and_apply(w);
}

// Handlers run from copies: one may destroy the box, which drops the stored handlers.
void raise_apply(property_box_window *w) {
  if (w->destroyed || !w->apply_handler) return;
  property_box_apply_handler handler = w->apply_handler;
  handler(w, -1);
}

// Destroyed is tested first because press_ok gets here even when the apply handler has just
// destroyed the box; the object is still there, as its deletion is deferred.
void raise_close(property_box_window *w) {
  if (w->destroyed || !w->close_handler) return;
  if (w->busy) {
    w->close_when_done = true;
    return;
  }
  property_box_close_handler handler = w->close_handler;
  handler(w);
}

void press_ok(property_box_window *w) {
  // The apply handler may make the box busy. The close that follows is then only remembered, and
  // is raised when the work is done.
  if (w->modified) raise_apply(w);
  raise_close(w);
}

void property_box_window::keyPressEvent(QKeyEvent *event) {
  if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
    QWidget::keyPressEvent(event);
    return;
  }
  // The event stays accepted, so Escape goes no further; with a modifier held it takes the
  // ordinary path above.
  raise_close(this);
}

QPushButton *add_button(property_box_window *w, const QString &label) {
  auto *button = new QPushButton(label, w);
  w->button_row->addWidget(button);
  return button;
}

void build_standard_buttons(property_box_window *w) {
  w->button_row->addStretch(1);
  w->ok = add_button(w, "OK");
  w->apply = add_button(w, "Apply");
  w->close = add_button(w, "Close");
  w->ok->setDefault(true);
  // These connections hang on the window, not on handler_context, so they last until it is
  // deleted; the destroyed test in the raise functions covers the time between.
  QObject::connect(w->ok, &QPushButton::clicked, w, [w] { press_ok(w); });
  QObject::connect(w->apply, &QPushButton::clicked, w, [w] { raise_apply(w); });
  QObject::connect(w->close, &QPushButton::clicked, w, [w] { raise_close(w); });
}

}  // namespace

QWidget *property_box_new() {
  auto *w = new property_box_window;
  w->setWindowFlag(Qt::Window);
  w->handler_context = new QObject(w);
  auto *layout = new QVBoxLayout(w);
  w->notebook = new QTabWidget(w);
  layout->addWidget(w->notebook, 1);
  w->notice = new QLabel(w);
  w->notice->setTextFormat(Qt::PlainText);
  w->notice->hide();
  layout->addWidget(w->notice);
  w->button_row = new QHBoxLayout;
  layout->addLayout(w->button_row);
  build_standard_buttons(w);
  // Needs ok and apply to exist, so it follows build_standard_buttons; it puts both in their
  // disabled starting state.
  property_box_set_modified(w, false);
  return w;
}

int property_box_append_page(QWidget *box, QWidget *page, const char *tab_label) {
  property_box_window *w = window_of(box);
  if (!w) return -1;
  return w->notebook->addTab(page, QString::fromUtf8(tab_label));
}

void property_box_on_switch_page(QWidget *box, QObject *context,
                                 std::function<void(QWidget *page)> handler) {
  property_box_window *w = window_of(box);
  if (!w) return;
  QTabWidget *notebook = w->notebook;
  // Adding the first page to an empty notebook also changes the current page, so a handler set
  // before that runs for it. When no page is left the index is -1 and the handler gets nullptr.
  QObject::connect(
      notebook, &QTabWidget::currentChanged, context ? context : notebook,
      [notebook, handler = std::move(handler)](int index) { handler(notebook->widget(index)); });
}

QPushButton *property_box_append_button(QWidget *box, const char *label, const char *icon) {
  property_box_window *w = window_of(box);
  if (!w) return nullptr;
  // Being in button_row is enough for the new button to follow busy, as enable_buttons walks the
  // whole row.
  QPushButton *button = add_button(w, QString::fromUtf8(label));
  QIcon picture;
  stock_icon(icon, &picture);
  button->setIcon(picture);
  return button;
}

void property_box_on_apply(QWidget *box, property_box_apply_handler handler) {
  if (property_box_window *w = window_of(box)) w->apply_handler = std::move(handler);
}

void property_box_on_close(QWidget *box, property_box_close_handler handler) {
  if (property_box_window *w = window_of(box)) w->close_handler = std::move(handler);
}

void property_box_on_delete_event(QWidget *box, property_box_delete_event_handler handler) {
  if (property_box_window *w = window_of(box)) w->delete_event_handler = std::move(handler);
}

void property_box_changed(QWidget *box) { property_box_set_modified(box, true); }

void property_box_set_modified(QWidget *box, bool modified) {
  property_box_window *w = window_of(box);
  if (!w) return;
  // The mark is stored even while the box is busy or not applicable, and shows on the buttons once
  // that ends.
  w->modified = modified;
  enable_ok_and_apply(w);
}

bool property_box_is_modified(const QWidget *box) {
  const property_box_window *w = window_of(box);
  return w && w->modified;
}

void property_box_set_applicable(QWidget *box, bool applicable) {
  property_box_window *w = window_of(box);
  if (!w) return;
  w->applicable = applicable;
  enable_ok_and_apply(w);
}

bool property_box_is_applicable(const QWidget *box) {
  const property_box_window *w = window_of(box);
  return w && w->applicable;
}

void property_box_set_busy(QWidget *box, bool busy) {
  property_box_window *w = window_of(box);
  if (!w) return;
  // A plain flag, not a count: one call with false ends busy however many calls with true came
  // before.
  w->busy = busy;
  enable_buttons(w);
  widget_set_busy_pointer(w, busy);
  if (busy || !w->close_when_done) return;
  // Cleared before the handler runs, so that the request is raised once and a new one made from
  // the handler is not lost. The handler may destroy the box, so nothing follows it.
  w->close_when_done = false;
  raise_close(w);
}

bool property_box_is_busy(const QWidget *box) {
  const property_box_window *w = window_of(box);
  return w && w->busy;
}

void property_box_set_notice(QWidget *box, const char *text) {
  property_box_window *w = window_of(box);
  if (!w) return;
  w->notice->setText(QString::fromUtf8(text));
  // Reads the first byte, so text must not be null; "" hides the label and gives its space back to
  // the notebook.
  w->notice->setVisible(text[0] != '\0');
}

void property_box_adopt_record(QWidget *box, void *record, const char *kind) {
  if (!window_of(box)) return;
  // A second record under the same kind hides the first from property_box_record, yet both are
  // freed with the window. Adopt a given record once only, as each call adds its own free.
  box->setProperty(kind, QVariant::fromValue(record));
  // Freed only when the window is deleted, so nothing queued before that meets freed memory.
  QObject::connect(box, &QObject::destroyed, [record] { std::free(record); });
}

void *property_box_record(const QWidget *box, const char *kind) {
  if (!window_of(box)) return nullptr;
  // A kind never adopted gives an invalid QVariant, which converts to nullptr.
  return box->property(kind).value<void *>();
}

QObject *property_box_handler_context(QWidget *box) {
  property_box_window *w = window_of(box);
  return w ? w->handler_context : nullptr;
}

void property_box_destroy(QWidget *box) {
  property_box_window *w = window_of(box);
  if (!w || w->destroyed) return;
  w->destroyed = true;
  // Open error reports are children of the window and would be deleted with it, so they are
  // detached first, while they are still showing.
  app_errors_outlive(w);
  w->hide();
  // Deleting the context now cuts every connection made on it; the window itself may be
  // inside one of its own signals, so it goes later.
  delete w->handler_context;
  w->handler_context = nullptr;
  // Releases what the handlers captured now, not at the later deletion. A handler that is running
  // at this moment is a copy and stays whole.
  w->apply_handler = nullptr;
  w->close_handler = nullptr;
  w->delete_event_handler = nullptr;
  w->deleteLater();
}

std::string property_box_get_notice(const QWidget *box) {
  const property_box_window *w = window_of(box);
  // isVisibleTo asks whether the label would show if the window did, so a notice set on a box not
  // yet shown is reported too.
  return w && w->notice->isVisibleTo(w) ? w->notice->text().toStdString() : std::string();
}

QTabWidget *property_box_notebook(QWidget *box) {
  property_box_window *w = window_of(box);
  return w ? w->notebook : nullptr;
}

QPushButton *property_box_standard_button(QWidget *box, property_box_button which) {
  property_box_window *w = window_of(box);
  if (!w) return nullptr;
  // The order must match the enumerators of property_box_button, whose values 0, 1 and 2 are the
  // indexes here.
  QPushButton *buttons[] = {w->ok, w->apply, w->close};
  return buttons[int(which)];
}
