// Test support: a small JSON reader for iproute2's output, and sysfs attribute reads.
#include "kernel_view.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sandbox.h"

namespace kernel_view {

namespace {

// Runs iproute2 and parses its JSON into a tree of json values, and reads sysfs attributes as text
// or numbers. A listing passes through parse_listing to parse_json, where a reader descends
// recursively from document through any. Malformed text throws, while a failed lookup returns a
// reference to this one shared null value, so lookups can be chained without checks.
const json null_json;

// Each parsing step starts at at_ and leaves it just past what it consumed.
class reader {
 public:
  // Keeps a reference, so the text must outlive the reader.
  explicit reader(const std::string &text) : text_(text) {}

  json document() {
    json value = any();
    skip_space();
    if (at_ != text_.size()) fail("trailing text");
    return value;
  }

 private:
  [[noreturn]] void fail(const char *what) {
    throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(at_));
  }

  void skip_space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }

  char peek() {
    skip_space();
    if (at_ >= text_.size()) fail("unexpected end");
    return text_[at_];
  }

  void expect(char c) {
    if (peek() != c) fail("unexpected character");
    ++at_;
  }

  // Moves at_ only on a match, which lets any try one word after another from the same place.
  bool literal(const char *word) {
    std::string w(word);
    if (text_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }

  json any() {
    char c = peek();
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') return string_value();
    if (literal("true")) return boolean(true);
    if (literal("false")) return boolean(false);
    if (literal("null")) return json{};
    // The last resort: a character that starts no value ends up here, and number throws when it
    // can consume nothing.
    return number();
  }

  static json boolean(bool flag) {
    json v;
    v.kind = json::boolean;
    v.flag = flag;
    return v;
  }

  // Whether another element follows in a list closed by close.
  bool another(char close) {
    if (peek() == close) {
      ++at_;
      return false;
    }
    expect(',');
    return true;
  }

  json number() {
    size_t start = at_;
    while (at_ < text_.size() && std::strchr("+-.0123456789eE", text_[at_])) ++at_;
    if (start == at_) fail("unexpected value");
    json v;
    v.kind = json::number;
    // The digits stay text until integer converts them: "1500," yields "1500" and leaves the comma
    // for another.
    v.text = text_.substr(start, at_ - start);
    return v;
  }

  std::string raw_string() {
    expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      // Drops the backslash and takes the next character as it is, so an escaped quote does not
      // end the string.
      if (c == '\\' && at_ < text_.size()) c = text_[at_++];
      out += c;
    }
    // The loop also stops at the end of the text, where there is no closing quote to step over.
    if (at_ >= text_.size()) fail("unterminated string");
    ++at_;
    return out;
  }

  json string_value() {
    json v;
    v.kind = json::string;
    v.text = raw_string();
    return v;
  }

  // Whether an empty list closed by close starts here.
  bool empty_list(char close) {
    if (peek() != close) return false;
    ++at_;
    return true;
  }

  // A list of the given kind between open and close; element reads one item into it.
  template <typename Element>
  json list(json::kind_type kind, char open, char close, Element element) {
    json v;
    v.kind = kind;
    expect(open);
    // Must come before the first element, which would throw on the closing bracket. After a comma
    // an element is required, so "[1,]" is refused.
    if (empty_list(close)) return v;
    do element(v);
    while (another(close));
    return v;
  }

  json array() {
    return list(json::array, '[', ']', [this](json &v) { v.items.push_back(any()); });
  }

  json object() {
    return list(json::object, '{', '}', [this](json &v) {
      peek();
      std::string key = raw_string();
      expect(':');
      v.members.emplace_back(key, any());
    });
  }

  const std::string &text_;
  size_t at_ = 0;
};

std::string class_net_path(const std::string &path) { return "/sys/class/net/" + path; }

}  // namespace

// Where a key repeats, the first member wins. A value that is no object has no members and gives
// null_json.
const json &json::operator[](const std::string &key) const {
  for (const auto &[name, value] : members)
    if (name == key) return value;
  return null_json;
}

const json &json::operator[](size_t index) const {
  return index < items.size() ? items[index] : null_json;
}

// Base 0 takes the base from the prefix: "0x8001" gives 32769. Text without a leading number, as
// in a null value, gives 0.
long json::integer() const { return std::strtol(text.c_str(), nullptr, 0); }

json parse_json(const std::string &text) { return reader(text).document(); }

namespace {

// iproute2 may print nothing at all for an empty list.
json parse_listing(const std::string &command) {
  std::string out = sandbox::capture(command);
  // Blank output would make parse_json throw "unexpected end"; as "[]" it reads as an array
  // without items.
  if (out.find_first_not_of(" \n") == std::string::npos) out = "[]";
  return parse_json(out);
}

}  // namespace

json ip_links(const std::string &args) { return parse_listing("ip -j -d link show " + args); }

json bridge_links(const std::string &args) {
  return parse_listing("bridge -j -d link show " + args);
}

json bridge_fdb(const std::string &bridge) {
  return parse_listing("bridge -j fdb show br " + bridge);
}

std::string sysfs(const std::string &path) { return sandbox::first_line(class_net_path(path)); }

long sysfs_number(const std::string &path) {
  const std::string text = sysfs(path);
  char *end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 0);
  // Empty text needs its own test, since end then points at the terminator as after a full match.
  // Trailing characters, as in "12ab", throw.
  if (text.empty() || *end != '\0')
    throw std::runtime_error("no number in " + class_net_path(path) + ": '" + text + "'");
  return number;
}

// Tests existence only, so a directory counts too: "br0" asks whether that interface is there.
bool sysfs_exists(const std::string &path) {
  return access(class_net_path(path).c_str(), F_OK) == 0;
}

}  // namespace kernel_view
