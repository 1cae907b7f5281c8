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

int g_sockets[2] = {-1, -1};
// What the handler saw, for the GUI thread to log: the handler itself may only do
// async-signal-safe work, and the logger takes a lock.
std::atomic<int> g_last_signal{0};
std::atomic<int> g_failed_writes{0};

const int kHandledSignals[] = {SIGTERM, SIGINT};

}  // namespace

SysSignalController& SysSignalController::Instance() {
    static SysSignalController* instance = new SysSignalController;
    return *instance;
}

void SysSignalController::TermSignalHandler(int signal_number) {
    const int saved_errno = errno;
    g_last_signal.store(signal_number);
    const char byte = 1;
    if (g_sockets[0] < 0 || ::write(g_sockets[0], &byte, 1) != 1) g_failed_writes.fetch_add(1);
    errno = saved_errno;
}

bool SysSignalController::Init() {
    int sockets[2];
    const int result = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
    if (result != 0) {
        LOG_ERROR << "Couldn't create TERM socketpair. Result: " << result << ".";
        return false;
    }
    ::fcntl(sockets[0], F_SETFL, ::fcntl(sockets[0], F_GETFL) | O_NONBLOCK);
    g_sockets[0] = sockets[0];
    g_sockets[1] = sockets[1];

    struct sigaction action {};
    action.sa_handler = &SysSignalController::TermSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : kHandledSignals) {
        const int rc = ::sigaction(signal_number, &action, nullptr);
        if (rc != 0) {
            LOG_ERROR << "sigaction failed. Result: " << rc << ".";
            Deinit();
            return false;
        }
    }
    delete notifier_;
    notifier_ = new QSocketNotifier(sockets[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SysSignalController::SignalHandler);
    LOG_INFO << "SysSignalController installed.";
    installed_ = true;
    return true;
}

void SysSignalController::Deinit() {
    if (!installed_ && g_sockets[0] < 0) {
        LOG_ERROR << "SysSignalController is not initialized.";
        return;
    }
    if (notifier_) notifier_->setEnabled(false);
    // Put the default action back before the descriptors go: a late signal must never write
    // into a descriptor number that something else has reused.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kHandledSignals) ::sigaction(signal_number, &action, nullptr);
    for (int& fd : g_sockets) {
        if (fd < 0) continue;
        const int rc = ::close(fd);
        if (rc != 0) LOG_ERROR << "Failed closing socket. Result: " << rc << ".";
        fd = -1;
    }
    installed_ = false;
}

void SysSignalController::SignalHandler() {
    if (notifier_) notifier_->setEnabled(false);
    ScopeGuard enable_again([this] {
        if (notifier_ && installed_) notifier_->setEnabled(true);
    });
    LOG_INFO << "Signal is caught: " << g_last_signal.load() << ".";
    for (int failed = g_failed_writes.exchange(0); failed > 0; --failed) LOG_ERROR << "Failed writing to socket.";
    char byte = 0;
    if (g_sockets[1] < 0 || ::read(g_sockets[1], &byte, 1) != 1) LOG_ERROR << "Failed reading from socket.";
    Q_EMIT Sigterm();
}
