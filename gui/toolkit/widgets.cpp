// Labels, entries, buttons and separators on Qt Widgets, and their signals as plain handlers.
#include "widgets.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextDocument>

namespace {

// The property of a toggle button that a click sets and the program's setting clears.
const char edited_property[] = "pontil_edited";

// Room the line edit keeps on either side of its text, besides margins and frame.
constexpr int entry_text_inset = 2;

// The width at which an entry shows its present text whole.
int width_showing_text(QLineEdit *entry) {
  const QMargins margins = entry->textMargins();
  const QSize text(entry->fontMetrics().horizontalAdvance(entry->text()) + 2 * entry_text_inset +
                       margins.left() + margins.right() + 1,
                   entry->fontMetrics().height());
  QStyleOptionFrame option;
  option.initFrom(entry);
  option.lineWidth = entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, entry);
  return entry->style()->sizeFromContents(QStyle::CT_LineEdit, &option, text, entry).width();
}

// Without a context of its own a handler lives as long as its widget.
template <class Widget, class Signal>
void connect_handler(Widget *widget, Signal signal, QObject *context, widget_handler handler) {
  QObject::connect(widget, signal, context ? context : widget,
                   [handler = std::move(handler)] { handler(); });
}

// A click marks the button edited, the program's setting unmarks it.
template <class Button>
Button *new_toggle(const char *label) {
  auto *button = new Button(QString::fromUtf8(label));
  button->setCheckable(true);
  QObject::connect(button, &QAbstractButton::clicked, button,
                   [button] { button->setProperty(edited_property, true); });
  return button;
}

}  // namespace

QLabel *label_new(const char *text) {
  auto *label = new QLabel(QString::fromUtf8(text));
  label->setTextFormat(Qt::PlainText);
  return label;
}

void label_set_text(QLabel *label, const char *text) { label->setText(QString::fromUtf8(text)); }

void label_set_wrap(QLabel *label) { label->setWordWrap(true); }

void label_set_selectable(QLabel *label) {
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

QLineEdit *entry_new(const char *text, bool editable) {
  auto *entry = new QLineEdit(QString::fromUtf8(text));
  entry->setReadOnly(!editable);
  entry->setCursorPosition(0);
  if (editable) return entry;
  // Without the frame and the white of a field to type into: nothing here takes typing.
  entry->setFrame(false);
  QPalette palette = entry->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  entry->setPalette(palette);
  entry->setMinimumWidth(width_showing_text(entry));
  return entry;
}

void entry_set_max_length(QLineEdit *entry, int max_length) { entry->setMaxLength(max_length); }

void entry_set_text(QLineEdit *entry, const char *text) { entry->setText(QString::fromUtf8(text)); }

void entry_set_hint(QLineEdit *entry, const char *hint) {
  entry->setPlaceholderText(QString::fromUtf8(hint));
  entry->setClearButtonEnabled(true);
}

std::string entry_get_text(const QLineEdit *entry) { return entry->text().toStdString(); }

void entry_on_changed(QLineEdit *entry, QObject *context, widget_handler handler) {
  connect_handler(entry, &QLineEdit::textChanged, context, std::move(handler));
}

// Qt's own mark: set by typing, cleared by setText.
bool entry_is_edited(const QLineEdit *entry) { return entry->isModified(); }

QPushButton *toggle_button_new_with_label(const char *label) {
  return new_toggle<QPushButton>(label);
}

QCheckBox *check_button_new_with_label(const char *label) { return new_toggle<QCheckBox>(label); }

void toggle_button_set_active(QAbstractButton *button, bool active) {
  button->setChecked(active);
  button->setProperty(edited_property, false);
}

bool toggle_button_get_active(const QAbstractButton *button) { return button->isChecked(); }

void toggle_button_on_toggled(QAbstractButton *button, QObject *context, widget_handler handler) {
  connect_handler(button, &QAbstractButton::toggled, context, std::move(handler));
}

bool toggle_button_is_edited(const QAbstractButton *button) {
  return button->property(edited_property).toBool();
}

void button_set_label(QPushButton *button, const char *label) {
  button->setText(QString::fromUtf8(label));
}

void button_on_clicked(QPushButton *button, QObject *context, widget_handler handler) {
  connect_handler(button, &QPushButton::clicked, context, std::move(handler));
}

void widget_set_tooltip(QWidget *widget, const char *text) {
  // Text that looks like markup would be read as markup; a paragraph of the plain text is not.
  widget->setToolTip(Qt::convertFromPlainText(QString::fromUtf8(text)));
}

QWidget *hseparator_new() {
  auto *separator = new QFrame;
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  return separator;
}

void widget_set_sensitive(QWidget *widget, bool sensitive) { widget->setEnabled(sensitive); }

void widget_set_busy_pointer(QWidget *widget, bool busy) {
  if (busy)
    widget->setCursor(Qt::BusyCursor);
  else
    widget->unsetCursor();
}
