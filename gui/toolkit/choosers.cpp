// Option menus and text views on Qt Widgets, and directory and file choosers on QFileDialog.
#include "choosers.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QPlainTextEdit>

// Builds and reads combo boxes, read-only text views and file dialogs, converting between UTF-8
// strings and QString at each call. Both choosers only set up their dialog; open_chooser then
// wires its result and its lifetime and opens it without blocking.
QComboBox *option_menu_new(const std::vector<const char *> &items) {
  auto *menu = new QComboBox;
  // The first item added becomes current, at index 0; with no items the index stays -1.
  for (const char *item : items) menu->addItem(QString::fromUtf8(item));
  return menu;
}

int option_menu_get_history(const QComboBox *menu) { return menu->currentIndex(); }

void option_menu_set_history(QComboBox *menu, int index) { menu->setCurrentIndex(index); }

void option_menu_on_changed(QComboBox *menu, QObject *context, widget_handler handler) {
  // The receiver bounds the connection: handler stops running once context, or menu without one,
  // is destroyed. A change made through option_menu_set_history runs it too.
  QObject::connect(menu, &QComboBox::currentIndexChanged, context ? context : menu,
                   [handler = std::move(handler)] { handler(); });
}

QPlainTextEdit *text_view_new() {
  auto *view = new QPlainTextEdit;
  view->setReadOnly(true);
  view->setLineWrapMode(QPlainTextEdit::NoWrap);
  view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  return view;
}

void text_view_set_text(QPlainTextEdit *view, const std::string &text) {
  view->setPlainText(QString::fromStdString(text));
}

// Qt turns no-break spaces into plain ones here, so the result can differ from the text set.
std::string text_view_get_text(const QPlainTextEdit *view) {
  return view->toPlainText().toStdString();
}

namespace {

QWidget *open_chooser(QFileDialog *dialog, std::function<void(const std::string &path)> chosen,
                      QObject *owner) {
  // The dialog frees itself on closing, so the returned pointer must not be used after that.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(
      dialog, &QFileDialog::fileSelected, dialog,
      [chosen = std::move(chosen)](const QString &path) { chosen(path.toStdString()); });
  // With dialog as receiver, the connection ends if the dialog goes first, so it is not deleted
  // twice.
  if (owner) QObject::connect(owner, &QObject::destroyed, dialog, [dialog] { delete dialog; });
  dialog->open();
  return dialog;
}

}  // namespace

// Qt's own dialogs, not the desktop's: the same on every platform, offscreen included.
QWidget *directory_chooser(QWidget *parent, const char *title,
                           std::function<void(const std::string &dir)> chosen, QObject *owner) {
  auto *dialog = new QFileDialog(parent, QString::fromUtf8(title));
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::Directory);
  // Qt heeds this option only in Directory mode.
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  return open_chooser(dialog, std::move(chosen), owner);
}

QWidget *file_chooser(QWidget *parent, const char *title,
                      std::function<void(const std::string &file)> chosen, QObject *owner) {
  auto *dialog = new QFileDialog(parent, QString::fromUtf8(title));
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFile);
  return open_chooser(dialog, std::move(chosen), owner);
}
