// The text request dialog: a non-modal prompt whose answer goes to a reply handler.
#include "request_dialog.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QValidator>

#include <functional>

namespace {

// Takes no text longer than its bytes in UTF-8, as the kernel counts a name.
class byte_limit : public QValidator {
 public:
  byte_limit(int max_bytes, QObject *parent) : QValidator(parent), max_bytes_(max_bytes) {}
  State validate(QString &input, int &) const override {
    // Invalid makes the entry refuse the edit. With a limit of 4, "éé" takes 4 bytes and passes,
    // while "ééa" takes 5 and is refused.
    return input.toUtf8().size() <= max_bytes_ ? Acceptable : Invalid;
  }

 private:
  int max_bytes_;
};

// The entry is made without a parent; the layout it is added to gives it to the dialog, which then
// owns it.
QLineEdit *request_entry(const char *initial_text, int max_length, bool hidden_input) {
  auto *entry = new QLineEdit(QString::fromUtf8(initial_text ? initial_text : ""));
  if (max_length > 0) {
    // Counts UTF-16 units and cuts text that is too long, the initial text included. The validator
    // counts bytes and is the tighter limit as soon as the text is not plain ASCII.
    entry->setMaxLength(max_length);
    entry->setValidator(new byte_limit(max_length, entry));
  }
  if (hidden_input) entry->setEchoMode(QLineEdit::Password);
  return entry;
}

// An entry that also offers the choices in a list; what is typed stays as typed, never
// completed to a choice behind the user's back.
QComboBox *choice_entry(const std::vector<std::string> &choices, int max_bytes) {
  auto *combo = new QComboBox;
  // Comes first: only an editable combo box has the line edit that the completer and the validator
  // below are set on.
  combo->setEditable(true);
  combo->setInsertPolicy(QComboBox::NoInsert);
  combo->setCompleter(nullptr);
  for (const std::string &choice : choices) combo->addItem(QString::fromStdString(choice));
  // Adding the first item to an empty combo box selects it, so the selection and the text are
  // cleared once the list is filled.
  combo->setCurrentIndex(-1);
  combo->setEditText(QString());
  if (max_bytes > 0) combo->lineEdit()->setValidator(new byte_limit(max_bytes, combo));
  return combo;
}

QDialog *request_window(QWidget *parent) {
  auto *dialog = new QDialog(parent);
  dialog->setWindowTitle(QStringLiteral("pontil"));
  dialog->setModal(false);
  // Accepting or rejecting the dialog deletes it as well, so callers must not keep the returned
  // pointer past the answer.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  return dialog;
}

QLabel *plain_label(const char *text) {
  // A null text counts as empty.
  auto *label = new QLabel(QString::fromUtf8(text ? text : ""));
  label->setTextFormat(Qt::PlainText);
  return label;
}

// What a check refused, hidden until there is one.
QLabel *refusal_label() {
  QLabel *refusal = plain_label("");
  refusal->setWordWrap(true);
  refusal->hide();
  return refusal;
}

// Shows the refusal and hands the answer back to the user to mend.
void show_refusal(QLabel *refusal, const QString &text, QWidget *input) {
  refusal->setText(text);
  refusal->show();
  // Selecting the text lets the next key replace it; a combo box is no QLineEdit and only gets the
  // focus.
  if (auto *entry = qobject_cast<QLineEdit *>(input)) entry->selectAll();
  input->setFocus();
}

// The owner's going closes the request unanswered: its data may already be freed.
void close_with_owner(QDialog *dialog, QObject *owner) {
  if (!owner) return;
  // With the dialog as context, the connection goes with it when the user answers before the owner
  // is destroyed.
  QObject::connect(owner, &QObject::destroyed, dialog, [dialog] {
    // Cut before the delete, so that nothing the dialog does on its way out can reach the reply
    // handler and its data.
    QObject::disconnect(dialog, &QDialog::finished, nullptr, nullptr);
    delete dialog;
  });
}

// The dialog around a prompt and the widget that takes the answer; text reads the answer.
QWidget *open_request(QWidget *parent, const char *prompt, QWidget *input,
                      std::function<QString()> text, request_reply_handler handler, void *data,
                      QObject *owner, request_check check) {
  QDialog *dialog = request_window(parent);
  QLabel *label = plain_label(prompt);
  QLabel *refusal = refusal_label();
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  auto *layout = new QVBoxLayout(dialog);
  layout->addWidget(label);
  layout->addWidget(input);
  layout->addWidget(refusal);
  layout->addWidget(buttons);

  // Copies text here because the finished connection below moves it; with the two the other way
  // round this one would hold an empty function.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog,
                   [dialog, input, refusal, text, check = std::move(check)] {
                     // The UTF-8 bytes are a temporary that ends with this statement, so check
                     // must return a string that outlives the call, never a pointer into its
                     // argument.
                     const char *refused = check ? check(text().toUtf8().constData()) : nullptr;
                     if (refused)
                       show_refusal(refusal, QString::fromUtf8(refused), input);
                     else
                       dialog->accept();
                   });
  // Cancel goes through reject to finished, which tells the handler with nullptr.
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  // finished comes once, whether by a button, Enter, Escape or the window's close.
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [text = std::move(text), handler, data](int result) {
                     if (!handler) return;
                     // The text pointer is good only during the call, so a handler that needs it
                     // later must copy it. An empty answer arrives as "", which keeps it apart
                     // from a cancel.
                     if (result == QDialog::Accepted)
                       handler(text().toUtf8().constData(), data);
                     else
                       handler(nullptr, data);
                   });
  close_with_owner(dialog, owner);
  dialog->show();
  return dialog;
}

}  // namespace

