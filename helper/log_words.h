// The words of the system log for a change request. Internal to pontil-bridge-helper.
#pragma once

#include <cstddef>

#include "changes.h"
#include "protocol.h"
#include "requests.h"

namespace bridge_helper {

// What request r, of the kind of entry, asks of the links p read: "hello time of br0 (index 7)
// to 2.00 s". A link is named as the kernel named it then, with its index, or by its index
// alone where no link had it; a static entry that takes a learnt one's place says so. Bytes
// other than printable ASCII are written as \xHH, so no name can forge a line. Returns the
// text's length (cut to fit size).
size_t describe(const request &r, const kind_entry &entry, const prepared_change &p, char *out,
                size_t size);

}  // namespace bridge_helper
