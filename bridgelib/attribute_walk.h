// The walk over a netlink message's attributes that every reader of the bridge layer uses:
// a reader takes the attributes it knows into its record and passes over the rest, and
// mnl_attr_parse stops at the first that does not fit in what is left.
#pragma once

#include <libmnl/libmnl.h>

template <class Record>
using br_attribute_taker = void (*)(const nlattr *, Record *);

template <class Record, br_attribute_taker<Record> take>
int visit(const nlattr *attribute, void *record) {
  take(attribute, static_cast<Record *>(record));
  return MNL_CB_OK;
}

template <class Record, br_attribute_taker<Record> take>
void parse_nested(const nlattr *nest, Record *record) {
  mnl_attr_parse_nested(nest, visit<Record, take>, record);
}
