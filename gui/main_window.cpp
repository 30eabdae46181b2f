// The main window: the list of every bridge, its menus, toolbar and popup, and its commands.
#include "main_window.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <QMenu>
#include <QStatusBar>
#include <QTreeWidget>

#include "bridgelib.h"
#include "change_runs.h"
#include "kernel_events.h"
#include "notifier.h"
#include "util.h"
#include "windows.h"

#include "toolkit/about_box.h"
#include "toolkit/app_window.h"
#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/column_list.h"
#include "toolkit/main_loop.h"
#include "toolkit/question_dialog.h"
#include "toolkit/request_dialog.h"
#include "toolkit/scrolled_window.h"
#include "toolkit/window.h"

main_app ma;

namespace {

// The kernel's names are at most IFNAMSIZ - 1 bytes.
constexpr int bridge_name_max_bytes = 15;

// clang-format off
const ui_item file_menu[] = {
    {ui_kind::item, "Export _Configuration...", "Save The Bridges As Network Configuration",
     pontil_export_configuration, nullptr, {}},
    {ui_kind::item, "Compare with _Saved Configuration...",
     "Compare The Bridges With A Saved Configuration", pontil_compare_configuration, nullptr, {}},
    {ui_kind::separator, nullptr, nullptr, nullptr, nullptr, {}},
    {ui_kind::exit_item, nullptr, nullptr, pontil_close_app, nullptr, {}},
};

const ui_item edit_menu[] = {
    {ui_kind::item, "Add Bridge", "Add A Bridge", pontil_add_bridge, "Add", {}},
    {ui_kind::item, "Delete Bridge", "Delete The Selected Bridge", pontil_del_bridge, "Remove",
     {}},
    {ui_kind::item, "Edit Bridge", "Edit The Selected Bridge", pontil_display_info_bridge,
     "Properties", {}},
};

const ui_item view_menu[] = {
    {ui_kind::item, "Refresh", "Refresh Bridge List", pontil_refresh_bridge_list, "Refresh", {}},
    {ui_kind::separator, nullptr, nullptr, nullptr, nullptr, {}},
    {ui_kind::item, "Stack", "Display Stack Window", pontil_display_stack, "Stack", {}},
};

const ui_item help_menu[] = {
    {ui_kind::about_item, nullptr, nullptr, pontil_display_about, nullptr, {}},
};

const ui_item main_menu[] = {
    {ui_kind::subtree, "_File", nullptr, nullptr, nullptr, file_menu},
    {ui_kind::subtree, "_Edit", nullptr, nullptr, nullptr, edit_menu},
    {ui_kind::subtree, "_View", nullptr, nullptr, nullptr, view_menu},
    {ui_kind::subtree, "_Help", nullptr, nullptr, nullptr, help_menu},
};

const ui_item popup_items[] = {
    {ui_kind::item, "Add Bridge", "Add A Bridge", pontil_add_bridge, "Add", {}},
    {ui_kind::item, "Delete Bridge", "Delete The Selected Bridge", pontil_del_bridge, "Remove",
     {}},
    {ui_kind::item, "Edit Bridge", "Edit The Selected Bridge", pontil_display_info_bridge,
     "Properties", {}},
    {ui_kind::separator, nullptr, nullptr, nullptr, nullptr, {}},
    {ui_kind::item, "Refresh", "Refresh Bridge List", pontil_refresh_bridge_list, "Refresh", {}},
    {ui_kind::separator, nullptr, nullptr, nullptr, nullptr, {}},
    {ui_kind::item, "Stack", "Display Stack Window", pontil_display_stack, "Stack", {}},
};

const ui_item toolbar_items[] = {
    {ui_kind::item, "Add Bridge", "Add a new bridge", pontil_add_bridge, "Add", {}},
    {ui_kind::item, "Delete Bridge", "Delete the selected bridge", pontil_del_bridge, "Remove",
     {}},
    {ui_kind::item, "Edit Bridge", "Edit the selected bridge", pontil_display_info_bridge,
     "Properties", {}},
    {ui_kind::separator, nullptr, nullptr, nullptr, nullptr, {}},
    {ui_kind::item, "Stack", "Display Stack Window", pontil_display_stack, "Stack", {}},
    {ui_kind::separator, nullptr, nullptr, nullptr, nullptr, {}},
    {ui_kind::item, "Refresh", "Refresh bridge list", pontil_refresh_bridge_list, "Refresh", {}},
    {ui_kind::separator, nullptr, nullptr, nullptr, nullptr, {}},
    {ui_kind::item, "Exit", "Exit the program", pontil_close_app, "Quit", {}},
};
// clang-format on

const char *const about_authors[] = {"The pontil developers"};
const char about_text[] =
    "pontil shows the Linux kernel's Ethernet bridges with their ports, spanning-tree state and "
    "forwarding tables, and creates and deletes bridges, attaches and detaches their ports and "
    "changes their spanning-tree settings.";

// The name of the selected row's bridge as the kernel has it (column 0 shows it decoded), or
// false when nothing or nothing readable is selected; *selected tells which.
bool selected_bridge_name(std::string *name, bool *selected) {
  const int row = pontil_get_selected_row(clist_selection(ma.bridge_clist));
  *selected = row >= 0;
  return *selected && clist_get_row_data(ma.bridge_clist, row, name);
}

// Interface names are bytes: shown decoded, acted on as the kernel has them.
std::string name_of(const bridge &br) {
  return std::string(br.ifname, strnlen(br.ifname, sizeof br.ifname));
}

int port_count(const bridge &br) {
  int n = 0;
  for (const port *p = br.first_port; p; p = p->next) ++n;
  return n;
}

// A row's cells: the name, the identifier, STP, whether the bridge is up ("" while its link
// settings are unread) and how many ports it has.
clist_texts row_texts(const bridge &br) {
  char id[pontil_text_form_size];
  pontil_dump_bridge_id(id, &br.info.bridge_id);
  return {name_of(br), id, br.info.stp_enabled ? "yes" : "no",
          br.settings.read ? (br.settings.up ? "yes" : "no") : "", std::to_string(port_count(br))};
}

// The name each listed bridge had at its row's last writing, by interface index: a bridge
// renamed is found by its old name.
std::map<int, std::string> listed;
// The bridges that the kernel's notices named since the list was last written.
std::set<int> changed_bridges;

void rebuild_bridge_list() {
  clist_clear(ma.bridge_clist);
  listed.clear();
  pontil_construct_bridge_list();
}

int row_named(const std::string &name) {
  std::string data;
  for (int row = 0; row < clist_row_count(ma.bridge_clist); ++row)
    if (clist_get_row_data(ma.bridge_clist, row, &data) && data == name) return row;
  return -1;
}

const bridge *bridge_with_index(int ifindex) {
  for (const bridge *br = bridge_list; br; br = br->next)
    if (br->ifindex == ifindex) return br;
  return nullptr;
}

// Writes the row of that bridge alone: added, rewritten or taken away as the model has it.
void redraw_row(int ifindex) {
  const auto was = listed.find(ifindex);
  const int row = was == listed.end() ? -1 : row_named(was->second);
  const bridge *br = bridge_with_index(ifindex);
  if (!br) {
    if (row >= 0) clist_remove_row(ma.bridge_clist, row);
    listed.erase(ifindex);
    return;
  }
  const std::string name = name_of(*br);
  listed[ifindex] = name;
  if (row < 0) {
    clist_append_rows(ma.bridge_clist, {row_texts(*br)}, {name});
    return;
  }
  // Its data first: the new texts may move the row in a sorted list.
  clist_set_row_data(ma.bridge_clist, row, name);
  clist_set_row_texts(ma.bridge_clist, row, row_texts(*br));
}

// The list holds copies of the bridges' texts: it follows the refreshes of every view. The
// user's own refresh starts it afresh; the kernel's changes redraw the rows of the bridges
// they named, and changes that went untold the whole list, the selected bridge kept.
void redraw_bridge_list(void *, refresh_scope cause) {
  const std::set<int> bridges = std::move(changed_bridges);
  changed_bridges.clear();
  if (cause == refresh_scope::kernel_changes) {
    for (int ifindex : bridges) redraw_row(ifindex);
  } else if (cause < refresh_scope::kernel_changes) {
    rebuild_bridge_list();
  } else {
    pontil_refill_keeping_selection(ma.bridge_clist, rebuild_bridge_list);
  }
}

// Notes the bridges that the kernel's records name, for the re-read they bring.
void note_changes(void *, const br_event *events, int count) {
  for (const br_event *e = events; e != events + count; ++e)
    if (e->change != br_change::fdb_entry_added && e->change != br_change::fdb_entry_removed &&
        e->bridge_ifindex > 0)
      changed_bridges.insert(e->bridge_ifindex);
}

// Delete Bridge takes the selected bridge: without one it is insensitive.
void follow_selection() {
  const bool selected = !clist_selection(ma.bridge_clist).empty();
  ui_set_sensitive(ma.app, pontil_del_bridge, selected);
  ui_set_sensitive(ma.popup_menu, pontil_del_bridge, selected);
}

}  // namespace

