/*
 * Makes one key combination global on an X11 display. QxtGlobalShortcut keeps its Qt key and
 * modifiers in a private part, which turns them into an X keycode and modifier mask. It grabs them
 * on every screen's root under a temporary error handler that counts refusals. The same private
 * part filters the native xcb events and emits Activated when a press matches. SetShortcut
 * releases any previous combination before grabbing the new one, SetEnabled grabs or releases
 * while keeping the combination, and the destructor releases it.
 */
#include "common/linux/QxtGlobalShortcut.h"

#include "common/Logger.h"
#include "common/CloudUtils.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QX11Info>

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <xcb/xcb.h>

namespace {

// The server matches a grab's modifier state exactly, so each combination is grabbed four times,
// with and without Num Lock (Mod2) and Caps Lock, and a press matches whatever those locks are.
const unsigned kLockMaskVariants[] = {0, Mod2Mask, LockMask, Mod2Mask | LockMask};
const int kQtModifierMask = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
// The filter compares only these bits of a press's state. For example, Ctrl+Shift with Num Lock on
// has state ShiftMask|ControlMask|Mod2Mask, which masks to ShiftMask|ControlMask.
const unsigned kXModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Set only by OnGrabError; RunTrapped clears it before and after each batch.
bool g_grab_error = false;

// Returns 0 for every error while installed, so errors of other requests in a batch are dropped
// without being counted.
int OnGrabError(Display*, XErrorEvent* event) {
    const bool grab_request = event->request_code == X_GrabKey || event->request_code == X_UngrabKey;
    const bool refused =
        event->error_code == BadValue || event->error_code == BadWindow || event->error_code == BadAccess;
    if (grab_request && refused) g_grab_error = true;
    return 0;
}

// Null on any platform other than X11, which makes every grab and release below fail.
Display* X11Display() { return QX11Info::isPlatformX11() ? QX11Info::display() : nullptr; }

// Runs a batch of grab or release requests under our error handler. The server answers them
// asynchronously; XSync waits until every answer (and every refusal) has arrived, so the flag
// really says whether the batch went through.
template <class Requests>
bool RunTrapped(Display* display, Requests requests) {
    // This first sync delivers errors of earlier requests to the previous handler, so they are not
    // counted against this batch.
    XSync(display, False);
    g_grab_error = false;
    XErrorHandler previous = XSetErrorHandler(&OnGrabError);
    requests();
    XSync(display, False);
    const bool failed = g_grab_error;
    // The previous handler comes back only after the second sync, once every answer to the batch
    // has been handled.
    XSetErrorHandler(previous);
    g_grab_error = false;
    return !failed;
}

// Every X screen of the display has a root of its own, and a key press goes to the root of the
// screen whose window has the focus: the combination is held on each root. The presses of all of
// them arrive on the toolkit's one connection, where the filter knows them by key and state alone.
bool UngrabEverywhere(Display* display, unsigned keycode, unsigned mask) {
    return RunTrapped(display, [&] {
        for (int screen = 0; screen < ScreenCount(display); ++screen) {
            for (unsigned variant : kLockMaskVariants)
                XUngrabKey(display, static_cast<int>(keycode), mask | variant, RootWindow(display, screen));
        }
    });
}

bool GrabAllVariants(unsigned keycode, unsigned mask) {
    Display* display = X11Display();
    // Keycode 0 is AnyKey to the server: grabbing it would take the whole keyboard.
    if (!display || keycode == 0) return false;
    const bool ok = RunTrapped(display, [&] {
        for (int screen = 0; screen < ScreenCount(display); ++screen) {
            for (unsigned variant : kLockMaskVariants)
                XGrabKey(display, static_cast<int>(keycode), mask | variant, RootWindow(display, screen), True,
                         GrabModeAsync, GrabModeAsync);
        }
    });
    // A refusal on any variant or screen fails the whole grab.
    if (ok) return true;
    // Leave no variant behind, on no screen.
    UngrabEverywhere(display, keycode, mask);
    return false;
}

bool UngrabAllVariants(unsigned keycode, unsigned mask) {
    Display* display = X11Display();
    if (!display || keycode == 0) return false;
    return UngrabEverywhere(display, keycode, mask);
}

std::string PortableText(int combination) {
    return QStringToUtf8(QKeySequence(combination).toString(QKeySequence::PortableText));
}

}  // namespace

const char* GlobalShortcutVersion() { return "0.7.0"; }

QxtGlobalShortcutPrivate::QxtGlobalShortcutPrivate() {
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance()) {
        dispatcher->installNativeEventFilter(this);
        filter_installed = true;
    } else {
        LOG_ERROR << "Failed to install native event filter. Hotkeys are not working.";
    }
}

QxtGlobalShortcutPrivate::~QxtGlobalShortcutPrivate() {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher && filter_installed) dispatcher->removeNativeEventFilter(this);
    else LOG_WARNING << "Failed to remove native event filter for global shortcut.";
}

