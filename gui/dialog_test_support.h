// Test support for the dialog tests: a fresh network namespace per case, the kernel as
// oracle, and lookups of the dialogs' windows.
#pragma once

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextDocumentFragment>
#include <QTreeWidget>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridgelib.h"
#include "change_runs.h"
#include "kernel_view.h"
#include "main_window.h"
#include "port.h"
#include "qt_test_main.h"
#include "sandbox.h"
#include "shell_test_support.h"
#include "stack.h"
#include "system_calls.h"
#include "toolkit/column_list.h"
#include "toolkit/property_box.h"

namespace dialog_test {

// A fresh namespace for the case (enter_case); a test that cannot have one cannot go on.
inline void enter_fresh_namespace(sandbox::sys_view view = sandbox::sys_view::own) {
  const std::string failure = enter_case(view);
  if (!failure.empty()) qFatal("%s", failure.c_str());
}

// Once per test binary: a namespace of its own and the main window that dialogs report on.
inline void start_tests() {
  enter_fresh_namespace();
  pontil_construct_main_window();
}

// Attaches a new veth port named name (peer name + "p") to bridge, up.
inline void add_port(const std::string &bridge, const std::string &name) {
  sandbox::make_veth({.end = name, .peer = name + "p", .master = bridge, .up = true});
}

// Each case: a fresh namespace with the bridge br0 and these ports, read into the model.
inline void start_case(const QStringList &ports) {
  enter_fresh_namespace();
  sandbox::must("ip link add br0 type bridge");
  for (const QString &port : ports) add_port("br0", port.toStdString());
  pontil_stack_window_update_all();
}

// Replaces the entry's text as typed keys would.
inline void type_into(QLineEdit *entry, const QString &text) {
  entry->selectAll();
  if (text.isEmpty())
    QTest::keyClick(entry, Qt::Key_Delete);
  else
    QTest::keyClicks(entry, text);
}

inline std::string bridge_attr(const std::string &bridge, const std::string &attr) {
  return kernel_view::sysfs(bridge + "/bridge/" + attr);
}

inline std::string port_attr(const std::string &port, const std::string &attr) {
  return kernel_view::sysfs(port + "/brport/" + attr);
}

inline QList<QWidget *> windows_titled(const QString &title) {
  QList<QWidget *> found;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) found.append(w);
  return found;
}

// The record of the one open bridge dialog for bridge, or nullptr.
inline bridge_config *bridge_dialog(const char *bridge) {
  QList<QWidget *> found = windows_titled(QString("Bridge [%1] - Configuration").arg(bridge));
  return found.size() == 1 ? pontil_bridge_config_of(found.first()) : nullptr;
}

inline port_config *port_dialog(const char *bridge, const char *port) {
  QList<QWidget *> found =
      windows_titled(QString("Bridge [%1] - Port [%2] - Configuration").arg(bridge, port));
  return found.size() == 1 ? pontil_port_config_of(found.first()) : nullptr;
}

// Runs the main loop until the changes asked are done, the helper's replies in; a helper
// that does not answer fails its request within the bridge layer's bound, so this ends.
inline void finish_changes() {
  while (pontil_changes_under_way())
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
}

inline void press(QWidget *box, property_box_button which) {
  QTest::mouseClick(property_box_standard_button(box, which), Qt::LeftButton);
}

// The Refresh button at the end of the box's button row.
inline QPushButton *refresh_button(QWidget *box) {
  for (QPushButton *b : box->findChildren<QPushButton *>(Qt::FindDirectChildrenOnly))
    if (b->text() == "Refresh") return b;
  return nullptr;
}

inline bool can_apply(QWidget *box) {
  return property_box_standard_button(box, property_box_button::ok)->isEnabled() &&
         property_box_standard_button(box, property_box_button::apply)->isEnabled();
}

inline QStringList column(QAbstractItemView *list, int column) {
  QStringList texts;
  QAbstractItemModel *model = list->model();
  for (int row = 0; row < model->rowCount(); ++row)
    texts.append(model->index(row, column).data().toString());
  return texts;
}

inline int row_count(QAbstractItemView *list) { return list->model()->rowCount(); }

// The tooltip that shows over a row's value: its own or the nearest of its row's.
inline QString row_tooltip(QWidget *value) {
  for (QWidget *w = value; w; w = w->parentWidget())
    if (!w->toolTip().isEmpty()) return QTextDocumentFragment::fromHtml(w->toolTip()).toPlainText();
  return {};
}

