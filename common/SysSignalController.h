#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM (and SIGINT, so that Ctrl+C in a terminal also ends the program through its
// ordinary quit path) into the Qt signal Sigterm on the GUI thread, through a socket pair: the
// handler only writes one byte, a socket notifier wakes the GUI thread, which reads it and emits.
class SysSignalController : public QObject {
    Q_OBJECT
public:
    static SysSignalController& Instance();

    // Creates the pair (once per process), installs the handler and the notifier.
    bool Init();
    // Stops turning signals into Sigterm. The pair stays open until the process ends and the handler
    // stays installed, so a late signal neither ends the process in the middle of its shutdown nor
    // writes into a descriptor number that something else has taken over in the meantime.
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
