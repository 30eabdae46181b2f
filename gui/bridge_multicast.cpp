// The bridge dialog's Multicast page: snooping, querier, learning from link-local frames, and
// the link-local groups the bridge forwards; applied with the Settings page.
#include <cstdint>
#include <string>

#include <QLineEdit>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "config_window.h"
#include "number_field.h"
#include "util.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/property_box.h"
#include "toolkit/widgets.h"

namespace {

// Both tests matter: until the settings were read and the kernel reported this option, the value
// that option_on takes from options says nothing about the bridge.
bool option_known(const bridge &br, int option) {
  return br.settings.read && br.settings.reported[option];
}

bool option_on(const bridge &br, int option) { return br.settings.options[option] != 0; }

int send_option(bridge *br, int option, bool on) {
  return br_set_bridge_option(br, br_bridge_option(option), on);
}

// The page passes these callbacks, with option_rows, to the construct, refresh and apply helpers
// alike, so a row added to the table reaches all three steps.
const config_check_access<bridge> option_access = {option_known, option_on, send_option};

const config_check_row<bridge_config> option_rows[] = {
    {"Snooping", &bridge_config::setsnooping, BR_OPT_MCAST_SNOOPING,
     "Sends a multicast group only out of the ports where IGMP or MLD says a host joined it."},
    {"Querier", &bridge_config::setquerier, BR_OPT_MCAST_QUERIER,
     "Sends IGMP and MLD queries where no other querier on the network does."},
    {"No link-local learning", &bridge_config::setnolllearn, BR_OPT_NO_LL_LEARN,
     "Learns no source addresses from frames sent to the link-local groups "
     "01:80:c2:00:00:00 to 0f."},
};

const char mask_label[] = "Group forward mask";
const char mask_note[] =
    "One bit for each link-local group 01:80:c2:00:00:00 to 0f that the bridge forwards; the "
    "kernel refuses bits 0 to 2 (STP, pause frames, LACP), which it never forwards.";

// The kernel's BR_GROUPFWD_RESTRICTED: a mask with any of them is refused (EINVAL).
constexpr uint32_t reserved_mask_bits = 0x7;

bool mask_known(const br_link_settings &settings) {
  return settings.read && settings.reported[BR_OPT_GROUP_FWD_MASK];
}

// The mask as iproute2 writes it; "" while the kernel does not tell it.
std::string mask_text(const br_link_settings &settings) {
  if (!mask_known(settings)) return "";
  return number_text(group_fwd_mask_field, settings.options[BR_OPT_GROUP_FWD_MASK]);
}

void show_mask(bridge_config *bc, const br_link_settings &settings, bool keep_edits) {
  // Set before the early return below, so a mask that becomes known or unknown switches the entry
  // even where the user's edit is kept.
  widget_set_sensitive(bc->setgroupfwdmask, mask_known(settings));
  if (keep_edits && entry_is_edited(bc->setgroupfwdmask)) return;
  entry_set_text(bc->setgroupfwdmask, mask_text(settings).c_str());
}

// Sends the mask where the user changed it; a text that is no mask, or a mask with a reserved
// bit, is told, not sent.
void apply_mask(bridge_config *bc, bridge *br, config_refusals *refusals) {
  // Without a reported mask there is no value to compare the entry with, so nothing is sent and no
  // refusal is noted.
  if (!mask_known(br->settings)) return;
  const std::string text = entry_get_text(bc->setgroupfwdmask);
  int mask = 0;
  if (!read_number(text.c_str(), group_fwd_mask_field, &mask)) {
    // Unreadable text is reported only if it differs from what the model's mask would show; text
    // equal to that is not taken as the user's change.
    if (text != mask_text(br->settings))
      refusals->unread.push_back(number_refusal(mask_label, text.c_str(), group_fwd_mask_field));
    return;
  }
  // Compares numbers, not texts, so another spelling of the current mask sends nothing. It comes
  // before the reserved-bit test, so a value the model already holds is never refused here.
  if (uint32_t(mask) == br->settings.options[BR_OPT_GROUP_FWD_MASK]) return;
  // A mask of 8 passes, as 8 & 7 is 0; a mask of 9 is refused, as 9 & 7 is 1, which is bit 0.
  if (uint32_t(mask) & reserved_mask_bits) {
    refusals->unread.push_back(std::string(mask_label) + ": '" + text +
                               "' sets bits 0 to 2, which are reserved: the bridge never "
                               "forwards STP, pause frames or LACP");
    return;
  }
  config_note_refusal(refusals, mask_label, true,
                      br_set_bridge_option(br, BR_OPT_GROUP_FWD_MASK, unsigned(mask)));
}

}  // namespace

void pontil_bridge_construct_multicast_tab(bridge_config *bc, const bridge *br) {
  pontil_return_if_fail(bc != NULL);
  pontil_return_if_fail(br != NULL);
  bc->multicast_vbox = vbox_new(false, 5);
  container_set_border_width(bc->multicast_vbox, 10);
  config_add_check_rows(bc, bc->multicast_vbox, option_rows, *br, option_access,
                        pontil_bridge_parameters_changed);
  std::string help = number_help(group_fwd_mask_field);
  help += ' ';
  help += mask_note;
  bc->setgroupfwdmask = pontil_add_setting_box_in(
      bc->multicast_vbox, mask_label, mask_text(br->settings).c_str(), "", help.c_str());
  // Sets the entry's sensitivity as well as its text, and runs before the change handler is
  // connected, so this first fill does not count as a change of the parameters.
  show_mask(bc, br->settings, false);
  QLineEdit *entry = bc->setgroupfwdmask;
  entry_on_changed(entry, property_box_handler_context(bc->property_box),
                   [bc, entry] { pontil_bridge_parameters_changed(entry, bc); });
  // Needs multicast_vbox to exist already, and packs its rows into it after the options, so the
  // order of these calls is the order on the page.
  pontil_bridge_construct_multicast_state(bc);
  property_box_append_page(bc->property_box, bc->multicast_vbox, "Multicast");
}

void pontil_bridge_refresh_multicast_tab(bridge_config *bc, bool keep_edits) {
  pontil_return_if_fail(bc != NULL);
  // Looked up by name on each refresh, since the dialog keeps the name and not a pointer; a bridge
  // no longer found leaves the page as it was.
  const bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  config_show_check_rows(bc, option_rows, *br, option_access, keep_edits);
  show_mask(bc, br->settings, keep_edits);
  pontil_bridge_refresh_multicast_state(bc);
}

void pontil_bridge_apply_multicast_tab(bridge_config *bc, bridge *br, config_refusals *refusals) {
  pontil_return_if_fail(bc != NULL);
  pontil_return_if_fail(br != NULL);
  // The mask is tried whatever became of the check rows: both steps add to the same refusals, and
  // neither stops the other.
  config_apply_check_rows(refusals, bc, option_rows, br, option_access);
  apply_mask(bc, br, refusals);
}