// The unit said after a row's value, "" where there is none.
inline QString row_unit(QWidget *value) {
  QLayout *layout = value->parentWidget()->layout();
  for (QLabel *label : value->parentWidget()->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
    if (layout->indexOf(label) > layout->indexOf(value)) return label->text();
  return {};
}

// The labels of the pages that show less than their whole text, in the smallest window that
// the dialog box allows, each with its width and its text's.
inline QStringList clipped_labels(QWidget *box, const QList<QWidget *> &pages) {
  QStringList clipped;
  if (!QTest::qWaitForWindowExposed(box)) return {"the dialog was never shown"};
  box->resize(box->minimumSizeHint());
  for (QWidget *page : pages) {
    property_box_notebook(box)->setCurrentWidget(page);
    QCoreApplication::processEvents();
    for (QLabel *label : page->findChildren<QLabel *>()) {
      // A label that breaks its text into lines shows it whole at any width.
      if (label->wordWrap()) continue;
      const int text = label->fontMetrics().horizontalAdvance(label->text());
      if (label->contentsRect().width() < text)
        clipped.append(
            QString("%1: %2 < %3").arg(label->text()).arg(label->contentsRect().width()).arg(text));
    }
  }
  return clipped;
}

// The open request for a line of text and a choice from a list, or nullptr.
inline QDialog *open_choice_request() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (auto *dialog = qobject_cast<QDialog *>(w))
      if (dialog->isVisible() && dialog->findChild<QComboBox *>()) return dialog;
  return nullptr;
}

// Types text, chooses choice and presses OK.
inline void answer_choice_request(QDialog *request, const QString &text, const QString &choice) {
  type_into(request->findChild<QLineEdit *>(), text);
  request->findChild<QComboBox *>()->setCurrentText(choice);
  QTest::mouseClick(request->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok),
                    Qt::LeftButton);
}

// Asks for a static entry through the MACs page's button and its request.
inline void add_static_entry(bridge_config *bc, const QString &address, const QString &port) {
  QTest::mouseClick(bc->mac_add_button, Qt::LeftButton);
  if (QDialog *request = open_choice_request()) answer_choice_request(request, address, port);
}

// The MAC list's row of an address, or -1.
inline int row_of_mac(bridge_config *bc, const QString &mac) {
  return int(column(bc->mac_clist, 2).indexOf(mac));
}

inline void select_mac_row(bridge_config *bc, const QString &mac) {
  clist_select_row(bc->mac_clist, row_of_mac(bc, mac));
}
// Calls take with the type, payload and payload length of each attribute in the bytes.
using attribute_taker = std::function<void(unsigned type, const unsigned char *, size_t)>;
inline void for_each_attribute(const unsigned char *at, size_t length,
                               const attribute_taker &take) {
  while (length >= RTA_LENGTH(0)) {
    rtattr attribute;
    std::memcpy(&attribute, at, sizeof attribute);
    if (attribute.rta_len < RTA_LENGTH(0) || attribute.rta_len > length) return;
    take(attribute.rta_type & NLA_TYPE_MASK, at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0));
    const size_t step = std::min<size_t>(RTA_ALIGN(attribute.rta_len), length);
    at += step;
    length -= step;
  }
}

// The same for the attributes nested in those of the type wanted.
inline void for_each_nested(const unsigned char *at, size_t length, unsigned wanted,
                            const attribute_taker &take) {
  for_each_attribute(at, length, [&](unsigned type, const unsigned char *payload, size_t n) {
    if (type == wanted) for_each_attribute(payload, n, take);
  });
}

// Counts the change requests that the bridge layer sends to rtnetlink while it lives, by what
// they set; they still go out.
class request_count {
 public:
  // Counts on the way to the send that was in place, the real one or another test's.
  request_count() {
    seen() = {};
    previous() = br_sys.send;
    br_sys.send = [](int fd, const void *buffer, size_t size, int flags) {
      note(static_cast<const unsigned char *>(buffer), size);
      return previous()(fd, buffer, size, flags);
    };
  }
  ~request_count() { br_sys.send = previous(); }
  request_count(const request_count &) = delete;
  request_count &operator=(const request_count &) = delete;

  // A port's IFLA_BRPORT_* settings and a bridge's IFLA_BR_* ones, by attribute.
  static long port_settings(unsigned attribute) { return count(seen().port, attribute); }
  static long bridge_settings(unsigned attribute) { return count(seen().bridge, attribute); }
  // Links taken up or down.
  static long link_states() { return seen().link_states; }

