// The bridge dialog's MACs page: the bridge's forwarding database, read whole.
#include <net/if.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QEvent>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QSignalBlocker>
#include <QString>
#include <QTreeView>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "notifier.h"
#include "util.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/column_list.h"
#include "toolkit/property_box.h"
#include "toolkit/scrolled_window.h"
#include "toolkit/widgets.h"

namespace {

// What the widest text of each column can be, found from the entries without formatting
// them: the most digits of a port number and of the ageing seconds, and whether "yes" and
// "no" occur.
struct column_extent {
  int port_digits = 0, second_digits = 0;
  bool local = false, learned = false;
};

int digits(long value) {
  int n = 1;
  for (; value >= 10; value /= 10) n++;
  return n;
}

column_extent extent_of(const std::vector<fdb_entry> &entries) {
  column_extent e;
  for (const fdb_entry &f : entries) {
    e.port_digits = std::max(e.port_digits, digits(f.port_no));
    e.second_digits = std::max(e.second_digits, digits(long(f.ageing_timer_value.tv_sec)));
    (f.is_local ? e.local : e.learned) = true;
  }
  return e;
}

// The shape with every '#' replaced by one digit, once for each digit: the widest of them is
// as wide as any text of that shape, whichever digit is widest in the font.
clist_texts each_digit(const std::string &shape, std::string_view digits) {
  clist_texts texts;
  for (char digit : digits) {
    std::string text = shape;
    std::replace(text.begin(), text.end(), '#', digit);
    texts.push_back(std::move(text));
  }
  return texts;
}

constexpr std::string_view decimal_digits = "0123456789";
constexpr std::string_view hex_digits = "0123456789abcdef";

// An address as the list shows it, "00:a0:c9:12:34:56", without a formatted print: the
// filter writes every address of the table on each change of its text.
constexpr size_t mac_text_size = 17;
using mac_text = std::array<char, mac_text_size>;

mac_text text_of(const fdb_entry &f) {
  static constexpr char hex[] = "0123456789abcdef";
  mac_text text;
  for (size_t i = 0; i < 6; ++i) {
    text[3 * i] = hex[f.mac_addr[i] >> 4];
    text[3 * i + 1] = hex[f.mac_addr[i] & 0xf];
    if (i < 5) text[3 * i + 2] = ':';
  }
  return text;
}

using mac_clock = std::chrono::steady_clock;

// The forwarding table as plain entries, each cell formatted only when the list shows it:
// a table of 100,000 entries costs one vector, not 500,000 strings. Interfaces are named
// once per port number. The entries' ageing timers are as at read_at: the list adds the time
// since, so that they count up between reads.
struct mac_table {
  std::vector<fdb_entry> entries;
  std::map<int, std::string> interfaces;  // by port number, UTF-8
  column_extent extent;
  mac_clock::time_point read_at = mac_clock::now();

  std::string interface_of(const fdb_entry &f) const {
    auto found = interfaces.find(f.port_no);
    return found == interfaces.end() ? std::string() : found->second;
  }
};

// Whether the entry's timer runs: the kernel gives no timer to local and static entries (it
// reads 0), so a learnt one seen within its last tick stays at 0 until the next read.
bool ages(const fdb_entry &f) {
  return !f.is_local && (f.ageing_timer_value.tv_sec != 0 || f.ageing_timer_value.tv_usec != 0);
}

void add_elapsed(timeval *tv, mac_clock::duration elapsed) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const long long total = (long long)tv->tv_usec + us;
  tv->tv_sec += time_t(total / 1000000);
  tv->tv_usec = suseconds_t(total % 1000000);
}

// The ageing timer as it stands now.
timeval age_now(const mac_table &t, const fdb_entry &f) {
  timeval tv = f.ageing_timer_value;
  if (ages(f)) add_elapsed(&tv, mac_clock::now() - t.read_at);
  return tv;
}

