#pragma once

#include <QUrl>

namespace desktop_opener {

// Hands a web, mail or file address to the desktop's opener (xdg-open), as the toolkit's own
// QDesktopServices::openUrl does, but without its fork: the toolkit forks a copy of this whole
// multi-threaded program and allocates in it before exec, which can deadlock the copy on a lock
// another thread held at the fork, and then blocks the caller for ever. Here the opener is started
// by posix_spawn (nothing of ours runs between the fork and the exec), the caller never waits for
// it, and its end is collected in the background. Without xdg-open on the PATH the program the
// toolkit's own opener would choose is started the same way. False when nothing could be started.
bool Open(const QUrl& url);

}  // namespace desktop_opener
