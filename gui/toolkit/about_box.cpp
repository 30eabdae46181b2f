// The About box on a non-modal QMessageBox.
#include "about_box.h"

#include <QMessageBox>
#include <QStringList>

// Converts the UTF-8 strings, fills a parentless message box with them and returns as soon as it
// is shown, without waiting for an answer.
QWidget *about_new(const char *title, const char *version, const char *copyright,
                   std::span<const char *const> authors, const char *comments) {
  QStringList author_lines;
  for (const char *author : authors) author_lines.append(QString::fromUtf8(author));
  const QString name = QString::fromUtf8(title);
  // The two-argument arg() fills both places in one pass, so a "%2" inside the name stays as it
  // is.
  auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About %1").arg(name),
                              QStringLiteral("%1 %2").arg(name, QString::fromUtf8(version)),
                              QMessageBox::Ok);
  box->setObjectName(QStringLiteral("about"));
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(QString::fromUtf8(copyright) + u'\n' + u'\n' +
                          QString::fromUtf8(comments) + u'\n' + u'\n' +
                          QStringLiteral("Authors: ") + author_lines.join(QStringLiteral(", ")));
  box->setModal(false);
  box->setWindowModality(Qt::NonModal);
  // No parent owns the box, so closing it frees it; the returned pointer dangles after that.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->show();
  return box;
}
