// Test support: netlink messages built with libmnl as the kernel lays them out.
#pragma once

#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sandbox {

// One message being built: its header, its fixed part, then what libmnl appends.
class netlink_message {
 public:
  netlink_message(uint16_t type, size_t header_size) : buffer_(8192) {
    header_ = mnl_nlmsg_put_header(buffer_.data());
    header_->nlmsg_type = type;
    body_ = mnl_nlmsg_put_extra_header(header_, header_size);
  }

  template <class Header>
  Header *body() {
    return static_cast<Header *>(body_);
  }
  nlmsghdr *header() { return header_; }

  std::vector<unsigned char> bytes() const {
    return {buffer_.begin(), buffer_.begin() + header_->nlmsg_len};
  }

 private:
  std::vector<unsigned char> buffer_;
  nlmsghdr *header_;
  void *body_;
};

}  // namespace sandbox
