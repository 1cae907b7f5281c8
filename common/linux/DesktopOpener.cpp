#include "common/linux/DesktopOpener.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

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
bool Spawn(const QList<QByteArray>& arguments, pid_t* pid) {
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
    std::vector<char*> argv;
    for (const QByteArray& argument : arguments) argv.push_back(const_cast<char*>(argument.constData()));
    argv.push_back(nullptr);
    const int result = posix_spawn(pid, argv.front(), &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return result == 0;
}

// Without xdg-open: the program the toolkit's own opener would pick (the browser the environment
// names for web pages, the desktop's own opener, a well-known browser), with its extra word; empty
// when there is none. The toolkit's opener itself is not used: it starts that program with every
// descriptor of this one that lacks close-on-exec.
QStringList FallbackOpener(const QUrl& url) {
    auto found = [](const QString& name) { return QStandardPaths::findExecutable(name); };
    const bool web = url.scheme() != QLatin1String("mailto") && !url.isLocalFile();
    if (web) {
        QByteArray named = qgetenv("DEFAULT_BROWSER");
        if (named.isEmpty()) named = qgetenv("BROWSER");
        if (!named.isEmpty()) {
            const QString path = found(QString::fromLocal8Bit(named));
            if (!path.isEmpty()) return {path};
        }
    }
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP").toUpper();
    if (desktop.contains("KDE")) {
        const QString kde = found(QStringLiteral("kde-open5"));
        if (!kde.isEmpty()) return {kde};
        const QString konqueror = found(QStringLiteral("kfmclient"));
        if (!konqueror.isEmpty()) return {konqueror, QStringLiteral("exec")};
    } else if (desktop.contains("GNOME")) {
        const QString gnome = found(QStringLiteral("gnome-open"));
        if (!gnome.isEmpty()) return {gnome};
    }
    for (const char* browser : {"google-chrome", "firefox", "mozilla", "opera"}) {
        const QString path = found(QString::fromLatin1(browser));
        if (!path.isEmpty()) return {path};
    }
    return {};
}

}  // namespace

bool Open(const QUrl& url) {
    QStringList opener{QStandardPaths::findExecutable(QStringLiteral("xdg-open"))};
    if (opener.front().isEmpty()) opener = FallbackOpener(url);
    if (opener.isEmpty()) return false;
    QList<QByteArray> arguments;
    for (const QString& word : opener) arguments.push_back(QFile::encodeName(word));
    arguments.push_back(url.toEncoded());
    pid_t pid = 0;
    if (!Spawn(arguments, &pid)) return false;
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
