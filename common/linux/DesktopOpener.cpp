#include "common/linux/DesktopOpener.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QPointer>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace desktop_opener {

namespace {

// One way to open the address: the program's path first, the address in its place.
using Command = QList<QByteArray>;

// The opener starts in a session of its own with every signal at its default and none blocked, so
// that what this program ignores or blocks (a broken pipe, the signals it reads itself) does not
// reach the browser it may start. It also gets no descriptor but the standard three: libraries
// this program uses (libcurl's wake-up socket pairs among them) make theirs without close-on-exec,
// and a browser that kept one would hold this program's sockets for as long as it runs.
bool Spawn(const Command& arguments, pid_t* pid) {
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

QString Found(const QString& name) { return QStandardPaths::findExecutable(name); }

// One entry of a browser list: its words split at blanks, "%s" replaced by the address and "%%" by
// a percent sign; without "%s" the address comes last. The address is always one whole argument,
// whatever it holds. Empty when the entry's program is not there.
Command BrowserCommand(const QByteArray& entry, const QByteArray& address) {
    const QList<QByteArray> words = entry.simplified().split(' ');
    if (words.isEmpty() || words.front().isEmpty()) return {};
    const QString path = Found(QFile::decodeName(words.front()));
    if (path.isEmpty()) return {};
    Command command{QFile::encodeName(path)};
    bool placed = false;
    for (int i = 1; i < words.size(); ++i) {
        QByteArray word;
        const QByteArray& source = words[i];
        for (int at = 0; at < source.size(); ++at) {
            if (source[at] == '%' && at + 1 < source.size() && source[at + 1] == 's') {
                word += address;
                placed = true;
                ++at;
            } else if (source[at] == '%' && at + 1 < source.size() && source[at + 1] == '%') {
                word += '%';
                ++at;
            } else {
                word += source[at];
            }
        }
        command.push_back(word);
    }
    if (!placed) command.push_back(address);
    return command;
}

// Without xdg-open: for a web page the browsers the environment names, in their order, then the
// program the toolkit's own opener would pick (the desktop's own opener, a well-known browser). The
// toolkit's opener itself is not used: it starts that program with every descriptor of this one
// that lacks close-on-exec.
std::vector<Command> FallbackCommands(const QUrl& url) {
    const QByteArray address = url.toEncoded();
    std::vector<Command> commands;
    const bool web = url.scheme() != QLatin1String("mailto") && !url.isLocalFile();
    if (web) {
        QByteArray named = qgetenv("DEFAULT_BROWSER");
        if (named.isEmpty()) named = qgetenv("BROWSER");
        for (const QByteArray& entry : named.split(':')) {
            Command command = BrowserCommand(entry, address);
            if (!command.isEmpty()) commands.push_back(command);
        }
    }
    auto add = [&](const QString& path, const char* extra = nullptr) {
        Command command{QFile::encodeName(path)};
        if (extra) command.push_back(extra);
        command.push_back(address);
        commands.push_back(command);
    };
    const QByteArray desktop = qgetenv("XDG_CURRENT_DESKTOP").toUpper();
    if (desktop.contains("KDE")) {
        const QString kde = Found(QStringLiteral("kde-open5"));
        const QString konqueror = Found(QStringLiteral("kfmclient"));
        if (!kde.isEmpty()) {
            add(kde);
            return commands;
        }
        if (!konqueror.isEmpty()) {
            add(konqueror, "exec");
            return commands;
        }
    } else if (desktop.contains("GNOME")) {
        const QString gnome = Found(QStringLiteral("gnome-open"));
        if (!gnome.isEmpty()) {
            add(gnome);
            return commands;
        }
    }
    for (const char* browser : {"google-chrome", "firefox", "mozilla", "opera"}) {
        const QString path = Found(QString::fromLatin1(browser));
        if (!path.isEmpty()) {
            add(path);
            break;
        }
    }
    return commands;
}

std::vector<Command> Commands(const QUrl& url) {
    const QString xdg_open = Found(QStringLiteral("xdg-open"));
    if (xdg_open.isEmpty()) return FallbackCommands(url);
    return {Command{QFile::encodeName(xdg_open), url.toEncoded()}};
}

// One request to open an address: the ways still to try and whom to tell.
struct Attempt {
    std::vector<Command> commands;
    size_t next = 0;
    bool guarded = false;
    QPointer<QObject> context;
    Done done;
    QString program;

    void Tell(Outcome outcome) const {
        if (done && (!guarded || context)) done(outcome);
    }
};

// The ends of the openers reach the GUI thread through here. It lives as long as the process: a
// waiter may hand it an end at any moment, also while the program quits.
class Relay : public QObject {
public:
    static Relay* Instance();

    // Starts the attempt's next way that starts at all; false when none is left.
    bool StartNext(const std::shared_ptr<Attempt>& attempt);

private:
    void Ended(uint64_t serial, int status, qint64 elapsed_ms);
    void WindowClosed(uint64_t serial);

    uint64_t serial_ = 0;
    // The openers started and not yet judged, by their own number (a pid may come again).
    std::map<uint64_t, std::shared_ptr<Attempt>> running_;
};

// Whether the waiters may post to the relay: only while an application object with its event
// loop is there.
std::mutex g_app_mutex;
bool g_app_alive = false;
QCoreApplication* g_app_seen = nullptr;

void AppGoing() {
    std::lock_guard<std::mutex> lock(g_app_mutex);
    g_app_alive = false;
    g_app_seen = nullptr;
}

Relay* Relay::Instance() {
    static Relay* relay = new Relay;
    QCoreApplication* app = QCoreApplication::instance();
    if (app && app != g_app_seen) {
        qAddPostRoutine(&AppGoing);
        std::lock_guard<std::mutex> lock(g_app_mutex);
        g_app_seen = app;
        g_app_alive = true;
    }
    return relay;
}

QString Describe(int status) {
    if (WIFEXITED(status)) return QStringLiteral("exited with %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return QStringLiteral("was ended by signal %1").arg(WTERMSIG(status));
    return QStringLiteral("ended (status %1)").arg(status);
}

bool StartedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

bool Relay::StartNext(const std::shared_ptr<Attempt>& attempt) {
    while (attempt->next < attempt->commands.size()) {
        const Command& command = attempt->commands[attempt->next++];
        pid_t pid = 0;
        const auto started = std::chrono::steady_clock::now();
        // The address is not logged: it may be a one-time sign-in link.
        attempt->program = QFileInfo(QFile::decodeName(command.front())).fileName();
        if (!Spawn(command, &pid)) {
            LOG_WARNING << "The opener " << QStringToUtf8(attempt->program) << " could not be started.";
            continue;
        }
        const uint64_t serial = ++serial_;
        running_[serial] = attempt;
        // The opener may run as long as the browser it started: its end is collected aside, so
        // that neither the caller nor quit ever waits for it. Only an end within the window
        // matters to anybody.
        std::thread([pid, serial, started, this] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            const qint64 elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count();
            if (elapsed >= kFailureWindowMs) return;
            std::lock_guard<std::mutex> lock(g_app_mutex);
            if (!g_app_alive) return;
            QMetaObject::invokeMethod(
                this, [this, serial, status, elapsed] { Ended(serial, status, elapsed); }, Qt::QueuedConnection);
        }).detach();
        if (QCoreApplication::instance())
            QTimer::singleShot(kFailureWindowMs, this, [this, serial] { WindowClosed(serial); });
        return true;
    }
    return false;
}

void Relay::Ended(uint64_t serial, int status, qint64 elapsed_ms) {
    const auto it = running_.find(serial);
    if (it == running_.end()) return;
    const std::shared_ptr<Attempt> attempt = it->second;
    running_.erase(it);
    if (StartedWell(status) || elapsed_ms >= kFailureWindowMs) {
        attempt->Tell(Outcome::kOpened);
        return;
    }
    LOG_WARNING << "The opener " << QStringToUtf8(attempt->program) << " " << QStringToUtf8(Describe(status))
                << " " << elapsed_ms << " ms after its start: it found nothing to open the address with.";
    if (StartNext(attempt)) return;
    attempt->Tell(Outcome::kNotOpened);
}

void Relay::WindowClosed(uint64_t serial) {
    const auto it = running_.find(serial);
    if (it == running_.end()) return;
    const std::shared_ptr<Attempt> attempt = it->second;
    running_.erase(it);
    attempt->Tell(Outcome::kOpened);
}

}  // namespace

bool Open(const QUrl& url, QObject* context, Done done) {
    auto attempt = std::make_shared<Attempt>();
    attempt->commands = Commands(url);
    attempt->guarded = context != nullptr;
    attempt->context = context;
    attempt->done = std::move(done);
    if (Relay::Instance()->StartNext(attempt)) return true;
    attempt->Tell(Outcome::kNotOpened);
    return false;
}

}  // namespace desktop_opener
