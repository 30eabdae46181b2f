// Test support: the main of a GoogleTest program that needs a network namespace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sandbox.h"

namespace sandbox {

// in_child for a test whose child checks expectations: a failure there would end with the
// child unseen, so its text says so.
inline std::string in_test_child(const std::function<std::string()> &what) {
  return in_child([&] {
    std::string text = what();
    if (::testing::Test::HasFailure()) text += "\n(an expectation failed in the child)";
    return text;
  });
}

// Runs every test, or is skipped where there is a reason (by default, no namespace).
inline int gtest_main(int argc, char **argv, const std::string &skip_reason = probe()) {
  ::testing::InitGoogleTest(&argc, argv);
  return run_unless_skipped(skip_reason, [] { return RUN_ALL_TESTS(); });
}

}  // namespace sandbox
