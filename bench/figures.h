// Figures shared by the benchmarks.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

// The middle value of a sorted copy (of an even count, the upper of the two middle ones);
// values must not be empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace bench
