// The text request dialog: a non-modal prompt whose answer goes to a reply handler.
#include "request_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

QLineEdit *request_entry(const char *initial_text, int max_length, bool hidden_input) {
  auto *entry = new QLineEdit(QString::fromUtf8(initial_text ? initial_text : ""));
  if (max_length > 0) entry->setMaxLength(max_length);
  if (hidden_input) entry->setEchoMode(QLineEdit::Password);
  return entry;
}

}  // namespace

QWidget *request_dialog(QWidget *parent, const char *prompt, const char *initial_text,
                        int max_length, bool hidden_input, request_reply_handler handler,
                        void *data, QObject *owner) {
  auto *dialog = new QDialog(parent);
  dialog->setWindowTitle(QStringLiteral("pontil"));
  dialog->setModal(false);
  dialog->setAttribute(Qt::WA_DeleteOnClose);

  auto *label = new QLabel(QString::fromUtf8(prompt ? prompt : ""));
  label->setTextFormat(Qt::PlainText);
  QLineEdit *entry = request_entry(initial_text, max_length, hidden_input);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  auto *layout = new QVBoxLayout(dialog);
  layout->addWidget(label);
  layout->addWidget(entry);
  layout->addWidget(buttons);

  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // finished comes once, whether by a button, Enter, Escape or the window's close.
  QObject::connect(dialog, &QDialog::finished, dialog, [entry, handler, data](int result) {
    if (!handler) return;
    if (result == QDialog::Accepted)
      handler(entry->text().toUtf8().constData(), data);
    else
      handler(nullptr, data);
  });
  // The owner's going closes the request unanswered: its data may already be freed.
  if (owner) {
    QObject::connect(owner, &QObject::destroyed, dialog, [dialog] {
      QObject::disconnect(dialog, &QDialog::finished, nullptr, nullptr);
      delete dialog;
    });
  }
  dialog->show();
  return dialog;
}
