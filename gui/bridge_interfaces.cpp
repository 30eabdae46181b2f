// The bridge dialog's Interfaces page: the bridge's ports, attach, detach and port details.
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "config_window.h"
#include "notifier.h"
#include "util.h"
#include "windows.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/column_list.h"
#include "toolkit/property_box.h"
#include "toolkit/question_dialog.h"
#include "toolkit/request_dialog.h"
#include "toolkit/scrolled_window.h"
#include "toolkit/widgets.h"

namespace {

struct interface_button {
  QPushButton *bridge_config::*field;
  const char *icon;
  const char *text;
  void (*handler)(QWidget *widget, bridge_config *bc);
};

const interface_button interface_buttons[] = {
    {&bridge_config::add_button, "Add", "Add Interface", pontil_bridge_add_interface},
    {&bridge_config::remove_button, "Remove", "Delete Selected Interface",
     pontil_bridge_del_interface},
    {&bridge_config::properties_button, "Properties", "More Info About Selected Interface",
     pontil_bridge_query_interface},
    {&bridge_config::refresh_button, "Refresh", "Refresh Interface List",
     pontil_bridge_refresh_interface_list},
};

// The kernel's names are at most IFNAMSIZ - 1 bytes: a longer one is never an interface.
constexpr int interface_name_max_bytes = IFNAMSIZ - 1;

// Why the interface of that name can be no bridge's port, or nullptr where the kernel may
// take it.
const char *never_a_port(const char *name) {
  if (br_interface_is_loopback(name)) return "it is the loopback interface";
  if (br_find_bridge(name)) return "it is a bridge itself";
  return nullptr;
}

// The interfaces that could become ports, by name: every interface of the namespace but the
// loopback, the bridges and their ports, as the model last read them.
std::vector<std::string> attachable_interfaces() {
  std::set<int> taken;
  for (const bridge *br = bridge_list; br; br = br->next) {
    taken.insert(br->ifindex);
    for (const port *p = br->first_port; p; p = p->next) taken.insert(p->ifindex);
  }
  std::vector<std::string> names;
  if (struct if_nameindex *all = if_nameindex()) {
    for (const struct if_nameindex *i = all; i->if_index != 0; ++i) {
      const int ifindex = br_interface_index(i->if_name);
      if (ifindex != 0 && !taken.count(ifindex) && !br_interface_is_loopback(i->if_name))
        names.push_back(i->if_name);
    }
    if_freenameindex(all);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The name of a port's interface: empty for one that went away since the last read.
std::string interface_name(const port *p) {
  char name[IF_NAMESIZE] = "";
  if (!br_interface_name(p->ifindex, name)) name[0] = '\0';
  return name;
}

clist_texts interface_row(const port *p, const std::string &name) {
  char id[8];
  std::snprintf(id, sizeof id, "%.4x", p->info.port_id);
  return {name, std::to_string(p->index), id, br_get_state_name(p->info.state)};
}

void build_button_column(bridge_config *bc) {
  bc->button_vbox = vbox_new(true, 5);
  box_pack_start(bc->interfaces_hbox, bc->button_vbox, true, true, 0);
  for (const interface_button &b : interface_buttons) {
    QPushButton *button = pontil_gnome_stock_button(b.icon, b.text);
    bc->*b.field = button;
    box_pack_start(bc->button_vbox, button, true, true, 0);
    auto handler = b.handler;
    button_on_clicked(button, property_box_handler_context(bc->property_box),
                      [bc, button, handler] { handler(button, bc); });
  }
}

// The interface name of the selected row as the kernel has it (the Device column shows it
// decoded), or false after telling the user why there is none.
bool selected_device(bridge_config *bc, std::string *name) {
  int row = pontil_get_selected_row(clist_selection(bc->interface_clist));
  if (row < 0) {
    pontil_dump_error(bc->property_box, "Please select an interface.");
    return false;
  }
  if (!clist_get_row_data(bc->interface_clist, row, name)) {
    pontil_dump_error(bc->property_box, "Can't get selected item");
    return false;
  }
  return true;
}

// After a port came or went: one re-read for both lists.
void refresh_lists(bridge_config *bc) {
  pontil_refresh_views(refresh_scope::record_views);
  pontil_bridge_fill_mac_list(bc);
  pontil_bridge_fill_interface_list(bc);
}

// Attaches the interface the user named, finding the bridge again as it is now.
void attach_interface(bridge_config *bc, const char *text) {
  QWidget *window = bc->property_box;
  if (!*text) {
    pontil_dump_error(window, "Please enter the name of an interface to add.");
    return;
  }
  bridge *br = br_find_bridge(bc->bridge_name);
  if (!br) {
    pontil_dump_error(window, "Can't add interface, bridge '%s' not found.", bc->bridge_name);
    return;
  }
  const int ifindex = br_interface_index(text);
  if (ifindex == 0) {
    pontil_dump_error(window, "Can't add interface, interface '%s' does not exist!", text);
    return;
  }
  if (const char *why = never_a_port(text)) {
    pontil_dump_error(window, "'%s' cannot be a bridge port: %s.", text, why);
    return;
  }
  int err = br_add_interface(br, ifindex);
  if (err == 0) {
    refresh_lists(bc);
    return;
  }
  if (err == EBUSY) {
    pontil_dump_error(window,
                      "Device '%s' is already a number of a bridge; can't enslave it to "
                      "bridge '%s'.",
                      text, br->ifname);
  } else {
    pontil_perror(window, "Can't add interface");
  }
  pontil_bridge_refresh_interface_list(nullptr, bc);
}

// Detaches the interface once the user said so, finding the bridge and the interface again:
// either may have gone while the question was open.
void detach_interface(bridge_config *bc, const std::string &name) {
  QWidget *window = bc->property_box;
  bridge *br = br_find_bridge(bc->bridge_name);
  if (!br) {
    pontil_dump_error(window, "Can't find bridge '%s'.", bc->bridge_name);
    return;
  }
  const int ifindex = br_interface_index(name.c_str());
  if (ifindex == 0) {
    pontil_dump_error(window, "Can't delete interface, interface '%s' does not exist!",
                      name.c_str());
    return;
  }
  int err = br_del_interface(br, ifindex);
  if (err == 0) {
    refresh_lists(bc);
  } else if (err == EINVAL) {
    pontil_dump_error(window, "Device '%s' is not a slave of '%s', can't delete interface.",
                      name.c_str(), br->ifname);
  } else {
    pontil_perror(window, "Can't delete interface");
  }
}

}  // namespace

void pontil_bridge_construct_interface_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bc->interfaces_vbox = vbox_new(false, 5);
  container_set_border_width(bc->interfaces_vbox, 10);
  char caption[128];
  std::snprintf(caption, sizeof caption, "Interfaces connected to bridge '%s'", bc->bridge_name);
  bc->interfaces_label = label_new(caption);
  box_pack_start(bc->interfaces_vbox, bc->interfaces_label, false, false, 0);
  bc->interfaces_hbox = hbox_new(true, 5);
  box_pack_start(bc->interfaces_vbox, bc->interfaces_hbox, false, false, 0);
  bc->interfaces_scrolled_window = scrolled_window_new();
  box_pack_start(bc->interfaces_hbox, bc->interfaces_scrolled_window, true, true, 0);
  bc->interface_clist =
      clist_new_with_titles({"Device", "Index", "Id", "State"}, selection_mode::single);
  scrolled_window_add(bc->interfaces_scrolled_window, bc->interface_clist);
  pontil_bridge_add_traffic_columns(bc);
  build_button_column(bc);
  property_box_append_page(bc->property_box, bc->interfaces_vbox, "Interfaces");
}

void pontil_bridge_construct_interface_list(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  std::vector<clist_texts> rows;
  std::vector<std::string> names;
  for (const port *p = br->first_port; p; p = p->next) {
    names.push_back(interface_name(p));
    rows.push_back(interface_row(p, names.back()));
  }
  const int first = clist_append_rows(bc->interface_clist, rows);
  for (int i = 0; i < int(names.size()); ++i)
    clist_set_row_data(bc->interface_clist, first + i, names[size_t(i)]);
  for (int column = 0; column < 4; ++column)
    clist_set_column_auto_resize(bc->interface_clist, column, true);
}

void pontil_bridge_refresh_interface_list(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  pontil_refresh_views(refresh_scope::record_views);
  pontil_bridge_fill_interface_list(bc);
}

void pontil_bridge_fill_interface_list(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  clist_clear(bc->interface_clist);
  pontil_bridge_construct_interface_list(bc);
}

void pontil_bridge_add_interface(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  // Owned by the property box: a reply after the dialog has closed reaches no one.
  request_choice_dialog(
      bc->property_box, "Enter a name from the interface you want to add to the bridge",
      attachable_interfaces(), interface_name_max_bytes, pontil_bridge_add_interface_callback, bc,
      bc->property_box, pontil_interface_name_fault);
}

void pontil_bridge_add_interface_callback(const char *text, void *data) {
  if (!text) return;
  pontil_return_if_fail(data != NULL);
  auto *bc = static_cast<bridge_config *>(data);
  config_run_changes(bc->property_box,
                     [bc, name = std::string(text)] { attach_interface(bc, name.c_str()); });
}

void pontil_bridge_del_interface(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  if (!br_find_bridge(bc->bridge_name)) {
    pontil_dump_error(bc->property_box, "Can't find bridge '%s'.", bc->bridge_name);
    return;
  }
  std::string name;
  if (!selected_device(bc, &name)) return;
  const std::string question =
      "Remove interface '" + name + "' from bridge '" + bc->bridge_name + "'?";
  // Owned by the property box: an answer after the dialog has closed reaches no one.
  question_dialog(
      bc->property_box, question.c_str(), "Remove",
      [bc, name] {
        config_run_changes(bc->property_box, [bc, name] { detach_interface(bc, name); });
      },
      bc->property_box);
}

void pontil_bridge_query_interface(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  std::string name;
  if (!selected_device(bc, &name)) return;
  // Told over this dialog, whose action it was, where the port has left since the list was
  // filled; the port dialog itself could tell it over the main window only.
  bridge *br = br_find_bridge(bc->bridge_name);
  if (!br || !br_find_port(br, name.c_str())) {
    pontil_dump_error(bc->property_box, "Can't find port '%s'.", name.c_str());
    return;
  }
  pontil_port_preferences(name.c_str(), bc->bridge_name, bc->parent);
}
