#pragma once

// A recording xdg-open put first on PATH while it lives: every URL the desktop is asked to open is
// written to a file instead of reaching a browser or mail client. After writing it, the opener ends
// well, gives up as Debian's xdg-open does on a desktop without a browser (it says "no method
// available" and exits 3), or stays running as a browser started in the foreground does (ended
// when this goes).

#include "tests/support/TestSupport.h"

#include <QByteArray>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class RecordingXdgOpen {
public:
    enum class Ending { kSucceeds, kFails, kStaysRunning };

    explicit RecordingXdgOpen(Ending ending = Ending::kSucceeds);
    ~RecordingXdgOpen();
    RecordingXdgOpen(const RecordingXdgOpen&) = delete;
    RecordingXdgOpen& operator=(const RecordingXdgOpen&) = delete;
    // The URLs opened so far, waiting up to `timeout_ms` (scaled by the slowdown, with the event loop
    // running) for at least `expected` of them: the launcher runs detached, and a loaded machine may
    // start it seconds late. The wait ends as soon as they are there, so the limit is generous.
    std::vector<std::string> Opened(size_t expected, int timeout_ms = 30000) const;

private:
    static std::vector<std::string> Lines(const std::string& file);

    TempHome home_;
    std::string record_;
    std::string pids_;
    QByteArray old_path_;
};

// A desktop with nothing to open a URL with while it lives: no xdg-open or browser on PATH, no
// BROWSER or DEFAULT_BROWSER. The environment is restored when it goes.
class NoUrlHandler {
public:
    NoUrlHandler();
    ~NoUrlHandler();
    NoUrlHandler(const NoUrlHandler&) = delete;
    NoUrlHandler& operator=(const NoUrlHandler&) = delete;

private:
    TempHome home_;
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

}  // namespace testsupport
