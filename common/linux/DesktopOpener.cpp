#include "common/linux/DesktopOpener.h"

#include <QDesktopServices>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace desktop_opener {

namespace {

// The opener starts in a session of its own with every signal at its default and none blocked, so
// that what this program ignores or blocks (a broken pipe, the signals it reads itself) does not
// reach the browser it may start. It also gets no descriptor but the standard three: libraries
// this program uses (libcurl's wake-up socket pairs among them) make theirs without close-on-exec,
// and a browser that kept one would hold this program's sockets for as long as it runs.
bool Spawn(const QByteArray& program, const QByteArray& argument, pid_t* pid) {
    posix_spawn_file_actions_t files;
    if (posix_spawn_file_actions_init(&files) != 0) return false;
    if (posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1) != 0) {
        posix_spawn_file_actions_destroy(&files);
        return false;
    }
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&files);
        return false;
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(program.constData()), const_cast<char*>(argument.constData()), nullptr};
    const int result = posix_spawn(pid, program.constData(), &files, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return result == 0;
}

}  // namespace

bool Open(const QUrl& url) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) return QDesktopServices::openUrl(url);
    pid_t pid = 0;
    if (!Spawn(QFile::encodeName(opener), url.toEncoded(), &pid)) return false;
    // The opener may run as long as the browser it started: its end is collected aside, so that
    // neither the caller nor quit ever waits for it.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace desktop_opener
