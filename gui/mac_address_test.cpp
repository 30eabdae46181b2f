// Tables of typed MAC addresses and what a static entry's request makes of them; needs no root
// and no display.
#include "mac_address.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// The part of the refusal after the quoted text. It begins with the closing quote, so a row
// supplies the opening quote and the text exactly as typed: " v1" keeps its space, because only
// read_mac_address's own copy is trimmed.
const char not_an_address[] =
    "' is not a MAC address: six bytes in hexadecimal, separated by colons, such as "
    "02:00:00:12:34:56.";

struct address_case {
  const char *text;
  std::optional<mac_address> read;  // nothing where the text is no address
};

// A byte stops after two digits and leftover text fails the read: "001" leaves "1", and "0x1"
// stops at the "x". One hyphen anywhere makes the hyphen the separator, so "02:00-00:00:00:01"
// already fails at its first colon. The zero address reads well here; only mac_address_refusal
// turns it down.
const address_case address_cases[] = {
    {"02:00:00:00:00:AB", mac_address{0x02, 0, 0, 0, 0, 0xab}},
    {"2:0:0:0:0:b", mac_address{0x02, 0, 0, 0, 0, 0x0b}},
    {"02-00-00-00-00-0c", mac_address{0x02, 0, 0, 0, 0, 0x0c}},
    {"  02:00:00:00:00:0d ", mac_address{0x02, 0, 0, 0, 0, 0x0d}},
    {"\t02:00:00:00:00:0e\t", mac_address{0x02, 0, 0, 0, 0, 0x0e}},
    {"fe:dc:ba:98:76:54", mac_address{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54}},
    {"00:00:00:00:00:00", mac_address{}},
    {"", std::nullopt},
    {"  ", std::nullopt},
    {"02:00:00:00:01", std::nullopt},
    {"02:00:00:00:00:01:02", std::nullopt},
    {"02:00:00:00:00:001", std::nullopt},
    {"02:00:00:00:00:0g", std::nullopt},
    {"02:00-00:00:00:01", std::nullopt},
    {"02::00:00:00:01", std::nullopt},
    {"02:00:00:00:00:01:", std::nullopt},
    {":02:00:00:00:00:01", std::nullopt},
    {"02 00 00 00 00 01", std::nullopt},
    {"0200.0000.0001", std::nullopt},
    {"020000000001", std::nullopt},
    {"02:00:00:00:00:0x1", std::nullopt},
    {"v1", std::nullopt},
};

TEST(MacAddress, ReadsTheCommonForms) {
  for (const address_case &c : address_cases) {
    mac_address addr{};
    EXPECT_EQ(read_mac_address(c.text, &addr), c.read.has_value()) << "'" << c.text << "'";
    // A failed read can leave bytes behind: "02:00:00:00:01" stores five before the sixth is
    // missed. So addr is compared only where an address is expected, the zero one included, since
    // this asks whether a value is present.
    if (c.read) {
      EXPECT_EQ(addr, *c.read) << "'" << c.text << "'";
    }
  }
}

// The refusal is a std::string because some rows join it from two pieces at run time.
struct refusal_case {
  const char *text;
  std::string refusal;  // "" for an address a static entry can have
};

// Broadcast also has the group bit set (0xff & 1 is 1), so its row holds only while
// mac_address_refusal tests for it before multicast.
const refusal_case refusal_cases[] = {
    {"02:00:00:00:00:AB", ""},
    {" 2-0-0-0-0-b ", ""},
    {"", "Please enter the MAC address of the entry."},
    {" \t ", "Please enter the MAC address of the entry."},
    {"02:00:00:00:01", std::string("'02:00:00:00:01") + not_an_address},
    {" v1", std::string("' v1") + not_an_address},
    {"00:00:00:00:00:00", "00:00:00:00:00:00 is no station's address: the kernel refuses it."},
    {"FF:FF:FF:FF:FF:FF",
     "ff:ff:ff:ff:ff:ff is the broadcast address: the bridge sends it to every port and never "
     "looks it up in its table."},
    {"01:00:5e:00:00:01",
     "01:00:5e:00:00:01 is a multicast address: the bridge forwards it by its multicast groups "
     "and never looks it up in its table."},
    // The group bit is the lowest of the first byte, whatever the others hold.
    {"33:33:00:00:00:01",
     "33:33:00:00:00:01 is a multicast address: the bridge forwards it by its multicast groups "
     "and never looks it up in its table."},
    {"fe:ff:ff:ff:ff:ff", ""},
};

TEST(MacAddress, RefusesWhatNoStaticEntryCanHave) {
  for (const refusal_case &c : refusal_cases) {
    mac_address addr{};
    // The whole sentence is compared, so rewording a refusal means changing this table too.
    EXPECT_EQ(mac_address_refusal(c.text, &addr), c.refusal) << "'" << c.text << "'";
  }
}

TEST(MacAddress, WritesTwoLowerCaseDigitsAByte) {
  // The bytes 0x0a, 0x00 and 0x5 would lose a digit without zero padding.
  const mac_address addr{0x02, 0x0a, 0xbc, 0x00, 0xff, 0x5};
  EXPECT_EQ(mac_address_text(addr.data()), "02:0a:bc:00:ff:05");
  mac_address read{};
  ASSERT_TRUE(read_mac_address(mac_address_text(addr.data()), &read));
  EXPECT_EQ(read, addr);
}

}  // namespace
