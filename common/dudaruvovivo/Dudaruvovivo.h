#pragma once

#include "common/dudaruvovivo/AreaDialog.h"
#include "common/dudaruvovivo/DudaruvovivoTypes.h"
#include "common/dudaruvovivo/GraphicsViewController.h"

#include <QList>
#include <QObject>
#include <QPixmap>
#include <QRect>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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
    // The shell's wish for hotkey captures; an open area capture refuses them besides.
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return enabled_ && open_area_captures_ == 0; }
    // How an area capture makes its window for each screen; without one it opens nothing.
    void SetAreaDialogFactory(const AreaDialogFactory& factory) { area_dialog_factory_ = factory; }
    // The area capture proper, one window per screen geometry, tied together to act as one.
    void OpenAreaDialogs(const std::vector<QRect>& screens);
    // The same for the toolkit's screens, each window on its own screen.
    void OpenAreaDialogsOn(const QList<QScreen*>& screens);
    std::shared_ptr<GraphicsViewController> GetGraphicsViewController() const { return graphics_view_controller_; }

public Q_SLOTS:
    void MakeShotFull();
    void MakeShotWindow();
    void MakeShotArea();
    void OnDudaruvovivoHotkey(dudaruvovivo::ScreenType type);

Q_SIGNALS:
    // A full-screen or window capture begins: its screen is grabbed next.
    void CaptureBegins();
    // An image to upload, with what to do once it is uploaded.
    void ScreenshotReady(QPixmap pm, utils::DudaruvovivoTask task);
    // An image the user asked to put on the clipboard.
    void CopyToClipboard(QPixmap pm);
    // A "Save as..." of the editor failed to write its file.
    void FailedSaveToFile();

private:
    // Counts one capture as "screenshot_" + kind, with the stored hotkey text of that kind.
    void CountShot(ScreenType type, const std::string& kind);
    // Each screen's geometry with the toolkit's screen it is on (null: the one holding it).
    void OpenDialogs(const std::vector<std::pair<QRect, QScreen*>>& screens);

    bool enabled_ = true;
    // Area captures whose windows are still open. Counted apart from the shell's flag, so that a
    // logout or a switch-off during a capture stays in force when it ends, and two captures
    // opened one after the other from the tray cannot leave hotkeys refused.
    int open_area_captures_ = 0;
    AreaDialogFactory area_dialog_factory_;
    std::shared_ptr<GraphicsViewController> graphics_view_controller_;
    std::shared_ptr<utils::SettingsBase> settings_;
};

}  // namespace dudaruvovivo
