// The port dialog's Values page, below the spanning-tree values: what the kernel's spanning
// tree counted on the port (BPDUs and TCNs, entries into blocking and forwarding), read again
// once a second while the page is shown, since the kernel announces no count.
#include <cstdio>
#include <vector>

#include <QTimer>
#include <QWidget>

#include "bridgelib.h"
#include "config_window.h"
#include "diagnosis.h"
#include "port.h"
#include "util.h"

#include "toolkit/timeout.h"
#include "toolkit/window.h"

namespace {

constexpr int reread_interval_ms = 1000;

template <__u64 bridge_stp_xstats::*count>
void count_text(char *dst, const br_link_statistics &link) {
  if (link.has_stp)
    std::snprintf(dst, pontil_text_form_size, "%llu", static_cast<unsigned long long>(link.stp.*count));
  else
    std::snprintf(dst, pontil_text_form_size, "unknown");
}

using counter_row = config_value_row<port_config, br_link_statistics>;

const counter_row counter_rows[] = {
    {"BPDUs Received", &port_config::rx_bpdu_entry, count_text<&bridge_stp_xstats::rx_bpdu>},
    {"BPDUs Sent", &port_config::tx_bpdu_entry, count_text<&bridge_stp_xstats::tx_bpdu>},
    {"TCNs Received", &port_config::rx_tcn_entry, count_text<&bridge_stp_xstats::rx_tcn>},
    {"TCNs Sent", &port_config::tx_tcn_entry, count_text<&bridge_stp_xstats::tx_tcn>},
    {"Transitions to Blocking", &port_config::transition_blk_entry,
     count_text<&bridge_stp_xstats::transition_blk>},
    {"Transitions to Forwarding", &port_config::transition_fwd_entry,
     count_text<&bridge_stp_xstats::transition_fwd>},
};

// The port's counts; has_stp false where the port or its statistics cannot be had.
br_link_statistics read_counts(const port_config *pc) {
  br_link_statistics found = {};
  bridge *br = br_find_bridge(pc->bridge_name);
  const port *p = br ? br_find_port(br, pc->port_name) : nullptr;
  std::vector<br_link_statistics> links;
  if (!p || br_read_link_statistics(&links) != 0) return found;
  for (const br_link_statistics &link : links)
    if (link.ifindex == p->ifindex) found = link;
  return found;
}

int reread_while_shown(void *data) {
  auto *pc = static_cast<port_config *>(data);
  if (pc->values_vbox->isVisible()) pontil_port_refresh_stp_counters(pc);
  return true;
}

}  // namespace

void pontil_port_construct_stp_counters(port_config *pc) {
  config_add_rows(pc, pc->values_vbox, counter_rows, read_counts(pc));
  QTimer *timer = timeout_new(reread_interval_ms, reread_while_shown, pc);
  timeout_start(timer);
  widget_on_destroy(pc->values_vbox, [timer] { timeout_destroy(timer); });
}

void pontil_port_refresh_stp_counters(port_config *pc) {
  config_set_rows(pc, counter_rows, read_counts(pc));
}
