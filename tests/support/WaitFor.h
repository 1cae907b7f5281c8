#pragma once

// Runs the event loop until the condition holds or the time is up, and says which. Qt's QTRY_
// macros report a timeout to QTest's own result, which a gtest test never sees; an EXPECT on this
// one fails where it should.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <functional>

namespace testsupport {

inline bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeout_ms) return false;
        QTest::qWait(10);
    }
    return true;
}

}  // namespace testsupport
