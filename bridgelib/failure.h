// How the bridge layer fails: one errno value, both returned and left in errno.
#pragma once

#include <cerrno>

// A local helper of the layer. Every failure whose result is an errno value ends here, so
// that a caller may read either the result or errno (bridgelib.h states the rule).
inline int br_fail(int error) {
  errno = error;
  return error;
}
