// Test support for the GUI tests: a case's namespace that the open views follow, capture of
// failed-check lines and of shown error reports, stack windows and what their drawings show.
#pragma once

#include <QAbstractGraphicsShapeItem>
#include <QApplication>
#include <QGraphicsSimpleTextItem>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <map>
#include <string>

#include "bridge_sandbox.h"
#include "main_window.h"
#include "stack.h"
#include "toolkit/column_list.h"

// A fresh namespace for a case with the bridge layer started afresh in it, and every open view
// that holds the model's records redrawn from the new model before it could read a freed one;
// "" or why not.
inline std::string enter_case(sandbox::sys_view view = sandbox::sys_view::own) {
  const std::string failure = sandbox::enter_bridge_case(view);
  pontil_stack_window_update_all();
  return failure;
}

// The line after the kernel's refusal for lack of privilege, for a user outside the helper's
// group.
inline const QString outsider_hint = "You are not in the group '" PONTIL_HELPER_GROUP
                                     "', whose members may change bridges: PRIVILEGES in "
                                     "pontil(1) says how to join it.";

// Collects the failed-check lines logged while it lives, instead of printing them.
class check_capture {
 public:
  check_capture() {
    lines().clear();
    previous() = qInstallMessageHandler(&check_capture::handle);
  }
  ~check_capture() { qInstallMessageHandler(previous()); }
  check_capture(const check_capture &) = delete;
  check_capture &operator=(const check_capture &) = delete;

  // The failed expressions, in the order they were logged.
  static QStringList expressions() {
    QStringList found;
    for (const QString &line : lines()) {
      const qsizetype start = line.indexOf(u'`');
      const qsizetype end = line.lastIndexOf(u'\'');
      if (start >= 0 && end > start) found.append(line.mid(start + 1, end - start - 1));
    }
    return found;
  }
  static QStringList &lines() {
    static QStringList captured;
    return captured;
  }

 private:
  static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type == QtCriticalMsg && qstrcmp(context.category, "pontil.checks") == 0)
      lines().append(text);
    else if (previous())
      previous()(type, context, text);
  }
  static QtMessageHandler &previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }
};

// The main list's rows, each its three cells.
inline QList<QStringList> list_rows() {
  QList<QStringList> rows;
  for (int row = 0; row < clist_row_count(ma.bridge_clist); ++row) {
    QStringList cells;
    for (int column = 0; column < 3; ++column) {
      std::string text;
      clist_get_text(ma.bridge_clist, row, column, &text);
      cells.append(QString::fromStdString(text));
    }
    rows.append(cells);
  }
  return rows;
}

// Selects the main list's row of bridge name; false if it is not listed.
inline bool select_listed_bridge(const QString &name) {
  for (int row = 0; row < clist_row_count(ma.bridge_clist); ++row) {
    std::string text;
    if (clist_get_text(ma.bridge_clist, row, 0, &text) && QString::fromStdString(text) == name) {
      clist_select_row(ma.bridge_clist, row);
      return true;
    }
  }
  return false;
}

// Texts of the error reports now open on window, oldest first; closes them when asked.
inline QStringList shown_reports(QWidget *window, bool close = true) {
  QStringList texts;
  for (QMessageBox *box : window->findChildren<QMessageBox *>()) {
    if (!box->isVisible() || box->icon() != QMessageBox::Critical) continue;
    texts.append(box->text());
    if (close) box->close();
  }
  if (close) QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return texts;
}

// The question open on window, or nullptr.
inline QMessageBox *open_question(QWidget *window) {
  for (QMessageBox *box : window->findChildren<QMessageBox *>())
    if (box->isVisible() && box->icon() == QMessageBox::Question) return box;
  return nullptr;
}

// Clicks the open question's button that acts (or Cancel); false if no question is open.
inline bool answer_question(QWidget *window, bool act = true) {
  QMessageBox *box = open_question(window);
  if (!box) return false;
  QAbstractButton *button = box->button(QMessageBox::Cancel);
  if (act)
    for (QAbstractButton *b : box->buttons())
      if (box->buttonRole(b) == QMessageBox::DestructiveRole) button = b;
  QTest::mouseClick(button, Qt::LeftButton);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

inline stack_window *open_stack_window() {
  int before = pontil_stack_window_count();
  pontil_stack_build_window(&ma);
  return pontil_stack_window_nth(before);
}

// The LED colours by state, as the user reads them in the legend.
inline const std::map<int, QString> state_colors = {
    {0, "#ff0000"}, {1, "#6495ed"}, {2, "#ee7942"}, {3, "#00ff00"}, {4, "#2f4f2f"}};

inline QString text_of(QGraphicsItem *item) {
  return dynamic_cast<QGraphicsSimpleTextItem *>(item)->text();
}

inline QString fill_color(QGraphicsItem *item) {
  return dynamic_cast<QAbstractGraphicsShapeItem *>(item)->brush().color().name();
}
