// Tests of the requests' frames and checks, the helper's log words and seccomp filter, without the
// kernel's bridges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "changes.h"
#include "confine.h"
#include "log_words.h"
#include "protocol.h"
#include "requests.h"

namespace {

using namespace bridge_helper;

// Name and address start zeroed and the name length is 0, so a request built here fills no field
// but those passed. Checks on fields a kind does not take rely on that.
request make(uint8_t kind, uint32_t bridge, uint32_t member = 0, uint32_t value = 0) {
  return request{protocol_version, kind, 0, {}, bridge, member, value, {}};
}

// The length is the name's own size while the copy stops at name_capacity, so an overlong name
// would yield a length past the field without writing past it. Bytes after the name stay zero from
// make.
request named(uint8_t kind, const std::string &name) {
  request r = make(kind, 0);
  r.name_length = uint8_t(name.size());
  std::memcpy(r.name, name.data(), std::min(name.size(), name_capacity));
  return r;
}

// The values give neighbouring bytes different contents, so a swapped byte order or a shifted
// field shows. The 36 bytes are version, kind and name length, 15 name bytes, three words of 4 and
// 6 address bytes: 3 + 15 + 12 + 6.
TEST(Protocol, FramesKeepEveryFieldAndAreBigEndian) {
  request r = named(add_bridge, "lat\xe9");
  r.bridge = 0x01020304;
  r.member = 0x05060708;
  r.value = 0xfffffffe;
  std::memcpy(r.address, "\x02\x01\x02\x03\x04\x05", address_size);
  unsigned char frame[request_size];
  static_assert(request_size == 36);
  encode(r, frame);
  EXPECT_EQ(frame[0], protocol_version);
  EXPECT_EQ(frame[1], add_bridge);
  EXPECT_EQ(frame[2], 4);
  // The name starts at byte 3, so its fourth byte is at 6; 0xe9 must pass through unchanged, as a
  // name need not be ASCII.
  EXPECT_EQ(frame[3 + 3], 0xe9);
  // The bridge's word is bytes 18 to 21: 0x01020304 puts 1 first and 4 last. The member's word
  // ends at 25 with 8, and the value's at 29 with 0xfe.
  EXPECT_EQ(frame[18], 1);
  EXPECT_EQ(frame[21], 4);
  EXPECT_EQ(frame[25], 8);
  EXPECT_EQ(frame[29], 0xfe);
  EXPECT_EQ(frame[35], 5);
  const request back = decode_request(frame);
  // The whole structs are compared, so the zero bytes after the four name bytes must survive the
  // round trip too.
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  reply answer{protocol_version, set_path_cost, ERANGE, 4, "said"};
  unsigned char out[reply_size];
  static_assert(reply_size == 128);
  encode(answer, out);
  EXPECT_EQ(out[3], ERANGE);
  EXPECT_EQ(out[4], 4);
  const reply got = decode_reply(out);
  EXPECT_EQ(got.error, ERANGE);
  EXPECT_EQ(std::string(got.text, got.text_length), "said");
  EXPECT_TRUE(sound_text(got));
}

// The length is given apart from the text so that a case can make the two disagree.
struct text_case {
  const char *label;
  std::string text;
  uint8_t length;
  bool sound;
};

// An escape spelled out as a backslash, x, 1 and b is four printable characters and passes, while
// the raw byte 0x1b does not. With "ab" and length 1, the b lies beyond the end and makes the text
// unsound.
const text_case text_cases[] = {
    {"none", "", 0, true},
    {"words", "Can not enslave a bridge to a bridge", 36, true},
    {"an escape", "\\x1b", 4, true},
    {"a control byte", "a\x1b", 2, false},
    {"a byte past ASCII", "a\xe9", 2, false},
    {"a byte after its length", "ab", 1, false},
    {"a length past the field", "", uint8_t(text_capacity + 1), false},
};

TEST(Protocol, ReplyTextsArePrintableAndEndWhereTheySay) {
  for (const text_case &c : text_cases) {
    reply r{protocol_version, set_hello_time, EINVAL, c.length, {}};
    // Copies the whole text whatever length the case claims. The reply's text starts zeroed, so a
    // byte beyond the claimed length comes from the case alone.
    std::memcpy(r.text, c.text.data(), c.text.size());
    EXPECT_EQ(sound_text(r), c.sound) << c.label;
  }
}

struct name_case {
  const char *label;
  std::string name;
  bool valid;
};

// A control byte and a byte past ASCII are valid in a name, so whoever prints a name must escape
// it. The byte 0xa0 is refused along with the ASCII white space.
const name_case name_cases[] = {
    {"plain", "br0", true},
    {"fifteen bytes", "0123456789abcde", true},
    {"latin-1 byte", "lat\xe9", true},
    {"dots inside", "a.b..c", true},
    {"control byte", "a\x1b", true},
    {"empty", "", false},
    {"dot", ".", false},
    {"dot dot", "..", false},
    {"slash", "a/b", false},
    {"colon", "eth0:1", false},
    {"space", "a b", false},
    {"tab", "a\tb", false},
    {"newline", "a\nb", false},
    {"no-break space", "a\xa0", false},
    {"NUL inside", std::string("ab\0cd", 5), false},
};

TEST(Names, FollowTheKernelsRule) {
  // The size is passed along with the bytes, so the name with a NUL inside is judged on all its 5
  // bytes and not on the "ab" before the NUL.
  for (const name_case &c : name_cases)
    EXPECT_EQ(
        valid_interface_name(reinterpret_cast<const unsigned char *>(c.name.data()), c.name.size()),
        c.valid)
        << c.label;
}

// The literal has 15 characters and its own NUL fills the sixteenth byte. The same characters with
// length 15 are valid in the table above, so only the count given differs.
TEST(Names, SixteenBytesAreNoName) {
  const unsigned char name[16] = "0123456789abcde";
  EXPECT_FALSE(valid_interface_name(name, 16));
}

struct frame_case {
  const char *label;
  std::function<void(request *)> change;
  int error;
};

// Each case spoils one thing in an otherwise sound request, so the error can come from that alone.
// Another version has an errno value of its own, EPROTONOSUPPORT; other faults of the frame give
// EPROTO.
const frame_case frame_cases[] = {
    {"sound", [](request *) {}, 0},
    {"version 0", [](request *r) { r->version = 0; }, EPROTONOSUPPORT},
    {"version 1", [](request *r) { r->version = 1; }, EPROTONOSUPPORT},
    {"version 3", [](request *r) { r->version = 3; }, EPROTONOSUPPORT},
    {"kind 0, the greeting's", [](request *r) { r->kind = 0; }, EPROTO},
    {"kind after the last", [](request *r) { r->kind = last_kind + 1; }, EPROTO},
    {"kind 255", [](request *r) { r->kind = 255; }, EPROTO},
    {"a name", [](request *r) { r->name_length = 1; }, EPROTO},
    {"a byte in the name field", [](request *r) { r->name[14] = 'x'; }, EPROTO},
    {"a port", [](request *r) { r->member = 9; }, EPROTO},
    {"an address", [](request *r) { r->address[5] = 1; }, EPROTO},
};

TEST(Frames, OnlySoundFramesPass) {
  for (const frame_case &c : frame_cases) {
    // The kind takes a bridge and a value but no name, port or address, which lets the cases fill
    // each of those in turn.
    request r = make(set_hello_time, 7, 0, 200);
    c.change(&r);
    // The entry is looked up after the change, so the cases that alter the kind are judged with
    // what entry_of gives for the altered one, even where the table has no such kind.
    EXPECT_EQ(frame_fault(r, entry_of(r.kind)).error, c.error) << c.label;
  }
}

// Each kind takes its own fields; any other must be zero.
TEST(Frames, FieldsAKindDoesNotTakeAreRefused) {
  request value_on_delete = make(del_bridge, 7, 0, 1);
  request bridge_on_add = named(add_bridge, "br0");
  bridge_on_add.bridge = 7;
  request long_name = named(add_bridge, "br0");
  // The name's bytes remain those of "br0"; the length alone, one more than the field holds, must
  // be refused.
  long_name.name_length = name_capacity + 1;
  request after_name = named(add_bridge, "br0");
  // With a length of 3, name bytes 3 to 14 must be zero, so this one at 5 is a fault although the
  // name itself is good.
  after_name.name[5] = 'x';
  request address_on_port = make(set_learning, 7, 9, 1);
  address_on_port.address[0] = 2;
  for (const request &r : {value_on_delete, bridge_on_add, long_name, after_name, address_on_port})
    EXPECT_EQ(frame_fault(r, entry_of(r.kind)).error, EPROTO) << int(r.kind);
  // The counterpart of the refusals: an address passes on a kind that takes one, and a name of 15
  // bytes may fill its field to the end without a NUL.
  request entry = make(add_fdb_entry, 7, 9);
  entry.address[0] = 2;
  EXPECT_EQ(frame_fault(entry, entry_of(entry.kind)).error, 0);
  EXPECT_EQ(frame_fault(named(add_bridge, "0123456789abcde"), entry_of(add_bridge)).error, 0);
}

// Every kind but the greeting's is in the table.
TEST(Frames, EveryKindHasItsEntry) {
  for (unsigned kind = 1; kind <= last_kind; ++kind) {
    const kind_entry *entry = entry_of(uint8_t(kind));
    ASSERT_NE(entry, nullptr) << kind;
    // Compares the entry's own kind too, so a lookup that lands on a neighbour's entry fails here.
    EXPECT_EQ(entry->kind, kind);
  }
}

struct argument_case {
  request r;
  int error;
};

// The cases stand on both sides of each limit. Indexes and path costs must fit a signed 32-bit
// integer. The ageing time, in hundredths of a second, must still fit 32 bits when multiplied by
// 10: 429496729 gives 4294967290, but one more gives 4294967300, past 4294967295.
const argument_case argument_cases[] = {
    {make(add_interface, 7, 1), 0},
    {make(add_interface, 7, INT32_MAX), 0},
    {make(add_interface, 7, 0), EINVAL},
    {make(del_interface, 7, uint32_t(-1)), EINVAL},
    {make(set_hello_time, 0, 0, 200), EINVAL},
    {make(set_hello_time, uint32_t(INT32_MAX) + 1, 0, 200), EINVAL},
    {make(set_ageing_time, 7, 0, UINT32_MAX / 10), 0},
    {make(set_ageing_time, 7, 0, UINT32_MAX / 10 + 1), EINVAL},
    {make(set_stp_state, 7, 0, 1), 0},
    {make(set_stp_state, 7, 0, 2), EINVAL},
    {make(set_bridge_priority, 7, 0, 0xffff), 0},
    {make(set_bridge_priority, 7, 0, 0x10000), EINVAL},
    {make(set_group_fwd_mask, 7, 0, 0x10000), EINVAL},
    {make(set_no_ll_learn, 7, 0, 2), EINVAL},
    {make(set_bridge_up, 7, 0, 2), EINVAL},
    {make(set_port_priority, 7, 9, 0xffff), 0},
    {make(set_port_priority, 7, 9, 0x10000), EINVAL},
    {make(set_port_priority, 7, 0, 1), EINVAL},
    {make(set_path_cost, 7, 9, INT32_MAX), 0},
    {make(set_path_cost, 7, 9, 0x80000000u), EINVAL},
    {make(set_hairpin, 7, 9, 2), EINVAL},
    {make(add_fdb_entry, 7, 0), EINVAL},
    {named(add_bridge, "a/b"), EINVAL},
    {named(add_bridge, ""), EINVAL},
};

TEST(Arguments, AreCheckedAgainstTheKernelsTypes) {
  for (const argument_case &c : argument_cases) {
    const kind_entry *entry = entry_of(c.r.kind);
    // The entry is dereferenced next, so a kind without one must end the test here.
    ASSERT_NE(entry, nullptr) << int(c.r.kind);
    EXPECT_EQ(argument_error(c.r, *entry), c.error)
        << int(c.r.kind) << " " << c.r.bridge << " " << c.r.member << " " << c.r.value;
  }
}

link_facts link(uint32_t index, const char *name) {
  link_facts facts = {index, true, {}, false, 0, false};
  // The name was zeroed above and one byte is left out of the copy, so it ends in a NUL even when
  // cut.
  std::strncpy(facts.name, name, IFNAMSIZ - 1);
  return facts;
}

// A link that was not found has no name, and the log words then give its index alone, as in
// "detach index 9 from br0 (index 7)".
link_facts no_link(uint32_t index) { return {index, false, {}, false, 0, false}; }

// The entry comes last and has a default, so only the cases about a forwarding entry already there
// need to give one.
struct words_case {
  request r;
  link_facts bridge, member;
  const char *words;
  entry_facts entry = {};
};

request with_address(request r) {
  std::memcpy(r.address, "\x02\x00\x00\xab\xcd\xef", address_size);
  return r;
}

// Times are in hundredths of a second and keep two decimals: 1505 reads 15.05 s. Bridge priority
// and group forward mask are shown as four hex digits, so 8 reads 0x0008, while a port priority is
// decimal.
const words_case words_cases[] = {
    {named(add_bridge, "br0"), {}, {}, "add bridge br0"},
    {make(del_bridge, 7), link(7, "br0"), {}, "delete bridge br0 (index 7)"},
    {make(add_interface, 7, 9), link(7, "br0"), link(9, "eth1"),
     "attach eth1 (index 9) to br0 (index 7)"},
    {make(del_interface, 7, 9), link(7, "br0"), no_link(9), "detach index 9 from br0 (index 7)"},
    {make(set_hello_time, 7, 0, 200), link(7, "br0"), {}, "hello time of br0 (index 7) to 2.00 s"},
    {make(set_forward_delay, 7, 0, 1505), no_link(7), {}, "forward delay of index 7 to 15.05 s"},
    {make(set_max_age, 7, 0, 1999), link(7, "br0"), {}, "max age of br0 (index 7) to 19.99 s"},
    {make(set_ageing_time, 7, 0, 30000),
     link(7, "br0"),
     {},
     "ageing time of br0 (index 7) to 300.00 s"},
    {make(set_stp_state, 7, 0, 1), link(7, "br0"), {}, "spanning tree of br0 (index 7) to on"},
    {make(set_bridge_priority, 7, 0, 0x1000),
     link(7, "br0"),
     {},
     "priority of br0 (index 7) to 0x1000"},
    {make(set_group_fwd_mask, 7, 0, 8),
     link(7, "br0"),
     {},
     "group forward mask of br0 (index 7) to 0x0008"},
    {make(set_no_ll_learn, 7, 0, 0),
     link(7, "br0"),
     {},
     "no link-local learning of br0 (index 7) to off"},
    {make(set_bridge_up, 7, 0, 1), link(7, "br0"), {}, "link of br0 (index 7) to up"},
    {make(flush_fdb, 7), link(7, "br0"), {}, "flush the learnt entries of br0 (index 7)"},
    {make(set_port_priority, 7, 9, 40), link(7, "br0"), link(9, "veth0"),
     "priority of port veth0 (index 9) of br0 (index 7) to 40"},
    {make(set_hairpin, 7, 9, 1), link(7, "br0"), link(9, "veth0"),
     "hairpin mode of port veth0 (index 9) of br0 (index 7) to on"},
    {make(set_port_up, 7, 9, 0), link(7, "br0"), link(9, "veth0"),
     "link of port veth0 (index 9) of br0 (index 7) to down"},
    {with_address(make(add_fdb_entry, 7, 9)), link(7, "br0"), link(9, "veth0"),
     "add static entry 02:00:00:ab:cd:ef on port veth0 (index 9) of br0 (index 7)"},
    {with_address(make(add_fdb_entry, 7, 9)), link(7, "br0"), link(9, "veth0"),
     "add static entry 02:00:00:ab:cd:ef on port veth0 (index 9) of br0 (index 7), in place of "
     "the entry learnt on index 8",
     {true, 8, NUD_REACHABLE}},
    // An entry the kernel refuses to replace is no learnt one: the words say only what is asked.
    {with_address(make(add_fdb_entry, 7, 9)), link(7, "br0"), link(9, "veth0"),
     "add static entry 02:00:00:ab:cd:ef on port veth0 (index 9) of br0 (index 7)",
     {true, 8, NUD_NOARP}},
    // No name can forge a line or an escape.
    {named(add_bridge, "a\x1b[2J\\\xe9"), {}, {}, "add bridge a\\x1b[2J\\x5c\\xe9"},
    {make(add_interface, 7, 9), link(7, "br0"), link(9, "x\x7fy"),
     "attach x\\x7fy (index 9) to br0 (index 7)"},
};

TEST(LogWords, SayWhatIsAsked) {
  for (const words_case &c : words_cases) {
    const kind_entry *entry = entry_of(c.r.kind);
    ASSERT_NE(entry, nullptr) << int(c.r.kind);
    // Zeroed first, so that whatever the case does not set cannot bring stray words into the line.
    prepared_change p = {};
    p.bridge = c.bridge;
    p.member = c.member;
    p.entry = c.entry;
    char line[256];
    describe(c.r, *entry, p, line, sizeof line);
    EXPECT_STREQ(line, c.words);
  }
}

TEST(LogWords, ALongLineIsCutNotOverrun) {
  // "add bridge " has 11 characters, which with the NUL fill the 12 bytes exactly, so the name is
  // cut off whole. The result counts the 11 characters written, not the length the full line would
  // have had.
  char line[12];
  const prepared_change p = {};
  const size_t n =
      describe(named(add_bridge, "br0123456"), *entry_of(add_bridge), p, line, sizeof line);
  EXPECT_EQ(n, sizeof line - 1);
  EXPECT_STREQ(line, "add bridge ");
}

struct escape_case {
  std::string text;
  size_t room;
  const char *escaped;
};

// An escape is written whole or left out: "abc" and "\x01" need 3 + 4 bytes and a NUL, so room for
// 8 takes them and room for 7 gives "abc" alone. A NUL in the input ends the text.
const escape_case escape_cases[] = {
    {"plain words", 64, "plain words"},
    {"a\\b", 64, "a\\x5cb"},
    {"tab\there", 64, "tab\\x09here"},
    {std::string("up to\0 the end", 14), 64, "up to"},
    {"\xff", 64, "\\xff"},
    {"abc\x01", 7, "abc"},
    {"abc\x01", 8, "abc\\x01"},
    {"abc", 0, ""},
};

TEST(Escapes, KeepPrintableAsciiAndWholeEscapes) {
  for (const escape_case &c : escape_cases) {
    // The filler shows that with no room nothing is written, not even a closing NUL.
    char out[64] = "unwritten";
    const size_t n = escape_text(reinterpret_cast<const unsigned char *>(c.text.data()),
                                 c.text.size(), out, c.room);
    if (c.room == 0) {
      EXPECT_EQ(n, 0u);
      EXPECT_STREQ(out, "unwritten");
      continue;
    }
    EXPECT_STREQ(out, c.escaped) << c.text;
    EXPECT_EQ(n, std::strlen(c.escaped));
  }
}

// Runs what in a child under the filter; its end: an exit status, or the signal that killed it.
struct ending {
  bool signalled;
  int value;
};

// Fixed numbers, since a case's call is handed only the netlink descriptor. They are high so that
// the descriptor after the netlink one, which a case uses as a forbidden one, does not meet them.
constexpr int log_fd = 100;
constexpr int audit_fd = 101;

// The capabilities the child has, read before its filter.
__user_cap_data_struct held[2];

// Version 3 of the interface fills two structs, hence the array of two. A pid of 0 in the header
// means the calling thread.
int read_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return int(syscall(SYS_capget, &header, held));
}

