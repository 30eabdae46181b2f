// MAC addresses as the user types them and as the dialogs write them; plain text, no window.
// Internal to the dialogs.
#pragma once

#include <array>
#include <string>

using mac_address = std::array<unsigned char, 6>;

// "02:00:00:12:34:56": two lower-case hexadecimal digits a byte, joined by colons.
std::string mac_address_text(const unsigned char *addr);

// Six bytes of one or two hexadecimal digits, all separated by colons or all by hyphens, as
// iproute2 and the other common tools write them, with space around them. False for any other
// text.
bool read_mac_address(std::string text, mac_address *addr);

// Why the text can be no static entry's address, or "" with the address read into *addr.
std::string mac_address_refusal(const std::string &text, mac_address *addr);
