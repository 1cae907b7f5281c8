#include "common/NotificationIcon.h"

#include "common/BalloonTips.h"
#include "common/CloudUtils.h"
#include "common/NotificationMenu.h"
#include "common/ProductInfo.h"
#include "common/SystemLocations.h"

#include <QCursor>
#include <QMenu>
#include <QWidget>
// flushDetachedPixmaps() is declared for Qt's own tests only, but exported by every Qt 5 build.
#define Q_TEST_QPIXMAPCACHE
#include <QPixmapCache>

namespace notification_icon_names {
const char* const kError = "tl_cloud_tray_icon_error";
const char* const kNoNetwork = "tl_cloud_tray_icon_nonetwork";
const char* const kPaused = "tl_cloud_tray_icon_paused";
const char* const kSync1 = "tl_cloud_tray_icon_sync1";
const char* const kSync2 = "tl_cloud_tray_icon_sync2";
const char* const kSync3 = "tl_cloud_tray_icon_sync3";
}  // namespace notification_icon_names

namespace {
// How often a balloon whose time is up is looked at again while the pointer rests on it.
constexpr int kBalloonHoverPollMs = 250;
}  // namespace

// The tray images live in a static library, whose resource registration the linker would drop
// unless something refers to it.
static void InitTrayResources() { Q_INIT_RESOURCE(tray); }

void IconSimple::Load(const std::string& name) { icon_ = QIcon(Utf8ToQString(":/" + name)); }

void IconAppindQt::Load(const std::string& name) {
    dark_icon_ = QIcon(Utf8ToQString(":/assets/ubuntu-mono-dark/" + name + ".svg"));
    light_icon_ = QIcon(Utf8ToQString(":/assets/ubuntu-mono-light/" + name + ".svg"));
}

template <class P>
NotificationIconBase<P>::NotificationIconBase(QObject* parent) : NotificationIconInterface(parent) {
    InitTrayResources();
    namespace n = notification_icon_names;
    error_.Load(n::kError);
    no_network_.Load(n::kNoNetwork);
    normal_.Load(ProductInfo::GetTrayIconName());
    paused_.Load(n::kPaused);
    sync1_.Load(n::kSync1);
    sync2_.Load(n::kSync2);
    sync3_.Load(n::kSync3);
    all_icons_ = {&error_, &no_network_, &normal_, &paused_, &sync1_, &sync2_, &sync3_};
    animation_timer_.setInterval(animation_interval_ms_);
    QObject::connect(&animation_timer_, &QTimer::timeout, this, &NotificationIconInterface::OnUpdateSyncIcon);
}

template <class P>
void NotificationIconBase<P>::SetIcon(NotificationIconInterface::Type s) {
    if (s == state_) return;
    if (s == Sync) {
        if (!animation_timer_.isActive()) animation_timer_.start();
        frame_index_ = 0;
        current_ = &sync1_;
    } else {
        if (animation_timer_.isActive()) animation_timer_.stop();
        switch (s) {
            case NoNetwork: current_ = &no_network_; break;
            case Normal: current_ = &normal_; break;
            case Paused: current_ = &paused_; break;
            case Error: current_ = &error_; break;
            default: break;  // Initial and unknown values keep the image that shows
        }
    }
    state_ = s;
    this->ApplyCurrentIcon();
}

template <class P>
void NotificationIconBase<P>::OnUpdateSyncIcon() {
    frame_index_ = frame_index_ == 2 ? 0 : frame_index_ + 1;
    P* frames[] = {&sync1_, &sync2_, &sync3_};
    current_ = frames[frame_index_];
    this->ApplyCurrentIcon();
}

template <class P>
NotificationIconQt<P>::NotificationIconQt(QObject* parent) : NotificationIconBase<P>(parent) {
    QObject::connect(&tray_icon_, &QSystemTrayIcon::activated, this, &NotificationIconQt::OnActivated);
    QObject::connect(&tray_icon_, &QSystemTrayIcon::messageClicked, this,
                     &NotificationIconInterface::BalloonClicked);
    balloon_timer_.setSingleShot(true);
    QObject::connect(&balloon_timer_, &QTimer::timeout, this, [this] { OnBalloonTime(); });
}

template <class P>
void NotificationIconQt<P>::SetMenu(NotificationMenuInterface* menu) {
    QMenu* qmenu = menu->GetMenu();
    tray_icon_.setContextMenu(qmenu);
    // Choosing an item sets the image again: some trays lose it when the menu closes.
    QObject::connect(qmenu, &QMenu::triggered, this, &NotificationIconInterface::ApplyCurrentIcon);
}

template <class P>
bool NotificationIconQt<P>::Show(const std::string& tool_tip) {
    this->SetIcon(NotificationIconInterface::Normal);
    tray_icon_.setVisible(true);
    tray_icon_.setToolTip(Utf8ToQString(tool_tip));
    return true;
}

template <class P>
bool NotificationIconQt<P>::ShowMessage(const std::string& title, const std::string& message, int msecs) {
    // Where the desktop shows no notifications of its own, Qt draws each balloon as a new widget
    // with a palette of its own, and the style caches the pixmaps of its close button under names
    // that include the palette: Qt 5's pixmap cache drops those pixmaps, but keeps their names
    // (with their hash nodes) until asked, about 3 KB per balloon for the life of the program.
    // The names of the earlier balloons, whose pixmaps are gone, are dropped here.
    QPixmapCache::flushDetachedPixmaps();
    tray_icon_.showMessage(Utf8ToQString(title), Utf8ToQString(message), QSystemTrayIcon::Information, msecs);
    // The toolkit's own balloon stops its clock when its time comes with the pointer on it, and
    // never starts it again: one that opened under a resting pointer (where a click in the tray
    // menu leaves it) stayed until the next balloon, and went into the user's screenshots.
    if (msecs > 0) balloon_timer_.start(msecs);
    return true;
}

template <class P>
void NotificationIconQt<P>::OnBalloonTime() {
    QWidget* tip = balloon_tips::Visible();
    if (!tip) return;
    // Someone reading it keeps it; it goes once the pointer is elsewhere.
    if (tip->frameGeometry().contains(QCursor::pos())) {
        balloon_timer_.start(kBalloonHoverPollMs);
        return;
    }
    tip->close();
}

template <class P>
void NotificationIconQt<P>::ApplyCurrentIcon() {
    // Before a state with an image was set there is nothing to show.
    if (!this->current_) return;
    tray_icon_.setIcon(this->current_->Get());
}

template <class P>
void NotificationIconQt<P>::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) Q_EMIT this->LeftClicked();
}

template <class P>
NotificationIconQtWithDark<P>::NotificationIconQtWithDark(QObject* parent) : NotificationIconQt<P>(parent) {
    auto* timer = new QTimer(this);
    QObject::connect(timer, &QTimer::timeout, timer, [this] { TestTheme(SystemLocations::IsDarkIconTheme()); });
    timer->start(theme_test_interval_ms_);
}

template <class P>
void NotificationIconQtWithDark<P>::TestTheme(bool dark) {
    if (!this->current_ || this->current_->IsDark() == dark) return;
    for (P* icon : this->all_icons_) icon->SetDark(dark);
    this->ApplyCurrentIcon();
}

template class NotificationIconBase<IconSimple>;
template class NotificationIconBase<IconAppindQt>;
template class NotificationIconQt<IconSimple>;
template class NotificationIconQt<IconAppindQt>;
template class NotificationIconQtWithDark<IconAppindQt>;