ending under_filter(const std::function<void(int netlink_fd)> &what) {
  // A seccomp filter cannot be taken off again and a forbidden call kills the process, so each
  // case needs a child of its own.
  pid_t child = fork();
  if (child == 0) {
    const int netlink = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    // One socket stands behind all three numbers, which is enough because the filter compares
    // descriptor numbers and not what they refer to.
    if (dup2(netlink, log_fd) < 0 || dup2(netlink, audit_fd) < 0) _exit(89);
    // Both must come before the filter, which refuses prctl and capget afterwards. Without
    // no_new_privs an unprivileged process may not install a filter at all.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || read_capabilities() != 0) _exit(90);
    // The result is nullptr on success, so any text means failure. The exit statuses 89 to 91 are
    // neither 0 nor a signal, so a failed set-up passes neither as allowed nor as forbidden.
    if (allow_only_requests(netlink, log_fd, audit_fd)) _exit(91);
    what(netlink);
    // Straight to the kernel: a sanitizer's _exit would make calls of its own first.
    syscall(SYS_exit_group, 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? ending{true, WTERMSIG(status)} : ending{false, WEXITSTATUS(status)};
}

// What the call returns does not matter, only whether the child outlives it: a receive that fails
// because nothing is waiting still counts as allowed.
struct call_case {
  const char *label;
  std::function<void(int)> call;
  bool allowed;
};

// Made as a direct system call so that the filter sees this very number, and without waiting so
// that the child cannot hang.
long sendto_fd(int fd) { return syscall(SYS_sendto, fd, "", 0, MSG_DONTWAIT, nullptr, 0); }

long recvfrom_fd(int fd) {
  char byte;
  return syscall(SYS_recvfrom, fd, &byte, 1, MSG_DONTWAIT, nullptr, nullptr);
}

// The sets as they are: the test raises nothing.
long capset_unchanged() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, held);
}

