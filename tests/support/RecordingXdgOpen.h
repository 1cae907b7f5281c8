#pragma once

// A recording xdg-open put first on PATH for the rest of the process: every URL the desktop is asked
// to open (QDesktopServices on X) is written to a file instead of reaching a browser or mail client.

#include "tests/support/TestSupport.h"

#include <string>
#include <vector>

namespace testsupport {

class RecordingXdgOpen {
public:
    RecordingXdgOpen();
    // The URLs opened so far, waiting up to `timeout_ms` (with the event loop running) for at least
    // `expected` of them: the launcher runs detached.
    std::vector<std::string> Opened(size_t expected, int timeout_ms = 5000) const;

private:
    std::vector<std::string> Lines() const;

    TempHome home_;
    std::string record_;
};

}  // namespace testsupport
