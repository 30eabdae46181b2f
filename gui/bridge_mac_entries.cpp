// The MACs page's static entries: Add Static Entry, Delete Entry and Flush Learnt Entries, in
// the page's row of buttons. The list shows what they change by itself, from the kernel's
// notices.
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include <QPushButton>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "config_window.h"
#include "mac_address.h"
#include "notifier.h"
#include "util.h"
#include "windows.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/property_box.h"
#include "toolkit/question_dialog.h"
#include "toolkit/request_dialog.h"
#include "toolkit/widgets.h"

namespace {

std::string interface_name(int ifindex) {
  char name[IF_NAMESIZE] = "";
  return br_interface_name(ifindex, name) ? name : "";
}

// The bridge's ports by interface name, in the order of their numbers.
std::vector<std::string> port_names(const bridge *br) {
  std::vector<std::string> names;
  for (const port *p = br->first_port; p; p = p->next) {
    std::string name = interface_name(p->ifindex);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

const port *port_numbered(const bridge *br, int port_no) {
  if (port_no < 0 || port_no >= int(std::size(br->ports))) return nullptr;
  return br->ports[port_no];
}

// What the kernel holds now of the selected row's address.
bool selected_facts(bridge_config *bc, fdb_entry *entry, fdb_entry_facts *facts) {
  bridge *br = br_find_bridge(bc->bridge_name);
  if (!br || !pontil_bridge_selected_mac_entry(bc, entry)) return false;
  return br_read_fdb_entry(br, entry->mac_addr, facts) == 0;
}

// A learnt entry's address and port, which the user may mean to make static.
void learnt_selection(bridge_config *bc, std::string *address, std::string *port_name) {
  fdb_entry entry;
  fdb_entry_facts facts;
  if (!selected_facts(bc, &entry, &facts) || facts.is_local || facts.is_static) return;
  *address = mac_address_text(entry.mac_addr);
  *port_name = interface_name(facts.ifindex);
}

// The list follows the kernel's notices; without them it is read again.
void show_change(bridge_config *bc) {
  if (!pontil_listening()) pontil_bridge_fill_mac_list(bc);
}

// The port by the name the user chose, if it is still a port of the dialog's bridge: every
// refresh rebuilds the model, and the port may have gone to another bridge meanwhile.
port *chosen_port(bridge_config *bc, const std::string &name) {
  QWidget *window = bc->property_box;
  bridge *br = br_find_bridge(bc->bridge_name);
  if (!br) {
    pontil_dump_error(window, "Can't find bridge '%s'.", bc->bridge_name);
    return nullptr;
  }
  port *p = br_find_port(br, name.c_str());
  if (!p)
    pontil_dump_error(window, "'%s' is not a port of bridge '%s'; the entry is left as it is.",
                      name.c_str(), bc->bridge_name);
  return p;
}

void add_entry(bridge_config *bc, const std::string &text, const std::string &port_name) {
  mac_address addr;
  if (!mac_address_refusal(text, &addr).empty()) return;
  port *p = chosen_port(bc, port_name);
  if (!p) return;
  const int err = br_add_fdb_entry(p, addr.data());
  if (err == 0) return show_change(bc);
  QWidget *window = bc->property_box;
  // The layer refuses a port that the kernel no longer has on this bridge, before any request.
  if (err == EINVAL && !*br_failure_text()) {
    pontil_dump_error(window, "'%s' is not a port of bridge '%s'; the entry is left as it is.",
                      port_name.c_str(), bc->bridge_name);
    return;
  }
  std::string what = "Can't add static entry ";
  what += mac_address_text(addr.data());
  what += " on ";
  what += port_name;
  pontil_perror(window, what.c_str());
}

void delete_entry(bridge_config *bc, const mac_address &addr, const std::string &port_name) {
  port *p = chosen_port(bc, port_name);
  if (!p) return;
  if (br_del_fdb_entry(p, addr.data()) == 0) return show_change(bc);
  std::string what = "Can't delete static entry ";
  what += mac_address_text(addr.data());
  what += " on ";
  what += port_name;
  pontil_perror(bc->property_box, what.c_str());
}

void flush_entries(bridge_config *bc) {
  QWidget *window = bc->property_box;
  bridge *br = br_find_bridge(bc->bridge_name);
  if (!br) {
    pontil_dump_error(window, "Can't find bridge '%s'.", bc->bridge_name);
    return;
  }
  if (br_flush_fdb(br) == 0) return show_change(bc);
  std::string what = "Can't flush the learnt entries of bridge '";
  what += bc->bridge_name;
  what += "'";
  pontil_perror(window, what.c_str());
}

// Why Delete Entry cannot take the selected row, or nullptr where it can: a learnt entry ages
// by itself, and a local one is the port's own address.
const char *why_not_deletable(bridge_config *bc) {
  fdb_entry entry;
  if (!pontil_bridge_selected_mac_entry(bc, &entry)) return "Select a static entry to delete it.";
  const char *local = "A local entry is the port's own address.";
  if (entry.is_local) return local;
  fdb_entry_facts facts;
  if (!selected_facts(bc, &entry, &facts)) return "The kernel's table no longer holds this entry.";
  if (facts.is_local) return local;
  if (!facts.is_static)
    return "A learnt entry ages out by itself; Flush Learnt Entries removes them all.";
  const bridge *br = br_find_bridge(bc->bridge_name);
  const port *p = br ? port_numbered(br, entry.port_no) : nullptr;
  if (!p || p->ifindex != facts.ifindex) return "The entry has moved to another port.";
  return nullptr;
}

struct mac_button {
  QPushButton *bridge_config::*field;
  const char *icon;
  const char *text;
  void (*handler)(QWidget *widget, bridge_config *bc);
};

const mac_button mac_buttons[] = {
    {&bridge_config::mac_add_button, "Add", "Add Static Entry", pontil_bridge_add_mac_entry},
    {&bridge_config::mac_delete_button, "Remove", "Delete Entry", pontil_bridge_del_mac_entry},
    {&bridge_config::mac_flush_button, "Remove", "Flush Learnt Entries",
     pontil_bridge_flush_mac_entries},
    {&bridge_config::mac_refresh_button, "Refresh", "Refresh MAC list",
     pontil_bridge_refresh_mac_list},
};

// The page's buttons in one row below the list.
void build_mac_buttons(bridge_config *bc) {
  QWidget *row = hbox_new(false, 5);
  for (const mac_button &b : mac_buttons) {
    QPushButton *button = pontil_gnome_stock_button(b.icon, b.text);
    bc->*b.field = button;
    box_pack_start(row, button, false, false, 0);
    auto handler = b.handler;
    button_on_clicked(button, property_box_handler_context(bc->property_box),
                      [bc, button, handler] { handler(button, bc); });
  }
  box_pack_start(bc->macs_vbox, row, false, false, 0);
}

}  // namespace

void pontil_bridge_construct_mac_buttons(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  build_mac_buttons(bc);
  pontil_bridge_follow_mac_list(bc, [bc] { pontil_bridge_follow_mac_selection(bc); });
  pontil_bridge_follow_mac_selection(bc);
}

void pontil_bridge_add_mac_entry(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  QWidget *window = bc->property_box;
  const bridge *br = br_find_bridge(bc->bridge_name);
  if (!br) {
    pontil_dump_error(window, "Can't find bridge '%s'.", bc->bridge_name);
    return;
  }
  std::vector<std::string> ports = port_names(br);
  if (ports.empty()) {
    pontil_dump_error(window,
                      "Bridge '%s' has no ports: a static entry needs a port to forward to.",
                      bc->bridge_name);
    return;
  }
  std::string address, port_name;
  learnt_selection(bc, &address, &port_name);
  std::string prompt = "A static entry of bridge '";
  prompt += bc->bridge_name;
  prompt += "': frames to the address go to the port, and it never ages.";
  text_and_choice_request request = {
      prompt.c_str(),
      "MAC address",
      address,
      32,
      "Port",
      std::move(ports),
      port_name,
      [](const std::string &text, const std::string &) {
        mac_address addr;
        return mac_address_refusal(text, &addr);
      },
      [bc](const std::string &text, const std::string &choice) {
        config_run_changes(bc->property_box, [bc, text, choice] { add_entry(bc, text, choice); });
      },
  };
  // Owned by the property box: a reply after the dialog has closed reaches no one.
  request_text_and_choice(window, std::move(request), bc->property_box);
}

void pontil_bridge_del_mac_entry(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  fdb_entry entry;
  fdb_entry_facts facts;
  if (!selected_facts(bc, &entry, &facts) || !facts.is_static) {
    pontil_dump_error(bc->property_box, "Please select a static entry.");
    return;
  }
  mac_address addr;
  std::copy(std::begin(entry.mac_addr), std::end(entry.mac_addr), addr.begin());
  const std::string port_name = interface_name(facts.ifindex);
  std::string question = "Delete the static entry ";
  question += mac_address_text(addr.data());
  question += " on ";
  question += port_name;
  question += " from bridge '";
  question += bc->bridge_name;
  question += "'?";
  // Owned by the property box: an answer after the dialog has closed reaches no one.
  question_dialog(
      bc->property_box, question.c_str(), "Delete",
      [bc, addr, port_name] {
        config_run_changes(bc->property_box,
                           [bc, addr, port_name] { delete_entry(bc, addr, port_name); });
      },
      bc->property_box);
}

void pontil_bridge_flush_mac_entries(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  std::string question = "Flush the learnt entries of bridge '";
  question += bc->bridge_name;
  question += "'? Static and local entries stay.";
  question_dialog(
      bc->property_box, question.c_str(), "Flush",
      [bc] { config_run_changes(bc->property_box, [bc] { flush_entries(bc); }); },
      bc->property_box);
}

void pontil_bridge_follow_mac_selection(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  pontil_return_if_fail(bc->mac_delete_button != NULL);
  const char *why = why_not_deletable(bc);
  widget_set_sensitive(bc->mac_delete_button, why == nullptr);
  widget_set_tooltip(bc->mac_delete_button, why ? why : "Deletes the selected static entry.");
}
