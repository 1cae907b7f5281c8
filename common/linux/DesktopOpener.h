#pragma once

#include <QUrl>

#include <functional>

class QObject;

namespace desktop_opener {

// What became of an address handed to the desktop.
enum class Outcome {
    // The opener ended well, or still ran when the failure window closed (a browser started in the
    // foreground runs as long as the user keeps it).
    kOpened,
    // Nothing could be started, or every opener tried ended with a failure within the window
    // (Debian's xdg-open on a desktop without a browser says "no method available" and exits 3).
    kNotOpened,
};
using Done = std::function<void(Outcome)>;

// An opener that ends with a failure later than this after its start is taken to have opened the
// address: a browser that ran that long and then failed was seen by the user.
constexpr int kFailureWindowMs = 5000;

// Hands a web, mail or file address to the desktop's opener (xdg-open), as the toolkit's own
// QDesktopServices::openUrl does, but without its fork: the toolkit forks a copy of this whole
// multi-threaded program and allocates in it before exec, which can deadlock the copy on a lock
// another thread held at the fork, and then blocks the caller for ever. Here the opener is started
// by posix_spawn (nothing of ours runs between the fork and the exec), the caller never waits for
// it, and its end is collected in the background.
//
// Without xdg-open on the PATH, web addresses go to the browsers the environment names
// (DEFAULT_BROWSER, else BROWSER: a colon-separated list of commands, "%s" in a command standing for
// the address, which otherwise comes last), then to the program the toolkit's own opener would
// choose. No shell ever sees the address: a command is split at blanks and run directly. When one
// of them fails within the window, the next is tried.
//
// GUI thread only. `done` is called once on this thread with the outcome: at once when nothing
// could be started, otherwise from the event loop when the opener ended or the window closed. It is
// not called once `context` (when given) is gone. True when an opener was started.
bool Open(const QUrl& url, QObject* context, Done done);

}  // namespace desktop_opener
