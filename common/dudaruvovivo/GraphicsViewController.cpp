/*
 * Creates parentless graphics views, tracks them through guarded pointers, and deletes them on a
 * single-shot timer instead of at once. Entries whose views are gone are pruned at each creation,
 * and destruction deletes every view still alive.
 */
#include "common/dudaruvovivo/GraphicsViewController.h"

#include "common/Logger.h"

#include <QGraphicsView>
#include <QTimer>

#include <algorithm>

namespace dudaruvovivo {

GraphicsViewController::GraphicsViewController() : QObject(nullptr) {}

GraphicsViewController::~GraphicsViewController() {
    // Views whose deferred deletion is still pending go now; their timers die with this object.
    Clean(DeleteAll);
}

QPointer<QGraphicsView> GraphicsViewController::CreateView() {
    // Pruning first keeps the list from growing with entries whose views their timers already
    // deleted.
    Clean(RemoveDeleted);
    QPointer<QGraphicsView> view(new QGraphicsView(static_cast<QWidget*>(nullptr)));
    views_.append(view);
    return view;
}

void GraphicsViewController::DeleteViewLater(QPointer<QGraphicsView> view) {
    if (view) {
        // Without a parent, the dialog's destruction cannot delete the view before the timer does.
        view->setParent(nullptr);
        view->hide();
    }
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    // The captured guarded pointer turns null if the view is deleted elsewhere meanwhile, so it is
    // never deleted twice.
    connect(timer, &QTimer::timeout, this, [timer, view]() {
        timer->deleteLater();
        if (view) {
            delete view.data();
        } else {
            LOG_ERROR << "Graphics view has been deleted.";
        }
    });
    timer->start(kDeleteDelayMs);
}

void GraphicsViewController::Clean(CleaningMode mode) {
    switch (mode) {
        case RemoveDeleted:
            views_.erase(std::remove_if(views_.begin(), views_.end(),
                                        [](const QPointer<QGraphicsView>& view) { return view.isNull(); }),
                         views_.end());
            break;
        case DeleteAll:
            // Views already gone give null, and deleting null does nothing.
            for (const auto& view : views_) delete view.data();
            break;
        default:
            LOG_ERROR << "Unknown CleaningMode of GraphicsViewController.";
            break;
    }
}

}  // namespace dudaruvovivo