unsigned QxtGlobalShortcutPrivate::KeyToKeycode(int key) {
    Display* display = X11Display();
    if (!display || key == 0) return 0;
    // The Qt key's portable name is looked up as a keysym name: Qt::Key_F5 gives "F5". Where no
    // keysym has that name, the low 16 bits of the Qt key are used as the keysym.
    const QByteArray name = QKeySequence(key).toString(QKeySequence::PortableText).toLatin1();
    KeySym keysym = XStringToKeysym(name.constData());
    if (keysym == NoSymbol) keysym = static_cast<KeySym>(key & 0xffff);
    // An X keycode fits in 8 bits. A key the keyboard map lacks gives 0, which the grab refuses.
    return XKeysymToKeycode(display, keysym) & 0xffu;
}

unsigned QxtGlobalShortcutPrivate::ModifiersToMask(int modifiers) {
    unsigned mask = 0;
    if (modifiers & Qt::ShiftModifier) mask |= ShiftMask;
    if (modifiers & Qt::ControlModifier) mask |= ControlMask;
    if (modifiers & Qt::AltModifier) mask |= Mod1Mask;
    if (modifiers & Qt::MetaModifier) mask |= Mod4Mask;
    return mask;
}

bool QxtGlobalShortcutPrivate::GrabKey(unsigned keycode, unsigned mask) { return GrabAllVariants(keycode, mask); }

bool QxtGlobalShortcutPrivate::UngrabKey(unsigned keycode, unsigned mask) { return UngrabAllVariants(keycode, mask); }

// The stored combination is cleared even when the release fails, so the next SetShortcut starts
// from nothing.
bool QxtGlobalShortcutPrivate::ReleaseShortcut() {
    bool ok = true;
    if (grabbed) {
        ok = UngrabKey(KeyToKeycode(key), ModifiersToMask(modifiers));
        if (!ok) LOG_WARNING << "QxtGlobalShortcut failed to unregister:" << PortableText(modifiers | key);
    }
    grabbed = false;
    key = 0;
    modifiers = 0;
    return ok;
}

bool QxtGlobalShortcutPrivate::nativeEventFilter(const QByteArray& eventType, void* message, long*) {
    if (eventType != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The high bit marks events sent by another client; masking it lets those presses match too.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* press = static_cast<xcb_key_press_event_t*>(message);
    // A disabled or empty shortcut lets the press through to the toolkit.
    if (!qxt_p().IsEnabled() || key == 0) return false;
    if (press->detail != KeyToKeycode(key)) return false;
    if ((press->state & kXModifierMask) != ModifiersToMask(modifiers)) return false;
    Q_EMIT qxt_p().Activated(&qxt_p());
    // Returning true keeps the matched press from the toolkit's own handling.
    return true;
}

QxtGlobalShortcut::QxtGlobalShortcut(QObject* parent) : QObject(parent), d_(new QxtGlobalShortcutPrivate) {
    d_->QxtSetPublic(this);
}

QxtGlobalShortcut::QxtGlobalShortcut(const QKeySequence& shortcut, QObject* parent) : QxtGlobalShortcut(parent) {
    SetShortcut(shortcut);
}

QxtGlobalShortcut::~QxtGlobalShortcut() {
    // Only a shortcut that was given a key has anything to release.
    if (d_->key != 0) d_->ReleaseShortcut();
    delete d_;
}

QKeySequence QxtGlobalShortcut::Shortcut() const { return QKeySequence(d_->key | d_->modifiers); }

bool QxtGlobalShortcut::SetShortcut(const QKeySequence& shortcut) {
    // Releasing first means that setting the same combination again does not ungrab the new grab.
    if (d_->key != 0) d_->ReleaseShortcut();
    // Only the first key of a sequence counts. Ctrl+Shift+S splits into key Qt::Key_S and
    // modifiers Control|Shift, which ModifiersToMask turns into ControlMask|ShiftMask.
    const int code = shortcut.isEmpty() ? 0 : shortcut[0];
    d_->key = code & ~kQtModifierMask;
    d_->modifiers = code & kQtModifierMask;
    // Grabbed whatever the enabled flag says, as the combination's owner expects it to be live.
    d_->grabbed = QxtGlobalShortcutPrivate::GrabKey(QxtGlobalShortcutPrivate::KeyToKeycode(d_->key),
                                                    QxtGlobalShortcutPrivate::ModifiersToMask(d_->modifiers));
    if (!d_->grabbed) LOG_WARNING << "QxtGlobalShortcut failed to register:" << PortableText(d_->modifiers | d_->key);
    return d_->grabbed;
}

bool QxtGlobalShortcut::IsEnabled() const { return d_->enabled; }

bool QxtGlobalShortcut::IsGrabbed() const { return d_->grabbed; }

void QxtGlobalShortcut::SetEnabled(bool enabled) {
    // While disabled, the combination stays stored but is not held on the server. Re-enabling
    // grabs it again, and IsGrabbed then says whether that worked.
    if (enabled != d_->enabled && d_->key != 0) {
        const unsigned keycode = QxtGlobalShortcutPrivate::KeyToKeycode(d_->key);
        const unsigned mask = QxtGlobalShortcutPrivate::ModifiersToMask(d_->modifiers);
        if (enabled) {
            d_->grabbed = GrabAllVariants(keycode, mask);
        } else {
            if (d_->grabbed) UngrabAllVariants(keycode, mask);
            d_->grabbed = false;
        }
    }
    // The flag is stored even without a key, so a later SetShortcut's press is filtered by it.
    d_->enabled = enabled;
}
