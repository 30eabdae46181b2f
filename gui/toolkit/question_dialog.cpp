// The question before a change that cannot be taken back, on a non-modal QMessageBox.
#include "question_dialog.h"

#include <QMessageBox>
#include <QPushButton>

QWidget *question_dialog(QWidget *parent, const char *question, const char *act_label,
                         std::function<void()> act, QObject *owner) {
  auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("pontil"),
                              QString::fromUtf8(question), QMessageBox::NoButton, parent);
  // Questions carry names the user chose: never let them be read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setModal(false);
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  QPushButton *yes = box->addButton(QString::fromUtf8(act_label), QMessageBox::DestructiveRole);
  QPushButton *cancel = box->addButton(QMessageBox::Cancel);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  QObject::connect(yes, &QPushButton::clicked, box, [act = std::move(act)] { act(); });
  // The owner's going closes the question unanswered: what act reaches may be freed.
  if (owner) QObject::connect(owner, &QObject::destroyed, box, [box] { delete box; });
  box->show();
  return box;
}
