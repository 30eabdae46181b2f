// Run by scripts/test-install as a netdev user: bridge commands with cap_net_admin, the kernel's refusal without.
//
// It holds whatever capability its file carries, like the installed pontil, and runs in the
// namespace the caller chose. Usage: privilege_check BRIDGE_TO_ADD BRIDGE_TO_KEEP, where the
// second bridge exists already; it prints "capability: yes" or "capability: no" first, so the
// caller can tell that the run it meant actually happened.
#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include <QApplication>
#include <QMessageBox>
#include <QTreeWidget>

#include "bridgelib.h"
#include "main_window.h"
#include "secure_env.h"

namespace {

bool has_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[0].effective & (1u << CAP_NET_ADMIN)) != 0;
}

// The newest error report's text, closing every report so the next one stands alone.
QString take_error_report() {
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

bool exists(const char *name) { return if_nametoindex(name) != 0; }

int failures = 0;

void expect(bool ok, const char *what, const QString &detail = {}) {
  std::printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", what, detail.isEmpty() ? "" : ": ",
              qPrintable(detail));
  if (!ok) ++failures;
}

void check_with_capability(const char *to_add) {
  pontil_add_bridge_reply(to_add, nullptr);
  expect(take_error_report().isEmpty(), "Add Bridge shows no error");
  expect(exists(to_add), "Add Bridge made the bridge in the kernel");
  expect(select_bridge(to_add), "the list shows the new bridge");
  pontil_del_bridge(nullptr, nullptr);
  expect(take_error_report().isEmpty(), "Delete Bridge shows no error");
  expect(!exists(to_add), "Delete Bridge removed it from the kernel");
}

void check_without_capability(const char *to_add, const char *to_keep) {
  pontil_add_bridge_reply(to_add, nullptr);
  QString report = take_error_report();
  expect(report == "Can't add bridge: Operation not permitted", "Add Bridge is refused", report);
  expect(!exists(to_add), "no bridge was made");
  expect(select_bridge(to_keep), "the list shows the existing bridge");
  pontil_del_bridge(nullptr, nullptr);
  report = take_error_report();
  expect(report == "Can't delete bridge: Operation not permitted", "Delete Bridge is refused",
         report);
  expect(exists(to_keep), "the bridge is still there");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BRIDGE_TO_ADD BRIDGE_TO_KEEP\n", argv[0]);
    return 2;
  }
  pontil_secure_environment(&argc, argv);
  const bool capable = has_net_admin();
  std::printf("capability: %s\n", capable ? "yes" : "no");
  br_init();
  QApplication app(argc, argv);
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  if (capable)
    check_with_capability(argv[1]);
  else
    check_without_capability(argv[1], argv[2]);
  return failures == 0 ? 0 : 1;
}