// The descriptor counts as much as the call: receiving is allowed on the netlink number but not on
// the log's, though the same socket is behind both. Sending by sendmsg is refused even on the
// netlink descriptor.
const call_case call_cases[] = {
    {"read standard input", [](int) { (void)!read(0, nullptr, 0); }, true},
    {"write standard output", [](int) { (void)!write(1, "", 0); }, true},
    {"a log line", [](int) { sendto_fd(log_fd); }, true},
    {"a netlink message", [](int fd) { sendto_fd(fd); }, true},
    {"a netlink answer", [](int fd) { recvfrom_fd(fd); }, true},
    {"an audit record", [](int) { sendto_fd(audit_fd); }, true},
    {"an audit answer", [](int) { recvfrom_fd(audit_fd); }, true},
    {"the effective capabilities", [](int) { capset_unchanged(); }, true},
    {"write standard error", [](int) { (void)!write(2, "", 0); }, false},
    {"read another descriptor", [](int fd) { (void)!read(fd, nullptr, 0); }, false},
    {"send on another descriptor", [](int fd) { sendto_fd(fd + 1); }, false},
    {"receive on the log", [](int) { recvfrom_fd(log_fd); }, false},
    {"sendmsg",
     [](int fd) {
       msghdr m{};
       syscall(SYS_sendmsg, fd, &m, 0);
     },
     false},
    {"reading the capabilities",
     [](int) {
       __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
       __user_cap_data_struct data[2]{};
       syscall(SYS_capget, &header, data);
     },
     false},
    {"open", [](int) { open("/etc/passwd", O_RDONLY); }, false},
    {"a new socket", [](int) { socket(AF_INET, SOCK_STREAM, 0); }, false},
    {"an ioctl",
     [](int fd) {
       ifreq r{};
       ioctl(fd, SIOCGIFINDEX, &r);
     },
     false},
    {"executable memory",
     [](int) { mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); },
     false},
    {"execve", [](int) { execl("/bin/true", "true", nullptr); }, false},
    {"a signal", [](int) { kill(getpid(), 0); }, false},
    {"prctl", [](int) { prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }, false},
};

TEST(Filter, AllowsOnlyTheHelpersSystemCalls) {
  for (const call_case &c : call_cases) {
    const ending end = under_filter(c.call);
    // The filter's kill action ends the process with SIGSYS, so a child that died of another
    // signal, such as a crash, does not count as refused.
    if (c.allowed)
      EXPECT_TRUE(!end.signalled && end.value == 0) << c.label << ": " << end.value;
    else
      EXPECT_TRUE(end.signalled && end.value == SIGSYS) << c.label << ": " << end.value;
  }
}

}  // namespace
