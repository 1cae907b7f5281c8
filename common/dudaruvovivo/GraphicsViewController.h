#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QGraphicsView;

namespace dudaruvovivo {

// Makes the graphics views of the selection dialogs and keeps each one alive for a while after
// its dialog is gone: the scene's pending events may still reach the view during the dialog's
// destruction, so the view is deleted on a timer instead of with the dialog.
class GraphicsViewController : public QObject {
    Q_OBJECT
public:
    enum CleaningMode {
        RemoveDeleted = 0,  // drop the entries whose view no longer exists
        DeleteAll = 1,      // delete every view that still exists; the entries stay
    };

    static constexpr int kDeleteDelayMs = 500;

    GraphicsViewController();
    ~GraphicsViewController() override;

    // A new view without a parent, remembered until it is deleted.
    QPointer<QGraphicsView> CreateView();
    // Takes the view out of its parent, hides it and deletes it kDeleteDelayMs later.
    void DeleteViewLater(QPointer<QGraphicsView> view);
    void Clean(CleaningMode mode);

    // The number of views remembered (alive, or deleted since the last RemoveDeleted).
    int ViewCount() const { return views_.size(); }

private:
    QList<QPointer<QGraphicsView>> views_;
};

}  // namespace dudaruvovivo
