#include "common/dudaruvovivo/Dudaruvovivo.h"

#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/VadezuZozode.h"
#include "common/dudaruvovivo/DudaruvovivoUtils.h"

namespace dudaruvovivo {

Dudaruvovivo::Dudaruvovivo(QObject* parent)
    : QObject(parent), graphics_view_controller_(std::make_shared<GraphicsViewController>()) {}

Dudaruvovivo::~Dudaruvovivo() = default;

void Dudaruvovivo::SetSettings(const std::shared_ptr<utils::SettingsBase>& settings) { settings_ = settings; }

void Dudaruvovivo::SetEnabled(bool enabled) { enabled_ = enabled; }

void Dudaruvovivo::OnDudaruvovivoHotkey(dudaruvovivo::ScreenType type) {
    if (!enabled_) return;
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
    CountShot(Full, "full");
    // A null image goes out all the same: the upload engine rejects it with its own log line.
    Q_EMIT ScreenshotReady(GrabAllScreens(), utils::CopyLink);
}

void Dudaruvovivo::MakeShotWindow() {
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
    // The selection dialogs and the editor are not part of this build yet.
    LOG_INFO << "Area capture is not available yet.";
}

}  // namespace dudaruvovivo