void pontil_construct_main_window(void) {
  listed.clear();
  changed_bridges.clear();
  ma.app = app_new("pontil", "pontil", pontil_close_app, nullptr);
  ma.appbar = app_create_appbar(ma.app);
  widget_show(ma.appbar);
  ma.vbox = vbox_new(false, 2);
  app_set_contents(ma.app, ma.vbox);
  widget_show(ma.vbox);
  ma.scrolled_window = scrolled_window_new();
  box_pack_start(ma.vbox, ma.scrolled_window, true, true, 2);
  widget_show(ma.scrolled_window);
  ma.bridge_clist = clist_new_with_titles(
      {"Bridge Name", "Bridge Id", "STP enabled", "Up", "Ports"}, selection_mode::single);
  clist_set_sortable(ma.bridge_clist);
  scrolled_window_add(ma.scrolled_window, ma.bridge_clist);
  widget_show(ma.bridge_clist);
  ma.popup_menu = popup_menu_new(popup_items);
  popup_menu_attach(ma.popup_menu, ma.bridge_clist, nullptr);
  app_create_menus(ma.app, main_menu);
  app_create_toolbar(ma.app, toolbar_items);
  clist_on_selection_changed(ma.bridge_clist, ma.app, follow_selection);
  clist_on_row_activated(ma.bridge_clist, ma.app,
                         [] { pontil_display_info_bridge(nullptr, nullptr); });
  follow_selection();
  widget_show(ma.app);
  pontil_subscribe_view(refresh_scope::all_views, redraw_bridge_list, nullptr);
  pontil_subscribe_changes(note_changes, nullptr);
}