struct mac_column {
  const char *title;
  std::string (*cell)(const mac_table &t, const fdb_entry &f);
  clist_texts (*widest)(const mac_table &t);
};

const mac_column mac_columns[] = {
    {"Port no", [](const mac_table &, const fdb_entry &f) { return std::to_string(f.port_no); },
     [](const mac_table &t) {
       return each_digit(std::string(size_t(t.extent.port_digits), '#'), decimal_digits);
     }},
    {"Interface", [](const mac_table &t, const fdb_entry &f) { return t.interface_of(f); },
     [](const mac_table &t) {
       clist_texts names;
       for (const auto &[number, name] : t.interfaces) names.push_back(name);
       return names;
     }},
    {"Mac address",
     [](const mac_table &, const fdb_entry &f) {
       const mac_text text = text_of(f);
       return std::string(text.data(), text.size());
     },
     [](const mac_table &) { return each_digit("##:##:##:##:##:##", hex_digits); }},
    {"Is local?",
     [](const mac_table &, const fdb_entry &f) { return std::string(f.is_local ? "yes" : "no"); },
     [](const mac_table &t) {
       clist_texts present;
       if (t.extent.local) present.push_back("yes");
       if (t.extent.learned) present.push_back("no");
       return present;
     }},
    {"Ageing timer",
     [](const mac_table &t, const fdb_entry &f) {
       char text[pontil_text_form_size];
       const timeval age = age_now(t, f);
       pontil_dump_timer(text, &age);
       return std::string(text);
     },
     [](const mac_table &t) {
       return each_digit(std::string(size_t(t.extent.second_digits), '#') + ".##", decimal_digits);
     }},
};

std::vector<const char *> mac_titles() {
  std::vector<const char *> titles;
  for (const mac_column &column : mac_columns) titles.push_back(column.title);
  return titles;
}

// What a MAC list shows, kept by the list itself: the whole table as last read, the filter's
// entry and the rows it lets through, so that a refresh keeps the filter and a change of the
// filter keeps the table. While the list is shown, its ageing timers are drawn again each
// second.
struct mac_list_state : QObject {
  std::shared_ptr<mac_table> table = std::make_shared<mac_table>();
  std::shared_ptr<const std::vector<int>> rows = std::make_shared<const std::vector<int>>();
  QLineEdit *filter = nullptr;
  // Runs after every change of the rows shown, and of the selection among them.
  std::function<void()> follow_selection;
  QTreeView *list = nullptr;
  int ticking = 0;  // the timer's id, 0 while the list is hidden

  bool eventFilter(QObject *watched, QEvent *event) override {
    if (event->type() == QEvent::Show && !ticking) ticking = startTimer(1000);
    if (event->type() == QEvent::Hide && ticking) {
      killTimer(ticking);
      ticking = 0;
    }
    return QObject::eventFilter(watched, event);
  }

  // Only the rows in sight are formatted again.
  void timerEvent(QTimerEvent *) override { list->viewport()->update(); }
};

mac_list_state *state_of(QTreeView *list) {
  for (QObject *child : list->children())
    if (auto *state = dynamic_cast<mac_list_state *>(child)) return state;
  auto *state = new mac_list_state;
  state->setParent(list);
  state->list = list;
  list->installEventFilter(state);
  return state;
}

// The rows of the table whose address or interface holds text, ignoring case; every row
// for an empty text.
std::vector<int> matching_rows(const mac_table &table, const std::string &text) {
  const QString wanted = QString::fromStdString(text).trimmed();
  std::vector<int> rows;
  rows.reserve(table.entries.size());
  if (wanted.isEmpty()) {
    for (size_t i = 0; i < table.entries.size(); ++i) rows.push_back(int(i));
    return rows;
  }
  std::set<int> named;  // ports whose interface matches
  for (const auto &[number, name] : table.interfaces)
    if (QString::fromStdString(name).contains(wanted, Qt::CaseInsensitive)) named.insert(number);
  // Addresses are lower-case ASCII: a text with anything else matches no address.
  const QByteArray needle = wanted.toLower().toLatin1();
  const bool address_like = QString::fromLatin1(needle) == wanted.toLower();
  const std::string_view want(needle.constData(), size_t(needle.size()));
  for (size_t i = 0; i < table.entries.size(); ++i) {
    const fdb_entry &f = table.entries[i];
    const mac_text mac = text_of(f);
    if (named.count(f.port_no) ||
        (address_like &&
         std::string_view(mac.data(), mac.size()).find(want) != std::string_view::npos))
      rows.push_back(int(i));
  }
  return rows;
}

