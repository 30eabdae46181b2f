// The application error report: a non-modal message box on the application window.
#include "error_report.h"

#include <QMessageBox>
#include <QString>

QWidget *app_error(QWidget *app, const char *message) {
  auto *box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Error"),
                              QString::fromUtf8(message), QMessageBox::Ok, app);
  // Messages carry names the user typed: never let them be read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setModal(false);
  box->setWindowModality(Qt::NonModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
  return box;
}

void app_errors_outlive(QWidget *window) {
  for (QMessageBox *box : window->findChildren<QMessageBox *>(Qt::FindDirectChildrenOnly)) {
    if (box->icon() != QMessageBox::Critical || !box->isVisible()) continue;
    const QPoint at = box->pos();
    box->setParent(nullptr, box->windowFlags());
    box->move(at);
    box->show();
  }
}
