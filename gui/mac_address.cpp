// MAC addresses as the user types them and as the dialogs write them.
#include "mac_address.h"

#include <cstdio>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string mac_address_text(const unsigned char *addr) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2],
                addr[3], addr[4], addr[5]);
  return text;
}

bool read_mac_address(std::string text, mac_address *addr) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  text = text.substr(first, text.find_last_not_of(" \t") + 1 - first);
  const char separator = text.find('-') != std::string::npos ? '-' : ':';
  size_t at = 0;
  for (size_t byte = 0; byte < addr->size(); ++byte) {
    if (byte > 0 && (at >= text.size() || text[at++] != separator)) return false;
    int value = 0, digits = 0;
    for (int d; digits < 2 && at < text.size() && (d = hex_digit(text[at])) >= 0; ++at, ++digits)
      value = value * 16 + d;
    if (digits == 0) return false;
    (*addr)[byte] = static_cast<unsigned char>(value);
  }
  return at == text.size();
}

// A static entry sends one station's frames to one port: the kernel refuses the zero address,
// and never looks a group address (multicast, broadcast) up in its table, which it floods or
// forwards by its multicast groups, so an entry of one would only sit there.
std::string mac_address_refusal(const std::string &text, mac_address *addr) {
  if (text.find_first_not_of(" \t") == std::string::npos)
    return "Please enter the MAC address of the entry.";
  if (!read_mac_address(text, addr)) {
    std::string refusal = "'";
    refusal += text;
    return refusal +=
           "' is not a MAC address: six bytes in hexadecimal, separated by colons, such as "
           "02:00:00:12:34:56.";
  }
  const std::string shown = mac_address_text(addr->data());
  if (*addr == mac_address{}) return shown + " is no station's address: the kernel refuses it.";
  if (*addr == mac_address{0xff, 0xff, 0xff, 0xff, 0xff, 0xff})
    return shown +
           " is the broadcast address: the bridge sends it to every port and never "
           "looks it up in its table.";
  if ((*addr)[0] & 1)
    return shown +
           " is a multicast address: the bridge forwards it by its multicast groups "
           "and never looks it up in its table.";
  return "";
}
