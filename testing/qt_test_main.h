// Test support: the main of a Qt Test program that needs a network namespace.
#pragma once

#include <QApplication>
#include <QTest>
#include <string>

#include "sandbox.h"

namespace sandbox {

// Runs the test object's functions in an App, or is skipped where there is a reason (by
// default, no namespace).
template <class Test, class App = QApplication>
int qt_test_main(int argc, char **argv, const std::string &skip_reason = probe()) {
  return run_unless_skipped(skip_reason, [&] {
    App app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
  });
}

}  // namespace sandbox
