#include "tests/support/Slowdown.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

double ReadSlowdown() {
    const char* text = std::getenv("TALVEX_TEST_SLOWDOWN");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    errno = 0;
    const double factor = std::strtod(text, &end);
    // A factor below 1 would shorten the limits and turn a passing test red on a quick machine.
    if (errno != 0 || *end != '\0' || !std::isfinite(factor) || factor < 1.0) {
        std::fprintf(stderr, "TALVEX_TEST_SLOWDOWN must be a number of at least 1 (such as 2 or 1.5), not \"%s\"\n",
                     text);
        std::fflush(stderr);
        std::_Exit(2);
    }
    return factor;
}

}  // namespace

double Slowdown() {
    static const double factor = ReadSlowdown();
    return factor;
}

int Scaled(int limit) {
    const double scaled = std::ceil(limit * Slowdown());
    return scaled >= INT_MAX ? INT_MAX : static_cast<int>(scaled);
}

}  // namespace testsupport
