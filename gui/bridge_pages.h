// The bridge dialog's pages: what bridge.cpp builds, refreshes and applies them with, and what
// the pages call of each other. Only the bridge dialog's own files include it.
// Its stable interface is pontil_bridge_construct_interface_list and
// pontil_bridge_construct_mac_list; the rest is internal to the dialog.
#pragma once

#include <functional>
#include <vector>

class QWidget;
struct br_event;
struct bridge;
struct bridge_config;
struct config_refusals;
struct fdb_entry;

// Settings page. Apply sends it in two steps: the link state after every other page's values.
bool pontil_bridge_construct_settings_tab(bridge_config *bc, const bridge *br);
// Rewrites the rows that the user has not changed since they were last written, from the model.
void pontil_bridge_follow_settings_tab(bridge_config *bc);
// Sends the rows and the STP switch that the user changed, and only those: another tool may
// have changed the others since they were shown. Keeps what is not read or what the kernel
// refuses.
void pontil_bridge_apply_settings_tab(bridge_config *bc, bridge *br, config_refusals *refusals);
// Sends Up where the user changed it.
void pontil_bridge_apply_link_state(bridge_config *bc, bridge *br, config_refusals *refusals);

// Multicast page: snooping, querier, link-local learning and the group forwarding mask.
void pontil_bridge_construct_multicast_tab(bridge_config *bc, const bridge *br);
// Rewrites every row from the model, or with keep_edits those the user has not changed since.
void pontil_bridge_refresh_multicast_tab(bridge_config *bc, bool keep_edits);
// Sends what the user changed on the page, keeping what the kernel refuses.
void pontil_bridge_apply_multicast_tab(bridge_config *bc, bridge *br, config_refusals *refusals);

// The Multicast page's queriers, groups and router ports, packed at its end; they follow the
// kernel while the dialog is open. Refresh reads them again at once.
void pontil_bridge_construct_multicast_state(bridge_config *bc);
void pontil_bridge_refresh_multicast_state(bridge_config *bc);

// Values page.
void pontil_bridge_construct_value_tab(bridge_config *bc, const bridge *br);

// The Values page's list of the topology changes seen, packed at its end.
void pontil_bridge_construct_topology_changes(bridge_config *bc);
void pontil_bridge_refresh_topology_changes(bridge_config *bc);

// Interfaces page.
void pontil_bridge_construct_interface_tab(bridge_config *bc);
void pontil_bridge_construct_interface_list(bridge_config *bc);
// Appends the ports' traffic columns to the list, which follow the kernel's counts.
void pontil_bridge_add_traffic_columns(bridge_config *bc);
// Empties the list and fills it from the model as last read, without reading it again.
void pontil_bridge_fill_interface_list(bridge_config *bc);

// MACs page: the list, with its filter, is built first, then its buttons.
void pontil_bridge_construct_mac_tab(bridge_config *bc);
void pontil_bridge_construct_mac_list(bridge_config *bc);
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
// Runs follow after every change of the rows the MAC list shows, and of its selection.
void pontil_bridge_follow_mac_list(bridge_config *bc, const std::function<void()> &follow);
// The page's row of buttons below the list: the three above and Refresh MAC list; Delete Entry
// follows the selection.
void pontil_bridge_construct_mac_buttons(bridge_config *bc);