// The entry of a row shown, or nullptr.
const fdb_entry *entry_of_row(const mac_list_state *state, int row) {
  if (row < 0 || size_t(row) >= state->rows->size()) return nullptr;
  return &state->table->entries[size_t((*state->rows)[size_t(row)])];
}

// The row shown of the entry with that address on that port, or -1.
int row_of(const mac_list_state *state, const fdb_entry &wanted) {
  for (size_t row = 0; row < state->rows->size(); ++row) {
    const fdb_entry &f = *entry_of_row(state, int(row));
    if (f.port_no == wanted.port_no &&
        std::memcmp(f.mac_addr, wanted.mac_addr, sizeof f.mac_addr) == 0)
      return int(row);
  }
  return -1;
}

std::optional<fdb_entry> selected_entry(QTreeView *list) {
  const fdb_entry *selected = entry_of_row(state_of(list), clist_selected_row(list));
  return selected ? std::optional<fdb_entry>(*selected) : std::nullopt;
}

// Shows the rows of the table that the filter's text lets through. The entry kept, selected
// before, stays selected while it is shown: the kernel's notices change the rows at any moment.
void show_rows(QTreeView *list, const std::optional<fdb_entry> &kept) {
  mac_list_state *state = state_of(list);
  std::shared_ptr<const mac_table> table = state->table;
  const std::string text = state->filter ? entry_get_text(state->filter) : std::string();
  auto rows = std::make_shared<const std::vector<int>>(matching_rows(*table, text));
  state->rows = rows;
  {
    // One change of the selection, told once below.
    const QSignalBlocker quiet(list->selectionModel());
    // The rows before may be asked for their cells while they go, over a table edited already.
    clist_set_rows(list, {int(rows->size()),
                          [table, rows](int row, int column) {
                            const size_t entry = size_t((*rows)[size_t(row)]);
                            if (entry >= table->entries.size()) return std::string();
                            return mac_columns[column].cell(*table, table->entries[entry]);
                          },
                          [table](int column) { return mac_columns[column].widest(*table); }});
    if (kept) clist_select_row(list, row_of(state, *kept));
  }
  if (state->follow_selection) state->follow_selection();
}

// The name of each port's interface by port number.
std::map<int, std::string> interface_names(const bridge *br) {
  std::map<int, std::string> names;
  if (!br) return names;
  for (const port *p = br->first_port; p; p = p->next) {
    char name[IF_NAMESIZE] = "";
    if (br_interface_name(p->ifindex, name)) names[p->index] = name;
  }
  return names;
}

void show_entries(QTreeView *list, const bridge *br, std::vector<fdb_entry> entries) {
  const std::optional<fdb_entry> kept = selected_entry(list);
  const column_extent extent = extent_of(entries);
  state_of(list)->table = std::make_shared<mac_table>(
      mac_table{std::move(entries), interface_names(br), extent, mac_clock::now()});
  show_rows(list, kept);
}

void pontil_bridge_dump_fdb_entry(std::map<std::string, std::vector<fdb_entry>> *by_port_text,
                                  const fdb_entry *f) {
  pontil_return_if_fail(f != NULL);
  pontil_return_if_fail(by_port_text != NULL);
  (*by_port_text)[std::to_string(f->port_no)].push_back(*f);
}

