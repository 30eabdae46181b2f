// The VLANs pages of the bridge and port dialogs: what the kernel holds, read-only, read
// again on each dialog's Refresh. Only the dialogs' own files include it.
#pragma once

#include <QString>

#include "vlans.h"

class QVBoxLayout;
class QWidget;
struct bridge_config;
struct port_config;

// The bridge dialog's page: filtering, default PVID, protocol, the bridge's own VLANs and
// every port by VLAN, a cell of which opens that port's dialog.
void pontil_bridge_construct_vlans_tab(bridge_config *bc);
void pontil_bridge_refresh_vlans_tab(bridge_config *bc);

// The port dialog's page: the port's VLANs, single and ranges, each with PVID and Untagged.
void pontil_port_construct_vlans_tab(port_config *pc);
void pontil_port_refresh_vlans_tab(port_config *pc);

// The bridge's VLANs: "" when read, a null text where there is no such bridge (any more),
// else why not ("not supported by this kernel" where the kernel has no VLAN filtering).
QString pontil_read_vlans(const char *bridge_name, br_bridge_vlans *vlans);

// "10" or "20-30".
QString pontil_vlan_range_text(const br_vlan_range &range);

// Both pages' object name, under which each dialog finds its page again.
inline constexpr char pontil_vlans_page_name[] = "vlans page";

// A page of that name, spaced as the dialogs' other pages, that begins with a notice label
// (named "notice") for why nothing is shown: its layout, the page itself in page.
QVBoxLayout *pontil_vlans_page_new(QWidget **page);