 private:
  struct requests {
    std::vector<unsigned> port, bridge;
    long link_states = 0;
  };
  static requests &seen() {
    static requests all;
    return all;
  }
  static decltype(br_sys.send) &previous() {
    static decltype(br_sys.send) send = nullptr;
    return send;
  }
  static long count(const std::vector<unsigned> &all, unsigned attribute) {
    return std::count(all.begin(), all.end(), attribute);
  }

  // RTM_SETLINK { ifinfomsg, IFLA_PROTINFO { settings } } for a port; RTM_NEWLINK { ifinfomsg,
  // IFLA_LINKINFO { kind, IFLA_INFO_DATA { settings } } } for a bridge, IFF_UP in ifi_change
  // for a link state.
  static void note(const unsigned char *message, size_t size) {
    nlmsghdr header;
    std::memcpy(&header, message, sizeof header);
    const size_t start = NLMSG_LENGTH(sizeof(ifinfomsg));
    if ((header.nlmsg_type != RTM_SETLINK && header.nlmsg_type != RTM_NEWLINK) || size < start)
      return;
    ifinfomsg link;
    std::memcpy(&link, message + NLMSG_HDRLEN, sizeof link);
    if (link.ifi_change & IFF_UP) ++seen().link_states;
    const unsigned char *attributes = message + start;
    const size_t length = std::min<size_t>(header.nlmsg_len, size) - start;
    for_each_nested(
        attributes, length, IFLA_PROTINFO,
        [](unsigned type, const unsigned char *, size_t) { seen().port.push_back(type); });
    for_each_nested(
        attributes, length, IFLA_LINKINFO, [](unsigned type, const unsigned char *data, size_t n) {
          if (type != IFLA_INFO_DATA) return;
          for_each_attribute(data, n, [](unsigned setting, const unsigned char *, size_t) {
            seen().bridge.push_back(setting);
          });
        });
  }
};

// Whether iproute2 shows the link administratively up.
inline bool link_is_up(const std::string &link) {
  const kernel_view::json links = kernel_view::ip_links("dev " + link);
  for (const kernel_view::json &flag : links[0]["flags"].items)
    if (flag.text == "UP") return true;
  return false;
}

// The Flags page's buttons, in its order.
inline QList<QCheckBox *> flag_buttons(port_config *pc) {
  return {pc->setlearning,      pc->setunicastflood, pc->setmcastflood,  pc->setbcastflood,
          pc->sethairpin,       pc->setisolated,     pc->setbpduguard,   pc->setrootblock,
          pc->setneighsuppress, pc->setfastleave,    pc->setmcasttoucast};
}

// Each flag of the port as `bridge -d -j link show` tells it, in the page's order.
inline QList<bool> kernel_flags(const std::string &port) {
  const kernel_view::json link = kernel_view::bridge_links("dev " + port)[0];
  QList<bool> flags;
  for (const char *word : kernel_view::port_flag_words) flags.append(link[word].flag);
  return flags;
}

inline QList<bool> shown_flags(port_config *pc) {
  QList<bool> flags;
  for (QCheckBox *button : flag_buttons(pc)) flags.append(button->isChecked());
  return flags;
}

// Clicks a check button as the keyboard does, on whichever page it is.
inline void toggle(QAbstractButton *button) { QTest::keyClick(button, Qt::Key_Space); }

// Clicks a dialog's "Up" button and applies, twice over: what each Apply did, one line each,
// "requests 1, kernel up, shown up" when it sent one request and the kernel and the button
// then agree.
inline QString switch_link_twice(QWidget *box, QAbstractButton *up, const std::string &link) {
  QString done;
  for (int i = 0; i < 2; ++i) {
    toggle(up);
    request_count requests;
    press(box, property_box_button::apply);
    done += QString("requests %1, kernel %2, shown %3\n")
                .arg(requests.link_states())
                .arg(link_is_up(link) ? "up" : "down")
                .arg(up->isChecked() ? "up" : "down");
  }
  return done;
}

// Closes every dialog and report left open and lets Qt delete them.
inline void close_all_windows() {
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (w == ma.app) continue;
    if (pontil_bridge_config_of(w) || pontil_port_config_of(w))
      property_box_destroy(w);
    else if (auto *dialog = qobject_cast<QDialog *>(w))
      dialog->close();
  }
  shown_reports(ma.app);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace dialog_test
