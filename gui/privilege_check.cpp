// Run by scripts/test-install as an installed user would: bridge commands through the installed
// helper, or the kernel's refusal.
//
// Runs in the namespace the caller chose, as the caller's user. Usage: privilege_check
// BRIDGE_TO_ADD BRIDGE_TO_KEEP, where the second bridge exists already. It prints its own
// effective capabilities and whether a helper served it ("helper: yes" or "helper: no")
// first, so the caller can tell that the run it meant actually happened, then one line per
// check.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTreeWidget>

#include "bridgelib.h"
#include "change_runs.h"
#include "helper_client.h"
#include "main_window.h"
#include "privilege.h"

namespace {

// The newest error report's text once the changes asked are done, closing every report so
// the next one stands alone.
QString take_error_report() {
  while (pontil_changes_under_way())
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  QApplication::processEvents();
  QString text;
  for (QMessageBox *box : ma.app->findChildren<QMessageBox *>()) {
    text = box->text();
    box->close();
    delete box;
  }
  return text;
}

bool select_bridge(const char *name) {
  const auto rows = ma.bridge_clist->findItems(QString::fromUtf8(name), Qt::MatchExactly, 0);
  if (rows.isEmpty()) return false;
  ma.bridge_clist->setCurrentItem(rows.first());
  rows.first()->setSelected(true);
  return true;
}

// Delete Bridge asks first: says yes to the question it put, as the user would.
bool confirm_question() {
  QApplication::processEvents();
  for (QMessageBox *box : ma.app->findChildren<QMessageBox *>()) {
    if (!box->isVisible() || box->icon() != QMessageBox::Question) continue;
    for (QAbstractButton *button : box->buttons())
      if (box->buttonRole(button) == QMessageBox::DestructiveRole) {
        button->click();
        return true;
      }
  }
  return false;
}

bool exists(const char *name) { return br_interface_index(name) != 0; }

int failures = 0;

void expect(bool ok, const char *what, const QString &detail = {}) {
  std::printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", what, detail.isEmpty() ? "" : ": ",
              qPrintable(detail));
  if (!ok) ++failures;
}

void check_through_helper(const char *to_add) {
  pontil_add_bridge_reply(to_add, nullptr);
  expect(take_error_report().isEmpty(), "Add Bridge shows no error");
  expect(exists(to_add), "Add Bridge made the bridge in the kernel");
  expect(select_bridge(to_add), "the list shows the new bridge");
  pontil_del_bridge(nullptr, nullptr);
  expect(confirm_question(), "Delete Bridge asks first");
  expect(take_error_report().isEmpty(), "Delete Bridge shows no error");
  expect(!exists(to_add), "Delete Bridge removed it from the kernel");
}

// An outsider is told which group may change bridges, and where the manual says how to join.
const QString outsider_hint = "\nYou are not in the group '" PONTIL_HELPER_GROUP
                              "', whose members may change bridges: PRIVILEGES in pontil(1) "
                              "says how to join it.";

void check_refused(const char *to_add, const char *to_keep) {
  pontil_add_bridge_reply(to_add, nullptr);
  QString report = take_error_report();
  expect(report == "Can't add bridge: Operation not permitted" + outsider_hint,
         "Add Bridge is refused", report);
  expect(!exists(to_add), "no bridge was made");
  expect(select_bridge(to_keep), "the list shows the existing bridge");
  pontil_del_bridge(nullptr, nullptr);
  expect(confirm_question(), "Delete Bridge asks first");
  report = take_error_report();
  expect(report == "Can't delete bridge: Operation not permitted" + outsider_hint,
         "Delete Bridge is refused", report);
  expect(exists(to_keep), "the bridge is still there");
}

// Whether the bridge layer has a helper for this user: one that answers a request that
// changes nothing (deleting lo, which is no bridge).
bool served_by_helper() {
  br_del_bridge("lo");
  return br_helper_pid() > 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BRIDGE_TO_ADD BRIDGE_TO_KEEP\n", argv[0]);
    return 2;
  }
  br_init();
  const bool helper = served_by_helper();
  std::printf("CapEff: %s\nhelper: %s\n", sandbox::status_field(getpid(), "CapEff").c_str(),
              helper ? "yes" : "no");
  QApplication app(argc, argv);
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  if (helper)
    check_through_helper(argv[1]);
  else
    check_refused(argv[1], argv[2]);
  return failures == 0 ? 0 : 1;
}
