// Tests that every user action re-reads the bridge model once, and which views follow it.

#include <QPushButton>
#include <QTreeWidget>
#include <functional>
#include <iterator>

#include "dialog_test_support.h"
#include "model_lines.h"
#include "system_calls.h"
#include "toolkit/column_list.h"

using namespace dialog_test;

namespace {

// Model rebuilds, counted through the bridge layer's seam: each asks one dump of the bridges'
// links (the general family's; the ports' is the bridge family's).
int rebuilds = 0;

ssize_t counting_send(int fd, const void *buffer, size_t size, int flags) {
  if (model_text::starts_a_full_read(buffer, size))
    rebuilds++;
  return br_real_system_calls.send(fd, buffer, size, flags);
}

// The dialogs and the stack window that a user has open while acting.
struct open_views {
  bridge_config *bc;
  port_config *pc;
  stack_window *sw;
};

open_views views;

void edit(QLineEdit *entry) { type_into(entry, entry->text() + "0"); }

struct user_action {
  const char *name;
  std::function<void()> act;
  bool main_list_rebuilt;
};

const user_action user_actions[] = {
    {"main window Refresh", [] { pontil_refresh_bridge_list(nullptr, nullptr); }, true},
    {"Add Bridge", [] { pontil_add_bridge_reply("br1", nullptr); }, true},
    {"Delete Bridge",
     [] {
       pontil_del_bridge(nullptr, nullptr);
       answer_question(ma.app);
     },
     true},
    {"bridge dialog Refresh",
     [] { QTest::mouseClick(refresh_button(views.bc->property_box), Qt::LeftButton); }, true},
    {"bridge dialog Apply",
     [] {
       edit(views.bc->setageing);
       press(views.bc->property_box, property_box_button::apply);
     },
     true},
    {"bridge dialog OK",
     [] {
       edit(views.bc->setageing);
       press(views.bc->property_box, property_box_button::ok);
     },
     true},
    {"Refresh Interface List", [] { QTest::mouseClick(views.bc->refresh_button, Qt::LeftButton); },
     false},
    {"Refresh MAC list", [] { QTest::mouseClick(views.bc->mac_refresh_button, Qt::LeftButton); },
     false},
    {"Add Interface", [] { pontil_bridge_add_interface_callback("v1", views.bc); }, false},
    {"Delete Selected Interface",
     [] {
       clist_select_row(views.bc->interface_clist, 0);
       QTest::mouseClick(views.bc->remove_button, Qt::LeftButton);
       answer_question(views.bc->property_box);
     },
     false},
    {"port dialog Refresh",
     [] { QTest::mouseClick(refresh_button(views.pc->property_box), Qt::LeftButton); }, false},
    {"port dialog Apply",
     [] {
       edit(views.pc->setpathcost);
       press(views.pc->property_box, property_box_button::apply);
     },
     false},
    {"stack window Refresh", [] { QTest::mouseClick(views.sw->refresh_button, Qt::LeftButton); },
     false},
};

}  // namespace

class refresh_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    start_tests();
    br_sys.send = counting_send;
  }

  // br0 with the port v0 and the spare interface v1; the main list with br0 selected, a
  // stack window, and the dialogs of br0 and of v0.
  void init() {
    start_case({"v0"});
    sandbox::make_veth({"v1", "v1p"});
    pontil_refresh_bridge_list(nullptr, nullptr);
    clist_select_row(ma.bridge_clist, 0);
    pontil_stack_build_window(&ma);
    views.sw = pontil_stack_window_nth(0);
    pontil_bridge_preferences("br0", &ma);
    views.bc = bridge_dialog("br0");
    pontil_port_preferences("v0", "br0", &ma);
    views.pc = port_dialog("br0", "v0");
    QVERIFY(views.sw && views.bc && views.pc);
  }

  void cleanup() {
    if (pontil_stack_window_count() > 0) views.sw->window->close();
    close_all_windows();
    QCOMPARE(pontil_stack_window_count(), 0);
  }

  void one_rebuild_per_action_data() {
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(std::size(user_actions)); ++i)
      // clang-format off
      QTest::newRow(user_actions[i].name) << i;
    // clang-format on
  }

  // Each action reads the model once: the stack window follows the new records, and the main
  // list is rebuilt (losing its selection) by the actions that refresh every view.
  void one_rebuild_per_action() {
    QFETCH(int, index);
    const user_action &action = user_actions[index];
    rebuilds = 0;
    action.act();
    QCOMPARE(rebuilds, 1);
    QVERIFY(shown_reports(ma.app).isEmpty());
    QCOMPARE(views.sw->n_bridges, pontil_stack_count_bridges());
    if (bridge_list) QCOMPARE(views.sw->bridges[0]->br, bridge_list);
    QCOMPARE(clist_selection(ma.bridge_clist).empty(), action.main_list_rebuilt);
    QCOMPARE(clist_row_count(ma.bridge_clist), pontil_stack_count_bridges());
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<refresh_test>(argc, argv); }

#include "refresh_test.moc"
