#include "common/SysSignalController.h"

#include "common/Logger.h"
#include "common/ScopeGuard.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// Element 0 is written by the handler, element 1 read on the GUI thread. Once made, the pair lives
// until the process ends (see Deinit).
int g_sockets[2] = {-1, -1};
// Writes that did not go through, for the GUI thread to report: the handler itself may only do
// async-signal-safe work, and the logger takes a lock and allocates.
std::atomic<int> g_failed_writes{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free counter");

const int kHandledSignals[] = {SIGTERM, SIGINT};

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Bytes of signals that arrived while the bridge was not installed must not quit a later run.
void DrainReadEnd() {
    char buffer[64];
    while (::read(g_sockets[1], buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

SysSignalController& SysSignalController::Instance() {
    static SysSignalController* instance = new SysSignalController;
    return *instance;
}

void SysSignalController::TermSignalHandler(int signal_number) {
    const int saved_errno = errno;
    // The byte is the signal number, so the GUI side can say which signal it was.
    const char byte = static_cast<char>(signal_number);
    if (::write(g_sockets[0], &byte, 1) != 1) g_failed_writes.fetch_add(1);
    errno = saved_errno;
}

bool SysSignalController::Init() {
    if (g_sockets[0] == -1) {
        int sockets[2];
        const int result = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
        if (result != 0) {
            LOG_ERROR << "Couldn't create TERM socketpair. Result: " << result << ".";
            return false;
        }
        // A full buffer must never block the handler; the GUI side reads only what is there.
        SetNonBlocking(sockets[0]);
        SetNonBlocking(sockets[1]);
        g_sockets[0] = sockets[0];
        g_sockets[1] = sockets[1];
    }
    DrainReadEnd();
    g_failed_writes.store(0);

    struct sigaction action {};
    action.sa_handler = &SysSignalController::TermSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : kHandledSignals) {
        const int rc = ::sigaction(signal_number, &action, nullptr);
        if (rc != 0) {
            LOG_ERROR << "sigaction failed. Result: " << rc << ".";
            return false;
        }
    }
    if (!notifier_) {
        notifier_ = new QSocketNotifier(g_sockets[1], QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &SysSignalController::SignalHandler);
    }
    notifier_->setEnabled(true);
    LOG_INFO << "SysSignalController installed.";
    installed_ = true;
    return true;
}

void SysSignalController::Deinit() {
    if (!installed_) {
        LOG_ERROR << "SysSignalController is not initialized.";
        return;
    }
    notifier_->setEnabled(false);
    installed_ = false;
}

void SysSignalController::SignalHandler() {
    notifier_->setEnabled(false);
    ScopeGuard enable_again([this] {
        if (installed_) notifier_->setEnabled(true);
    });
    unsigned char byte = 0;
    if (::read(g_sockets[1], &byte, 1) != 1) {
        LOG_ERROR << "Failed reading from socket.";
    } else {
        LOG_INFO << "Signal is caught: " << static_cast<int>(byte) << ".";
    }
    for (int failed = g_failed_writes.exchange(0); failed > 0; --failed) LOG_ERROR << "Failed writing to socket.";
    Q_EMIT Sigterm();
}
