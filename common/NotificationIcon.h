#pragma once

// The tray icon: a QSystemTrayIcon with a tool tip, the tray menu as its context menu and balloon
// messages. Two variants share the state logic: a plain icon with one image per state, and (on the
// Unity desktop) scalable images from a light and a dark set that follow the icon theme.

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <string>
#include <vector>

class NotificationMenuInterface;

class NotificationIconInterface : public QObject {
    Q_OBJECT
public:
    enum Type { NoNetwork = 0, Initial = 1, Normal = 2, Paused = 3, Sync = 4, Error = 5 };
    Q_ENUM(Type)

    explicit NotificationIconInterface(QObject* parent) : QObject(parent) {}

    virtual void SetMenu(NotificationMenuInterface* menu) = 0;
    virtual bool Show(const std::string& tool_tip) = 0;
    virtual bool ShowMessage(const std::string& title, const std::string& message, int msecs) = 0;

    Type State() const { return state_; }

Q_SIGNALS:
    void LeftClicked();
    void BalloonClicked();

public Q_SLOTS:
    virtual void SetIcon(NotificationIconInterface::Type s) = 0;
    virtual void OnUpdateSyncIcon() = 0;
    virtual void ApplyCurrentIcon() = 0;

protected:
    Type state_ = Initial;
};

Q_DECLARE_METATYPE(NotificationIconInterface::Type)

// One plain image per name: ":/" + name, found with its ".png" suffix by Qt's image loading.
class IconSimple {
public:
    void Load(const std::string& name);
    const QIcon& Get() const { return icon_; }

private:
    QIcon icon_;
};

// A light and a dark scalable image per name; starts dark until the first theme test.
class IconAppindQt {
public:
    void Load(const std::string& name);
    const QIcon& Get() const { return dark_ ? dark_icon_ : light_icon_; }
    void SetDark(bool dark) { dark_ = dark; }
    bool IsDark() const { return dark_; }

private:
    QIcon light_icon_;
    bool dark_ = true;
    QIcon dark_icon_;
};

// The image names of the states; the program's resources hold only the normal one.
namespace notification_icon_names {
extern const char* const kError;
extern const char* const kNoNetwork;
extern const char* const kPaused;
extern const char* const kSync1;
extern const char* const kSync2;
extern const char* const kSync3;
}  // namespace notification_icon_names

template <class P>
class NotificationIconBase : public NotificationIconInterface {
public:
    explicit NotificationIconBase(QObject* parent);

    void SetIcon(NotificationIconInterface::Type s) override;
    void OnUpdateSyncIcon() override;

    // What is shown now, for the theme test and for tests.
    const P* CurrentIcon() const { return current_; }
    int FrameIndex() const { return frame_index_; }
    bool AnimationRunning() const { return animation_timer_.isActive(); }

protected:
    P* current_ = nullptr;
    P error_, no_network_, normal_, paused_, sync1_, sync2_, sync3_;
    std::vector<P*> all_icons_;
    int animation_interval_ms_ = 500;
    int frame_index_ = 0;
    QTimer animation_timer_;
};

template <class P>
class NotificationIconQt : public NotificationIconBase<P> {
public:
    explicit NotificationIconQt(QObject* parent);

    void SetMenu(NotificationMenuInterface* menu) override;
    bool Show(const std::string& tool_tip) override;
    bool ShowMessage(const std::string& title, const std::string& message, int msecs) override;
    void ApplyCurrentIcon() override;

    QSystemTrayIcon& TrayIcon() { return tray_icon_; }

protected:
    void OnActivated(QSystemTrayIcon::ActivationReason reason);
    // A balloon's time is up: it goes unless the pointer rests on it, and then once it has left.
    void OnBalloonTime();

    QSystemTrayIcon tray_icon_;
    QTimer balloon_timer_;
};

template <class P>
class NotificationIconQtWithDark : public NotificationIconQt<P> {
public:
    explicit NotificationIconQtWithDark(QObject* parent);

    // One theme test: switch every image to the dark or light set when the theme changed.
    void TestTheme(bool dark);

private:
    int theme_test_interval_ms_ = 500;
};

extern template class NotificationIconBase<IconSimple>;
extern template class NotificationIconBase<IconAppindQt>;
extern template class NotificationIconQt<IconSimple>;
extern template class NotificationIconQt<IconAppindQt>;
extern template class NotificationIconQtWithDark<IconAppindQt>;