QWidget *request_dialog(QWidget *parent, const char *prompt, const char *initial_text,
                        int max_length, bool hidden_input, request_reply_handler handler,
                        void *data, QObject *owner, request_check check) {
  QLineEdit *entry = request_entry(initial_text, max_length, hidden_input);
  // The reader holds a plain pointer to the entry; both the entry and the connections that use the
  // reader end with the dialog.
  return open_request(
      parent, prompt, entry, [entry] { return entry->text(); }, handler, data, owner,
      std::move(check));
}

QWidget *request_choice_dialog(QWidget *parent, const char *prompt,
                               const std::vector<std::string> &choices, int max_bytes,
                               request_reply_handler handler, void *data, QObject *owner,
                               request_check check) {
  QComboBox *combo = choice_entry(choices, max_bytes);
  // currentText gives the text in the entry, so the handler cannot tell a picked choice from a
  // typed one.
  return open_request(
      parent, prompt, combo, [combo] { return combo->currentText(); }, handler, data, owner,
      std::move(check));
}

// Does without open_request because only an accepted answer is reported: finished is not
// connected, so a cancel simply closes the dialog.
QWidget *request_text_and_choice(QWidget *parent, text_and_choice_request request, QObject *owner) {
  QDialog *dialog = request_window(parent);
  QLineEdit *entry = request_entry(request.initial_text.c_str(), request.max_length, false);
  auto *choice = new QComboBox;
  for (const std::string &c : request.choices) choice->addItem(QString::fromStdString(c));
  // The match is exact and case-sensitive. Without one the result is -1, and the first choice,
  // selected when it was added, stays.
  const int initial = choice->findText(QString::fromStdString(request.initial_choice));
  if (initial >= 0) choice->setCurrentIndex(initial);
  // What check refused, shown until the next try or until the text is one check takes.
  QLabel *refusal = refusal_label();
  // Taken out of the request because both connections below need it; each keeps a copy of its own.
  const auto check = std::move(request.check);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

  auto *form = new QFormLayout;
  // The label texts are copied into QStrings, so the request's char pointers need to last only for
  // this call.
  form->addRow(plain_label(request.text_label), entry);
  form->addRow(plain_label(request.choice_label), choice);
  auto *layout = new QVBoxLayout(dialog);
  layout->addWidget(plain_label(request.prompt));
  layout->addLayout(form);
  layout->addWidget(refusal);
  layout->addWidget(buttons);

  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog,
                   [dialog, entry, choice, refusal, check, reply = std::move(request.reply)] {
                     const std::string text = entry->text().toStdString();
                     const std::string chosen = choice->currentText().toStdString();
                     const std::string refused = check ? check(text, chosen) : std::string();
                     // An empty string lets the answer go; anything else keeps the dialog open,
                     // with both inputs as they were.
                     if (!refused.empty()) {
                       show_refusal(refusal, QString::fromStdString(refused), entry);
                       return;
                     }
                     // The dialog closes first, so reply runs with the request already off the
                     // screen. It gets the strings read above, not the widgets.
                     dialog->accept();
                     if (reply) reply(text, chosen);
                   });
  // While a refusal shows, check runs on every edit of the text, so it should be quick and change
  // nothing. If the new text fails too, the old message stays until the next OK; changing the
  // choice alone does not trigger this.
  QObject::connect(entry, &QLineEdit::textChanged, refusal, [entry, choice, refusal, check] {
    if (refusal->isHidden() || !check) return;
    if (check(entry->text().toStdString(), choice->currentText().toStdString()).empty()) {
      refusal->clear();
      refusal->hide();
    }
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  close_with_owner(dialog, owner);
  dialog->show();
  return dialog;
}
