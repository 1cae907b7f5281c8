#include "dudaruvovivo/OverlayWindows.h"

#include "common/linux/XScreens.h"

#include <QChildEvent>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QHideEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace dudaruvovivo {

namespace {

const qint64 kSettleMs = 500;

}  // namespace

// A frameless, always-on-top window outside the window manager's hands, like the selection
// dialog it holds; the content fills it and tells it when to show and hide.
class OverlayWindows::Window : public QWidget {
public:
    Window(OverlayWindows* keeper, const QRect& screen, QScreen* on)
        : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint |
                               Qt::X11BypassWindowManagerHint),
          keeper_(keeper),
          screen_(screen) {
        // Another X screen is another window tree: the window goes there before it is ever shown.
        CreateOnXScreen(this, on);
    }
    ~Window() override {
        // A capture still open goes first, while this window is whole: its end must not reach a
        // window halfway through its destruction.
        if (!content_) return;
        disconnect(content_, nullptr, this, nullptr);
        delete content_.data();
    }

    const QRect& Screen() const { return screen_; }
    // Whether the window is on `on`'s window tree (any screen when none is named).
    bool On(QScreen* on) const {
        if (!on) return true;
        const QWindow* native = windowHandle();
        QScreen* current = native ? native->screen() : QGuiApplication::primaryScreen();
        return current && current->virtualSiblings().contains(on);
    }
    bool Free() const { return !content_; }
    // Whether the window can take a new content: free, hidden a while ago, and no longer the
    // toolkit's focus window. The X server's focus events of its last hiding arrive later, the
    // toolkit's own release of the focus up to 400 ms later; a window shown again before then
    // met them as if they were its new capture's, and lost the keyboard while the user typed.
    bool Settled() const {
        return Free() && !isVisible() && hidden_.isValid() && hidden_.elapsed() >= kSettleMs &&
               QGuiApplication::focusWindow() != windowHandle();
    }
    void Claim() { claimed_ = true; }

protected:
    void childEvent(QChildEvent* event) override {
        QWidget::childEvent(event);
        if (event->type() != QEvent::ChildAdded || !claimed_ || content_ || !event->child()->isWidgetType()) return;
        // Only the widget part of the child exists yet; the watch is all it needs.
        content_ = static_cast<QWidget*>(event->child());
        claimed_ = false;
        content_->installEventFilter(this);
        // Also when the content is deleted while shown: the window never stays up empty.
        connect(content_, &QObject::destroyed, this, &Window::Release);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == content_.data()) {
            if (event->type() == QEvent::ShowToParent) {
                // Mapped again, a kept window keeps its old place in the stack: whatever came up
                // since (a notification, another program's window) would cover the still.
                raise();
                show();
            } else if (event->type() == QEvent::HideToParent) {
                hide();
            }
        }
        return QWidget::eventFilter(watched, event);
    }

    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        hidden_.start();
    }

    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (content_) content_->setGeometry(rect());
    }

private:
    void Release() {
        content_ = nullptr;
        if (isVisible()) hide();
        if (keeper_) keeper_->Left();
    }

    QPointer<OverlayWindows> keeper_;
    const QRect screen_;
    bool claimed_ = false;
    QPointer<QWidget> content_;
    QElapsedTimer hidden_;
};

OverlayWindows::OverlayWindows(int keep_ms, QObject* parent) : QObject(parent) {
    drop_timer_.setSingleShot(true);
    drop_timer_.setInterval(keep_ms);
    connect(&drop_timer_, &QTimer::timeout, this, &OverlayWindows::DropFree);
}

OverlayWindows::~OverlayWindows() {
    for (const QPointer<Window>& window : windows_) delete window.data();
}

OverlayWindows::Window* OverlayWindows::Kept(const QRect& screen, QScreen* on) const {
    for (const QPointer<Window>& kept : windows_) {
        if (kept && kept->Settled() && kept->Screen() == screen && kept->On(on)) return kept.data();
    }
    return nullptr;
}

QWidget* OverlayWindows::Take(const QRect& screen, QScreen* on) {
    Window* window = Kept(screen, on);
    if (!window) {
        window = new Window(this, screen, on);
        windows_.push_back(window);
    }
    window->Claim();
    return window;
}

bool OverlayWindows::Reusable(const QRect& screen, QScreen* on) const { return Kept(screen, on) != nullptr; }

int OverlayWindows::Count() const {
    return static_cast<int>(std::count_if(windows_.begin(), windows_.end(), [](const QPointer<Window>& w) { return !w.isNull(); }));
}

void OverlayWindows::Left() { drop_timer_.start(); }

void OverlayWindows::DropFree() {
    for (const QPointer<Window>& window : windows_) {
        if (window && window->Free()) delete window.data();
    }
    // A window in use stays with its entry; the deleted ones' entries are null now.
    windows_.erase(std::remove_if(windows_.begin(), windows_.end(), [](const QPointer<Window>& w) { return w.isNull(); }),
                   windows_.end());
}

}  // namespace dudaruvovivo
