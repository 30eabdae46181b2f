// The bridge configuration dialog: interfaces, settings, values, MAC table and multicast
// options of one bridge.
// The record, its fields and the pontil_bridge_ handlers are the program's stable interface;
// local helpers beside them: the fields from mac_list_stale on, pontil_bridge_config_of, the
// pontil_bridge_construct_*_tab page builders, the two pontil_bridge_fill_* lists, the
// Multicast page's functions, the functions that follow the kernel
// (pontil_bridge_follow_settings_tab and the MAC list's), and the MACs page's static entries
// (their buttons, handlers and pontil_bridge_*_mac_* helpers).
#pragma once

#include <functional>
#include <vector>

class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;
class QTreeWidget;
class QWidget;
struct br_event;
struct bridge;
struct config_refusals;
struct fdb_entry;
struct main_app;

// One open dialog; owned by its window and freed with it. Keeps the bridge's name only:
// every refresh of the program frees and rebuilds the bridge records.
struct bridge_config {
  char bridge_name[64];
  main_app *parent;
  QWidget *property_box;
  QWidget *interfaces_vbox;
  QWidget *settings_vbox;
  QWidget *values_vbox;
  QWidget *macs_vbox;
  QLabel *interfaces_label;
  QWidget *interfaces_hbox;
  QWidget *interfaces_scrolled_window;
  QTreeWidget *interface_clist;
  QWidget *button_vbox;
  QPushButton *add_button;
  QPushButton *remove_button;
  QPushButton *properties_button;
  QPushButton *refresh_button;
  QLineEdit *setageing;
  QLineEdit *setprio;
  QLineEdit *setfd;
  QLineEdit *setgcint;
  QLineEdit *sethello;
  QLineEdit *setmaxage;
  QPushButton *setstp;
  QLineEdit *designated_root_entry;
  QLineEdit *root_port_entry;
  QLineEdit *max_age_entry;
  QLineEdit *hello_time_entry;
  QLineEdit *forward_delay_entry;
  QLineEdit *hello_timer_entry;
  QLineEdit *topology_change_timer_entry;
  QLineEdit *tcn_timer_entry;
  QLineEdit *gc_timer_entry;
  QLineEdit *path_cost_entry;
  QLabel *topology_change_label;
  QLabel *topology_change_detected_label;
  QWidget *macs_scrolled_window;
  QTreeView *mac_clist;
  QPushButton *mac_refresh_button;
  QPushButton *mac_add_button;
  QPushButton *mac_delete_button;
  QPushButton *mac_flush_button;
  // The MAC list missed a change of the kernel's table that its rows cannot take: it is read
  // whole at the next re-read.
  bool mac_list_stale;
  QCheckBox *setup;              // the Settings page's "Up": the bridge's link state
  QLabel *vlan_filtering_label;  // the Values page's "VLAN filtering"
  QWidget *multicast_vbox;       // the Multicast page
  QCheckBox *setsnooping;        // "Snooping"
  QCheckBox *setquerier;         // "Querier"
  QCheckBox *setnolllearn;       // "No link-local learning"
  QLineEdit *setgroupfwdmask;    // "Group forward mask"
};

// Opens a new dialog for the bridge of that name; reports "Cannot find bridge." if none.
void pontil_bridge_preferences(const char *name, main_app *parent);

// The record of an open dialog's window, or nullptr for any other widget.
bridge_config *pontil_bridge_config_of(QWidget *property_box);

// Dialog life cycle.
void pontil_bridge_preferences_refresh(QWidget *widget, bridge_config *bc);
void pontil_bridge_parameters_changed(QWidget *widget, bridge_config *bc);
void pontil_toggle_togglebutton(QPushButton *widget);
void pontil_bridge_preferences_delete(QWidget *widget, bridge_config *bc);
void pontil_bridge_preferences_delete_event(QWidget *widget, QCloseEvent *event, bridge_config *bc);

// Settings page.
bool pontil_bridge_construct_settings_tab(bridge_config *bc, const bridge *br);
void pontil_bridge_refresh_settings_tab(bridge_config *bc);
// Rewrites the rows that the user has not changed since they were last written, from the model.
void pontil_bridge_follow_settings_tab(bridge_config *bc);
void pontil_bridge_preferences_apply(QWidget *box, int page, bridge_config *bc);

// Multicast page: snooping, querier, link-local learning and the group forwarding mask.
void pontil_bridge_construct_multicast_tab(bridge_config *bc, const bridge *br);
// Rewrites every row from the model, or with keep_edits those the user has not changed since.
void pontil_bridge_refresh_multicast_tab(bridge_config *bc, bool keep_edits);
// Sends what the user changed on the page, keeping what the kernel refuses.
void pontil_bridge_apply_multicast_tab(bridge_config *bc, bridge *br, config_refusals *refusals);

// Values page.
void pontil_bridge_construct_value_tab(bridge_config *bc, const bridge *br);
void pontil_bridge_refresh_value_tab(bridge_config *bc);

// Interfaces page.
void pontil_bridge_construct_interface_tab(bridge_config *bc);
void pontil_bridge_construct_interface_list(bridge_config *bc);
void pontil_bridge_refresh_interface_list(QWidget *widget, bridge_config *bc);
// Empties the list and fills it from the model as last read, without reading it again.
void pontil_bridge_fill_interface_list(bridge_config *bc);
void pontil_bridge_add_interface(QWidget *widget, bridge_config *bc);
void pontil_bridge_add_interface_callback(const char *text, void *data);
void pontil_bridge_del_interface(QWidget *widget, bridge_config *bc);
void pontil_bridge_query_interface(QWidget *widget, bridge_config *bc);

// MACs page.
void pontil_bridge_construct_mac_tab(bridge_config *bc);
void pontil_bridge_construct_mac_list(bridge_config *bc);
void pontil_bridge_refresh_mac_list(QWidget *widget, bridge_config *bc);
// Empties the list and reads the forwarding table again, without re-reading the model.
void pontil_bridge_fill_mac_list(bridge_config *bc);
// The entries that the MAC list shows, in its order, handed to edit and then shown again.
void pontil_bridge_edit_mac_entries(bridge_config *bc,
                                    const std::function<void(std::vector<fdb_entry> &)> &edit);
// Applies the kernel's records of the bridge's forwarding entries to the rows, without reading
// the table: a new entry joins its port's rows, a moved one moves, a gone one goes.
void pontil_bridge_take_mac_changes(bridge_config *bc, const br_event *events, int count);
// The entry of the selected row; false when none is selected.
bool pontil_bridge_selected_mac_entry(bridge_config *bc, fdb_entry *entry);
// Static entries: Add Static Entry asks for an address and a port, Delete Entry deletes the
// selected static entry, Flush Learnt Entries the learnt ones, each of the last two asked first.
void pontil_bridge_add_mac_entry(QWidget *widget, bridge_config *bc);
void pontil_bridge_del_mac_entry(QWidget *widget, bridge_config *bc);
void pontil_bridge_flush_mac_entries(QWidget *widget, bridge_config *bc);
// Makes Delete Entry take only a selected entry that the kernel holds as static.
void pontil_bridge_follow_mac_selection(bridge_config *bc);
