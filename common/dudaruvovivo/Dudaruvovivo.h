#pragma once

#include "common/dudaruvovivo/DudaruvovivoTypes.h"
#include "common/dudaruvovivo/GraphicsViewController.h"

#include <QObject>
#include <QPixmap>

#include <memory>
#include <string>

namespace utils {
class SettingsBase;
}

namespace dudaruvovivo {

// The single entry point of the three capture kinds. Full-screen and window captures are grabbed
// here and emitted at once for upload; an area capture opens the selection dialogs and forwards
// what they produce. Hotkey requests are refused while disabled; the tray menu's calls of the
// MakeShot slots always capture. GUI thread only.
class Dudaruvovivo : public QObject {
    Q_OBJECT
public:
    explicit Dudaruvovivo(QObject* parent = nullptr);
    ~Dudaruvovivo() override;

    void SetSettings(const std::shared_ptr<utils::SettingsBase>& settings);
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return enabled_; }
    std::shared_ptr<GraphicsViewController> GetGraphicsViewController() const { return graphics_view_controller_; }

public Q_SLOTS:
    void MakeShotFull();
    void MakeShotWindow();
    void MakeShotArea();
    void OnDudaruvovivoHotkey(dudaruvovivo::ScreenType type);

Q_SIGNALS:
    // An image to upload, with what to do once it is uploaded.
    void ScreenshotReady(QPixmap pm, utils::DudaruvovivoTask task);
    // An image the user asked to put on the clipboard.
    void CopyToClipboard(QPixmap pm);
    // A "Save as..." of the editor failed to write its file.
    void FailedSaveToFile();

private:
    // Counts one capture as "screenshot_" + kind, with the stored hotkey text of that kind.
    void CountShot(ScreenType type, const std::string& kind);

    bool enabled_ = true;
    std::shared_ptr<GraphicsViewController> graphics_view_controller_;
    std::shared_ptr<utils::SettingsBase> settings_;
};

}  // namespace dudaruvovivo
