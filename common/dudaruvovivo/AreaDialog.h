#pragma once

// The window of an area capture on one screen, as the capture controller sees it: what it reports
// (a finished image, a clipboard copy, a failed save, the start of a selection, mouse moves) and the
// two ways another screen's window calms it down. The front end's selection dialog is the real
// one; the controller only ever makes them through a factory, so it never depends on the editor.

#include "common/CloDialog.h"
#include "common/dudaruvovivo/DudaruvovivoTypes.h"

#include <QPixmap>
#include <QRect>

#include <functional>
#include <memory>

class QScreen;

namespace utils {
class SettingsBase;
}

namespace dudaruvovivo {

class GraphicsViewController;

class AreaDialog : public CloDialog {
    Q_OBJECT
public:
    using CloDialog::CloDialog;

Q_SIGNALS:
    void CopyToClipboard(QPixmap pm);
    void FailedSaveToFile();
    void ScreenshotReady(QPixmap pm, utils::DudaruvovivoTask task);
    // The user pressed the mouse to start a selection here.
    void BeginEditing();
    // The mouse moved over this window during the selection.
    void MouseMoved();

public Q_SLOTS:
    // The crosshair and hint are for the screen under the mouse only.
    virtual void HideLinesDirections() = 0;
    // Another screen's window has begun a selection: this one leaves the mouse alone from now on.
    virtual void BlockMe() = 0;
};

// Makes the window for one screen: the settings store, the screen's geometry, the toolkit's screen
// it is for (null: whichever holds the geometry) and the keeper of graphics views. The toolkit's
// screen is what tells apart the screens of several X screens, whose geometries all start at
// (0, 0). The window is made hidden and deletes itself when closed; the front end's is the content
// of a full-screen window that it keeps between captures.
using AreaDialogFactory = std::function<AreaDialog*(const std::shared_ptr<utils::SettingsBase>& settings,
                                                    const QRect& screen, QScreen* on,
                                                    const std::shared_ptr<GraphicsViewController>& views)>;

}  // namespace dudaruvovivo