// Every row in one step, so that the columns that fit their contents measure the rows once.
void pontil_construct_bridge_list(void) {
  pontil_return_if_fail(ma.bridge_clist != NULL);
  std::vector<clist_texts> rows;
  std::vector<std::string> names;
  for (const bridge *br = bridge_list; br; br = br->next) {
    rows.push_back(row_texts(*br));
    names.push_back(name_of(*br));
    listed[br->ifindex] = names.back();
  }
  clist_append_rows(ma.bridge_clist, rows, names);
  clist_set_column_auto_resize(ma.bridge_clist, 0, true);
  clist_set_column_auto_resize(ma.bridge_clist, 1, true);
}

// The list is rebuilt as one of the views that follow the re-read.
void pontil_refresh_bridge_list(QWidget *, void *) {
  pontil_return_if_fail(ma.bridge_clist != NULL);
  pontil_refresh_views(refresh_scope::all_views);
}

void pontil_add_bridge(QWidget *, void *) {
  // A name the kernel would refuse is refused in the request, with the rule it breaks.
  request_dialog(ma.app, "Enter a name for the new bridge", "", bridge_name_max_bytes, false,
                 pontil_add_bridge_reply, nullptr, nullptr, pontil_interface_name_fault);
}

namespace {

void add_bridge(const std::string &name) {
  // A name the kernel would cut is refused by the bridge layer, with EINVAL.
  const int result = br_add_bridge(name.c_str());
  if (result == 0)
    pontil_refresh_bridge_list(nullptr, nullptr);
  else if (result == EEXIST)
    pontil_dump_error(ma.app, "Device '%s' already exists; can't create bridge with the same name",
                      name.c_str());
  else
    pontil_perror(ma.app, "Can't add bridge");
}

// The main window's changes, with its busy pointer while they are under way.
void run_changes(std::function<void()> commands) {
  pontil_run_changes(ma.app, ma.app, std::move(commands));
}

}  // namespace

