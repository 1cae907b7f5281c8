#include "common/dudaruvovivo/Dudaruvovivo.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/VadezuZozode.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"
#include "common/linux/ScreenGrabNative.h"

#include <QGuiApplication>
#include <QTimer>
#include <QScreen>

namespace dudaruvovivo {

namespace {
// How long after an area capture ends its grab's segment is made: an upload of the area encodes
// meanwhile with the cores to itself.
constexpr int kPrimeAfterAreaMs = 300;
}  // namespace

Dudaruvovivo::Dudaruvovivo(QObject* parent)
    : QObject(parent), graphics_view_controller_(std::make_shared<GraphicsViewController>()) {}

Dudaruvovivo::~Dudaruvovivo() = default;

void Dudaruvovivo::SetSettings(const std::shared_ptr<utils::SettingsBase>& settings) { settings_ = settings; }

void Dudaruvovivo::SetEnabled(bool enabled) { enabled_ = enabled; }

void Dudaruvovivo::OnDudaruvovivoHotkey(dudaruvovivo::ScreenType type) {
    if (!IsEnabled()) return;
    switch (type) {
        case Full:
            MakeShotFull();
            break;
        case Area:
            MakeShotArea();
            break;
        case Window:
            MakeShotWindow();
            break;
        default:
            LOG_ERROR << "Invalid ScreenType. Id: " << type << ".";
            break;
    }
}

void Dudaruvovivo::CountShot(ScreenType type, const std::string& kind) {
    // Without a store there is no hotkey text to report; the capture still counts.
    std::string hotkey;
    if (settings_) hotkey = QStringToUtf8(settings_->Value(SettingsKeys::HotkeyKey(type), QVariant()).toString());
    std::string encoded;
    UrlEncode(hotkey, &encoded);
    VadezuZozode::Instance().Counter("screenshot_" + kind, 1, encoded);
}

void Dudaruvovivo::MakeShotFull() {
    Q_EMIT CaptureBegins();
    CountShot(Full, "full");
    // A null image goes out all the same: the upload engine rejects it with its own log line.
    Q_EMIT ScreenshotReady(GrabAllScreens(), utils::CopyLink);
}

void Dudaruvovivo::MakeShotWindow() {
    Q_EMIT CaptureBegins();
    CountShot(Window, "window");
    QPixmap image;
    if (!GrabActiveWindow(&image)) {
        LOG_WARNING << "Failed get active window";
        image = GrabPrimaryScreen(QRect());
    }
    Q_EMIT ScreenshotReady(image, utils::CopyLink);
}

void Dudaruvovivo::MakeShotArea() {
    CountShot(Area, "area");
    if (!settings_) {
        LOG_ERROR << "Failed init settings for MakeRect.";
        return;
    }
    OpenAreaDialogsOn(QGuiApplication::screens());
}

void Dudaruvovivo::OpenAreaDialogs(const std::vector<QRect>& screens) {
    std::vector<std::pair<QRect, QScreen*>> on;
    for (const QRect& geometry : screens) on.emplace_back(geometry, nullptr);
    OpenDialogs(on);
}

void Dudaruvovivo::OpenAreaDialogsOn(const QList<QScreen*>& screens) {
    std::vector<std::pair<QRect, QScreen*>> on;
    for (QScreen* screen : screens) on.emplace_back(screen->geometry(), screen);
    OpenDialogs(on);
}

void Dudaruvovivo::OpenDialogs(const std::vector<std::pair<QRect, QScreen*>>& screens) {
    if (!area_dialog_factory_) {
        LOG_ERROR << "Area dialog factory is not initialized.";
        return;
    }
    std::vector<AreaDialog*> dialogs;
    for (const auto& [geometry, on] : screens) {
        AreaDialog* dialog = area_dialog_factory_(settings_, geometry, on, graphics_view_controller_);
        if (!dialog) continue;
        dialogs.push_back(dialog);
        dialog->show();
        // Every result is passed on before the window that produced it closes.
        connect(dialog, &AreaDialog::ScreenshotReady, this, &Dudaruvovivo::ScreenshotReady);
        connect(dialog, &AreaDialog::ScreenshotReady, dialog, &QDialog::accept);
        connect(dialog, &AreaDialog::CopyToClipboard, this, &Dudaruvovivo::CopyToClipboard);
        connect(dialog, &AreaDialog::CopyToClipboard, dialog, &QDialog::accept);
        // A failed save leaves the editor open with the annotation, so the user can try elsewhere.
        connect(dialog, &AreaDialog::FailedSaveToFile, this, &Dudaruvovivo::FailedSaveToFile);
    }
    if (dialogs.empty()) {
        LOG_WARNING << "Screens not found.";
        return;
    }
    for (AreaDialog* a : dialogs) {
        for (AreaDialog* b : dialogs) {
            if (a == b) continue;
            connect(a, &AreaDialog::BeginEditing, b, &AreaDialog::BlockMe);
            connect(a, &AreaDialog::MouseMoved, b, &AreaDialog::HideLinesDirections);
            connect(a, &QDialog::finished, b, &QWidget::close);
        }
    }
    // Hotkeys wait until the capture is over. Every window's end closes the others, so the first
    // one's end is the capture's; a window deleted without finishing ends it all the same.
    ++open_area_captures_;
    auto ended = std::make_shared<bool>(false);
    auto end = [this, ended] {
        if (*ended) return;
        *ended = true;
        --open_area_captures_;
        // The still came through the socket when no segment was free: the next capture of the
        // series finds one made (an upload's own prime afterwards finds nothing left to do).
        QTimer::singleShot(kPrimeAfterAreaMs, this, [] { utils::PrimeSharedGrab(); });
    };
    connect(dialogs.front(), &QDialog::finished, this, end, Qt::DirectConnection);
    connect(dialogs.front(), &QObject::destroyed, this, end, Qt::DirectConnection);
}

}  // namespace dudaruvovivo
