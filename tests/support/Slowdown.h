#pragma once

// One factor for every limit a test sets itself: TALVEX_TEST_SLOWDOWN (default 1, a number of at
// least 1, fractions allowed) multiplies the time a test gives a child process, an X server, the
// stand-in or a waited-for event, so that a loaded or slow machine makes the tests slower but never
// red. The ctest limits are scaled by the same factor (tests/ScaleTimeouts.cmake), the shell
// scripts' waits by tools/slowdown.sh.

namespace testsupport {

// The factor, read once; a value that is not a number of at least 1 ends the process with a message.
double Slowdown();

// A limit in milliseconds (or seconds) on a machine of the given slowness.
int Scaled(int limit);

}  // namespace testsupport
