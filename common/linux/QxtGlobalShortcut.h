#pragma once

// One key combination made global on the X display: grabbed on the root window of every X screen
// (in every Num Lock and Caps Lock variant), recognised in the GUI thread's native event stream,
// reported as Activated.

#include <QAbstractNativeEventFilter>
#include <QKeySequence>
#include <QObject>

class QxtGlobalShortcut;

// The private-part base: a pointer back to the public object.
template <class Pub>
class QxtPrivate {
public:
    virtual ~QxtPrivate() = default;
    void QxtSetPublic(Pub* pub) { qxt_p_ptr = pub; }
    Pub& qxt_p() { return *qxt_p_ptr; }
    const Pub& qxt_p() const { return *qxt_p_ptr; }

private:
    Pub* qxt_p_ptr = nullptr;
};

class QxtGlobalShortcutPrivate : public QxtPrivate<QxtGlobalShortcut>, public QAbstractNativeEventFilter {
public:
    QxtGlobalShortcutPrivate();
    ~QxtGlobalShortcutPrivate() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

    // 0 when there is no X display or the keyboard map has no key for it.
    static unsigned KeyToKeycode(int key);
    static unsigned ModifiersToMask(int modifiers);
    static bool GrabKey(unsigned keycode, unsigned mask);
    static bool UngrabKey(unsigned keycode, unsigned mask);
    bool ReleaseShortcut();

    bool enabled = true;
    int key = 0;
    int modifiers = 0;
    // Whether the combination is held on the server right now.
    bool grabbed = false;
    bool filter_installed = false;
};

class QxtGlobalShortcut : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ IsEnabled WRITE SetEnabled)
    Q_PROPERTY(QKeySequence shortcut READ Shortcut WRITE SetShortcut)
public:
    explicit QxtGlobalShortcut(QObject* parent = nullptr);
    explicit QxtGlobalShortcut(const QKeySequence& shortcut, QObject* parent = nullptr);
    ~QxtGlobalShortcut() override;

    QKeySequence Shortcut() const;
    // Replaces the combination and grabs it; false when the grab failed (nothing stays grabbed).
    bool SetShortcut(const QKeySequence& shortcut);
    bool IsEnabled() const;
    // Whether the X server delivers the combination to this program now.
    bool IsGrabbed() const;

public Q_SLOTS:
    void SetEnabled(bool enabled = true);

Q_SIGNALS:
    void Activated(QxtGlobalShortcut* self);

private:
    friend class QxtGlobalShortcutPrivate;
    QxtGlobalShortcutPrivate* d_;
};

const char* GlobalShortcutVersion();