void pontil_add_bridge_reply(const char *name, void *) {
  if (!name) return;
  run_changes([name = std::string(name)] { add_bridge(name); });
}

namespace {

// Deletes the bridge once the user said so: by its name, whatever the list shows by then.
void delete_bridge(const std::string &name) {
  const int result = br_del_bridge(name.c_str());
  if (result == 0)
    pontil_refresh_bridge_list(nullptr, nullptr);
  else if (result == ENXIO)
    pontil_dump_error(ma.app, "Can't delete bridge, bridge '%s' doesn't exist", name.c_str());
  else if (result == EBUSY)
    pontil_dump_error(ma.app, "Bridge '%s' is still up; can't delete it", name.c_str());
  else
    pontil_perror(ma.app, "Can't delete bridge");
}

// The kernel deletes no bridge that is up: it is taken down first, as found by its name then.
void take_down_and_delete(const std::string &name) {
  bridge *br = br_find_bridge(name.c_str());
  if (br && br_set_link_up(br, 0) != 0) {
    const std::string what = "Can't take bridge '" + name + "' down";
    pontil_perror(ma.app, what.c_str());
    return;
  }
  delete_bridge(name);
}

}  // namespace

// One question either way: a bridge that is up is taken down with the same yes.
void pontil_del_bridge(QWidget *, void *) {
  std::string name;
  bool selected = false;
  if (!selected_bridge_name(&name, &selected)) {
    if (!selected) pontil_dump_error(ma.app, "Please select a bridge to delete.");
    return;
  }
  const bridge *br = br_find_bridge(name.c_str());
  if (br && br->settings.read && br->settings.up) {
    const std::string question = "Bridge '" + name + "' is up. Take it down and delete it?";
    question_dialog(ma.app, question.c_str(), "Take Down and Delete",
                    [name] { run_changes([name] { take_down_and_delete(name); }); });
    return;
  }
  const std::string question = "Delete bridge '" + name + "'?";
  question_dialog(ma.app, question.c_str(), "Delete",
                  [name] { run_changes([name] { delete_bridge(name); }); });
}

void pontil_display_info_bridge(QWidget *, void *) {
  std::string name;
  bool selected = false;
  if (!selected_bridge_name(&name, &selected)) {
    if (selected)
      pontil_dump_error(ma.app, "Can't get selected item");
    else
      pontil_dump_error(ma.app, "Please select a bridge.");
    return;
  }
  pontil_bridge_preferences(name.c_str(), &ma);
}

void pontil_display_stack(QWidget *, void *) { pontil_stack_build_window(&ma); }

void pontil_export_configuration(QWidget *, void *) { pontil_export_window_open(&ma); }

void pontil_compare_configuration(QWidget *, void *) { pontil_compare_window_open(&ma); }

void pontil_display_about(QWidget *, void *) {
  about_new("pontil", "0.0", "Copyright \u00a9 2026 The pontil developers", about_authors,
            about_text);
}

// The windows still open end with the program.
void pontil_close_app(QWidget *, void *) { main_quit(); }
