#pragma once

// Runs the event loop until the condition holds or the time is up, and says which. Qt's QTRY_
// macros report a timeout to QTest's own result, which a gtest test never sees; an EXPECT on this
// one fails where it should. The time is scaled by TALVEX_TEST_SLOWDOWN.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include "tests/support/Slowdown.h"

#include <functional>

namespace testsupport {

inline bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 5000) {
    const int limit = Scaled(timeout_ms);
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > limit) return false;
        QTest::qWait(10);
    }
    return true;
}

}  // namespace testsupport
