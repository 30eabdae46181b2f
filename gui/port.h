// The port configuration dialog: path cost, priority and link state, STP values and flags of
// one port; opened through windows.h.
// The record, its fields and the pontil_port_ handlers are the program's stable interface,
// but for the internal pontil_port_config_of and fields after top_change_ack_label.
#pragma once

class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QWidget;
struct main_app;

// One open dialog; owned by its window and freed with it. Keeps names only: every refresh
// of the program frees and rebuilds the bridge and port records.
struct port_config {
  char port_name[64];
  char bridge_name[64];
  main_app *parent;
  QWidget *property_box;
  QWidget *settings_vbox;
  QWidget *values_vbox;
  QLineEdit *setportprio;
  QLineEdit *setpathcost;
  QLineEdit *port_id_entry;
  QLineEdit *designated_root_entry;
  QLineEdit *designated_bridge_entry;
  QLineEdit *designated_port_entry;
  QLineEdit *message_age_entry;
  QLineEdit *forward_delay_entry;
  QLineEdit *designated_cost_entry;
  QLineEdit *hold_timer_entry;
  QLabel *state_label;
  QLabel *config_pending_label;
  QLabel *top_change_ack_label;
  QCheckBox *setup;  // the Settings page's "Up": the port's link state
  QWidget *flags_vbox;
  // The Flags page, one button per flag.
  QCheckBox *setlearning;
  QCheckBox *setunicastflood;
  QCheckBox *setmcastflood;
  QCheckBox *setbcastflood;
  QCheckBox *sethairpin;
  QCheckBox *setisolated;
  QCheckBox *setbpduguard;
  QCheckBox *setrootblock;
  QCheckBox *setneighsuppress;
  QCheckBox *setfastleave;
  QCheckBox *setmcasttoucast;
  QLabel *settings_notice;  // the Settings page's word that the port is down
  // The Values page's spanning-tree counts, below its values.
  QLineEdit *rx_bpdu_entry;
  QLineEdit *tx_bpdu_entry;
  QLineEdit *rx_tcn_entry;
  QLineEdit *tx_tcn_entry;
  QLineEdit *transition_blk_entry;
  QLineEdit *transition_fwd_entry;
};

// The record of an open dialog's window, or nullptr for any other widget.
port_config *pontil_port_config_of(QWidget *property_box);

void pontil_port_parameters_changed(QWidget *entry, port_config *pc);
void pontil_port_preferences_apply(QWidget *box, int page, port_config *pc);
void pontil_port_preferences_refresh(QWidget *widget, port_config *pc);
void pontil_port_preferences_delete(QWidget *widget, port_config *pc);
void pontil_port_preferences_delete_event(QWidget *widget, QCloseEvent *event, port_config *pc);
void pontil_port_refresh_value_tab(port_config *pc);
// Also refills the Flags page, whose settings are applied with those of the Settings page.
void pontil_port_refresh_settings_tab(port_config *pc);

// The Values page's spanning-tree counts: packed at its end, read again once a second while
// the page is shown and by every refresh of the page.
void pontil_port_construct_stp_counters(port_config *pc);
void pontil_port_refresh_stp_counters(port_config *pc);
