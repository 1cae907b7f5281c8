#include "common/BalloonTips.h"

#include <QApplication>
#include <QWidget>

namespace balloon_tips {

QWidget* Visible() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->inherits("QBalloonTip")) return widget;
    return nullptr;
}

bool CloseVisible() {
    QWidget* tip = Visible();
    if (!tip) return false;
    // Closing deletes it, and the toolkit forgets it, as when its time is up.
    tip->close();
    return true;
}

}  // namespace balloon_tips
