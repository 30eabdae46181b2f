// The bridge configuration dialog: interfaces, settings, values, MAC table and multicast
// options of one bridge; its pages are built through bridge_pages.h, it is opened through
// windows.h.
// The record, its fields and the pontil_bridge_ handlers are the program's stable interface,
// but for the internal fields from mac_list_stale on and pontil_bridge_config_of.
#pragma once

class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;
class QTreeWidget;
class QWidget;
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
  QLabel *settings_notice;       // the Settings page's word that the bridge is down
  // The Multicast page's view of the kernel's multicast state, below the options.
  QLabel *igmp_querier_label;
  QLabel *mld_querier_label;
  QLabel *querier_warning_label;  // "No querier: ..." where snooping runs without one
  QTreeView *mdb_clist;           // the group table
  QTreeWidget *mdb_router_clist;  // the router ports
  int mdb_notice_fd;              // the kernel's MDB notices; -1 where none could be had
  // The Values page's topology changes seen since the program started.
  QLabel *topology_changes_label;  // "Topology changes seen: N"
  QTreeWidget *topology_change_clist;
};

// The record of an open dialog's window, or nullptr for any other widget.
bridge_config *pontil_bridge_config_of(QWidget *property_box);

// Dialog life cycle.
void pontil_bridge_preferences_refresh(QWidget *widget, bridge_config *bc);
void pontil_bridge_parameters_changed(QWidget *widget, bridge_config *bc);
void pontil_toggle_togglebutton(QPushButton *widget);
void pontil_bridge_preferences_apply(QWidget *box, int page, bridge_config *bc);
void pontil_bridge_preferences_delete(QWidget *widget, bridge_config *bc);
void pontil_bridge_preferences_delete_event(QWidget *widget, QCloseEvent *event, bridge_config *bc);

// Pages.
void pontil_bridge_refresh_settings_tab(bridge_config *bc);
void pontil_bridge_refresh_value_tab(bridge_config *bc);

// Interfaces page.
void pontil_bridge_refresh_interface_list(QWidget *widget, bridge_config *bc);
void pontil_bridge_add_interface(QWidget *widget, bridge_config *bc);
void pontil_bridge_add_interface_callback(const char *text, void *data);
void pontil_bridge_del_interface(QWidget *widget, bridge_config *bc);
void pontil_bridge_query_interface(QWidget *widget, bridge_config *bc);

// MACs page.
void pontil_bridge_refresh_mac_list(QWidget *widget, bridge_config *bc);
