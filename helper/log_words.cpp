// The words of the system log for a change request.
#include "log_words.h"

#include <cstdio>
#include <cstring>

namespace bridge_helper {

namespace {

// Appends text to out[*at] within size, always leaving it terminated.
struct line {
  char *out;
  size_t size;
  // Length of the text so far, without its terminator. It stays below size, which must be at least
  // 1 for the terminator to fit.
  size_t at;

  void append(const char *text, size_t length) {
    // The + 1 keeps the last byte for the terminator; text past that is dropped without notice.
    for (size_t i = 0; i < length && at + 1 < size; ++i) out[at++] = text[i];
    out[at] = '\0';
  }

  void append(const char *text) { append(text, std::strlen(text)); }

  void escaped(const unsigned char *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      // Five bytes hold the longest piece, a backslash, x, two digits and the terminator.
      char piece[5] = {char(bytes[i]), '\0'};
      // A space is escaped too, so "a b" gives a\x20b, and a backslash, so that a name holding the
      // characters \x20 can't pass for an escaped space.
      if (bytes[i] <= ' ' || bytes[i] >= 0x7f || bytes[i] == '\\')
        std::snprintf(piece, sizeof piece, "\\x%02x", bytes[i]);
      append(piece);
    }
  }

  void link(const link_facts &facts) {
    char index[32];
    std::snprintf(index, sizeof index, "index %u", facts.index);
    if (!facts.exists) return append(index);
    escaped(reinterpret_cast<const unsigned char *>(facts.name), strnlen(facts.name, IFNAMSIZ));
    append(" (");
    append(index);
    append(")");
  }

  void value(value_form form, uint32_t value) {
    char text[32] = "";
    switch (form) {
      case value_form::time:
        // Hundredths of a second: 205 gives 2 and 5, padded to "2.05 s".
        std::snprintf(text, sizeof text, "%u.%02u s", value / 100, value % 100);
        break;
      case value_form::on_off:
        std::snprintf(text, sizeof text, "%s", value ? "on" : "off");
        break;
      case value_form::up_down:
        std::snprintf(text, sizeof text, "%s", value ? "up" : "down");
        break;
      case value_form::hex:
        std::snprintf(text, sizeof text, "0x%04x", value);
        break;
      case value_form::decimal:
        std::snprintf(text, sizeof text, "%u", value);
        break;
      case value_form::none:
        break;
    }
    append(text);
  }

  void address(const unsigned char *a) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
                  a[5]);
    append(text);
  }
};

}  // namespace

size_t describe(const request &r, const kind_entry &entry, const prepared_change &p, char *out,
                size_t size) {
  // Without even one byte there is no room for the terminator written below.
  if (size == 0) return 0;
  line l{out, size, 0};
  out[0] = '\0';
  for (const char *w = entry.words; *w; ++w) {
    // A bridge still to be made has no index to look up, so its name comes from the request,
    // bounded by name_length.
    if (std::strncmp(w, "{b}", 3) == 0 && entry.on == target::new_bridge)
      l.escaped(r.name, r.name_length);
    else if (std::strncmp(w, "{b}", 3) == 0)
      l.link(p.bridge);
    else if (std::strncmp(w, "{m}", 3) == 0)
      l.link(p.member);
    else if (std::strncmp(w, "{v}", 3) == 0)
      l.value(entry.form, r.value);
    else if (std::strncmp(w, "{a}", 3) == 0)
      l.address(r.address);
    else {
      // Anything but a known marker is copied one character at a time, a lone brace included.
      l.append(w, 1);
      continue;
    }
    // A marker is three characters long: two are skipped here and the third by the loop's ++w.
    w += 2;
  }
  if (entry.sends == message::add_entry && is_learnt(p.entry)) {
    char learnt[64];
    std::snprintf(learnt, sizeof learnt, ", in place of the entry learnt on index %u",
                  p.entry.port);
    l.append(learnt);
  }
  return l.at;
}

}  // namespace bridge_helper