// Ports in the order of their numbers' texts ("10" before "2"), each port's entries in the
// kernel's order.
std::vector<fdb_entry> concatenate(std::map<std::string, std::vector<fdb_entry>> &by_port_text,
                                   size_t count) {
  std::vector<fdb_entry> entries;
  entries.reserve(count);
  for (auto &[text, port_entries] : by_port_text)
    entries.insert(entries.end(), port_entries.begin(), port_entries.end());
  return entries;
}

}  // namespace

void pontil_bridge_construct_mac_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bc->macs_vbox = vbox_new(false, 5);
  container_set_border_width(bc->macs_vbox, 10);
  QLineEdit *filter = entry_new("", true);
  entry_set_hint(filter, "Filter by part of an address or an interface name");
  box_pack_start(bc->macs_vbox, filter, false, true, 0);
  bc->macs_scrolled_window = scrolled_window_new();
  box_pack_start(bc->macs_vbox, bc->macs_scrolled_window, true, true, 0);
  bc->mac_clist = clist_new_with_model(mac_titles(), selection_mode::single);
  scrolled_window_add(bc->macs_scrolled_window, bc->mac_clist);
  QTreeView *list = bc->mac_clist;
  QObject *context = property_box_handler_context(bc->property_box);
  state_of(list)->filter = filter;
  entry_on_changed(filter, context, [list] { show_rows(list, selected_entry(list)); });
  property_box_append_page(bc->property_box, bc->macs_vbox, "MACs");
}

void pontil_bridge_follow_mac_list(bridge_config *bc, const std::function<void()> &follow) {
  pontil_return_if_fail(bc != NULL);
  state_of(bc->mac_clist)->follow_selection = follow;
  clist_on_selection_changed(bc->mac_clist, property_box_handler_context(bc->property_box), follow);
}

bool pontil_bridge_selected_mac_entry(bridge_config *bc, fdb_entry *entry) {
  pontil_return_val_if_fail(bc != NULL, false);
  const mac_list_state *state = state_of(bc->mac_clist);
  const fdb_entry *selected = entry_of_row(state, clist_selected_row(bc->mac_clist));
  if (selected) *entry = *selected;
  return selected != nullptr;
}

void pontil_bridge_construct_mac_list(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  // A failed read ends the table with the entries read before it.
  std::vector<fdb_entry> table;
  br_read_fdb_table(br, &table);
  std::map<std::string, std::vector<fdb_entry>> by_port_text;
  for (const fdb_entry &f : table) pontil_bridge_dump_fdb_entry(&by_port_text, &f);
  show_entries(bc->mac_clist, br, concatenate(by_port_text, table.size()));
}

void pontil_bridge_refresh_mac_list(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  pontil_refresh_views(refresh_scope::record_views);
  pontil_bridge_fill_mac_list(bc);
}

void pontil_bridge_fill_mac_list(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bc->mac_list_stale = false;
  show_entries(bc->mac_clist, nullptr, {});
  pontil_bridge_construct_mac_list(bc);
}

// The table edited where it is, without a copy, and shown again; its ports' interfaces as the
// model now has them. Its timers are brought to now first, as an entry that comes is.
void pontil_bridge_edit_mac_entries(bridge_config *bc,
                                    const std::function<void(std::vector<fdb_entry> &)> &edit) {
  pontil_return_if_fail(bc != NULL);
  QTreeView *list = bc->mac_clist;
  const std::optional<fdb_entry> kept = selected_entry(list);
  mac_table &table = *state_of(list)->table;
  const mac_clock::time_point now = mac_clock::now();
  for (fdb_entry &f : table.entries)
    if (ages(f)) add_elapsed(&f.ageing_timer_value, now - table.read_at);
  table.read_at = now;
  edit(table.entries);
  table.extent = extent_of(table.entries);
  table.interfaces = interface_names(br_find_bridge(bc->bridge_name));
  show_rows(list, kept);
}
