#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM (and SIGINT, so that Ctrl+C in a terminal also ends the program through its
// ordinary quit path) into the Qt signal Sigterm on the GUI thread, through a socket pair.
class SysSignalController : public QObject {
    Q_OBJECT
public:
    static SysSignalController& Instance();

    bool Init();
    void Deinit();
    bool IsInstalled() const { return installed_; }

    static void TermSignalHandler(int signal_number);

Q_SIGNALS:
    void Sigterm();

public Q_SLOTS:
    void SignalHandler();

private:
    SysSignalController() = default;
    bool installed_ = false;
    QSocketNotifier* notifier_ = nullptr;
};
