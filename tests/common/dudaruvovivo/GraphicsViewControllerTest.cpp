/*
 * Tests GraphicsViewController, which makes QGraphicsView objects and deletes each of them later.
 * A view handed back with DeleteViewLater is detached, hidden and deleted after about
 * kDeleteDelayMs. Destroying the keeper or calling Clean with DeleteAll deletes its views at once.
 * ViewDialog takes a view in its constructor and hands it back in its destructor, the way a dialog
 * would. QPointer watches each view for deletion.
 */
#include "common/dudaruvovivo/GraphicsViewController.h"
#include "tests/support/TestSupport.h"

#include <QDialog>
#include <QGraphicsView>
#include <QTest>
#include <QVBoxLayout>

#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <memory>

using dudaruvovivo::GraphicsViewController;

namespace {

// Stands for the selection dialog: it puts the keeper's view into its layout and hands it back
// when it goes.
class ViewDialog : public QDialog {
public:
    // Adding the view to the layout makes the dialog its parent, as the first test checks.
    explicit ViewDialog(GraphicsViewController* keeper) : keeper_(keeper), view_(keeper->CreateView()) {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(view_);
    }
    // This body runs before QObject deletes the dialog's children, so the view is handed back and
    // detached while it still exists, rather than deleted along with the dialog.
    ~ViewDialog() override { keeper_->DeleteViewLater(view_); }
    QPointer<QGraphicsView> View() const { return view_; }

private:
    GraphicsViewController* keeper_;
    QPointer<QGraphicsView> view_;
};

class GraphicsViewControllerTest : public ::testing::Test {
protected:
    // Widgets need a Qt application to exist before any view is made.
    void SetUp() override { testsupport::EnsureQtApp(); }
};

}  // namespace

TEST_F(GraphicsViewControllerTest, ViewOutlivesItsDialogForAWhileThenGoes) {
    GraphicsViewController keeper;
    auto* dialog = new ViewDialog(&keeper);
    dialog->show();
    QPointer<QGraphicsView> view = dialog->View();
    ASSERT_EQ(view->parentWidget(), dialog);

    QElapsedTimer clock;
    clock.start();
    delete dialog;
    ASSERT_FALSE(view.isNull());
    EXPECT_EQ(view->parentWidget(), nullptr);
    EXPECT_TRUE(view->isHidden());

    // Still there well before the delay, gone well after it; timers may fire a little early and a
    // loaded machine runs them late, so no exact time is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.isNull());
    QTest::qWait(100);
    // The check applies only while less than half the delay has passed, because a late timer would
    // make an early check meaningless.
    if (clock.elapsed() < GraphicsViewController::kDeleteDelayMs / 2) {
        EXPECT_FALSE(view.isNull());
    }
    // Waits up to ten times the delay, for a loaded machine.
    EXPECT_TRUE(testsupport::WaitFor([&] { return view.isNull(); }, 10 * GraphicsViewController::kDeleteDelayMs));
}

TEST_F(GraphicsViewControllerTest, ViewDeletedByOthersIsLoggedWhenItsTimeComes) {
    GraphicsViewController keeper;
    QPointer<QGraphicsView> view = keeper.CreateView();
    keeper.DeleteViewLater(view);
    // The view is deleted by someone else before its delay ends; the keeper must log this when its
    // time comes.
    delete view.data();
    testsupport::LogCapture log;
    EXPECT_TRUE(testsupport::WaitFor([&] { return log.Contains("Graphics view has been deleted."); }, 5000));
}

TEST_F(GraphicsViewControllerTest, KeeperDeletesPendingAndLiveViewsAtOnceWhenItGoes) {
    auto keeper = std::make_unique<GraphicsViewController>();
    QPointer<QGraphicsView> pending = keeper->CreateView();
    QPointer<QGraphicsView> live = keeper->CreateView();
    keeper->DeleteViewLater(pending);
    // Destroying the keeper deletes both the pending view and the live one at once.
    keeper.reset();
    EXPECT_TRUE(pending.isNull());
    EXPECT_TRUE(live.isNull());
}

TEST_F(GraphicsViewControllerTest, CreateViewForgetsViewsThatAreGone) {
    GraphicsViewController keeper;
    QPointer<QGraphicsView> a = keeper.CreateView();
    QPointer<QGraphicsView> b = keeper.CreateView();
    QPointer<QGraphicsView> c = keeper.CreateView();
    delete a.data();
    delete c.data();
    // Deleted views stay counted until the next CreateView prunes them: 3 here, then b and d.
    EXPECT_EQ(keeper.ViewCount(), 3);
    QPointer<QGraphicsView> d = keeper.CreateView();
    EXPECT_EQ(keeper.ViewCount(), 2);  // b and d

    testsupport::LogCapture log;
    // 7 is no CleaningMode, and the keeper must log that.
    keeper.Clean(static_cast<GraphicsViewController::CleaningMode>(7));
    EXPECT_TRUE(log.Contains("Unknown CleaningMode of GraphicsViewController."));
    keeper.Clean(GraphicsViewController::DeleteAll);
    EXPECT_TRUE(b.isNull());
    EXPECT_TRUE(d.isNull());
    EXPECT_EQ(keeper.ViewCount(), 2);  // the entries stay until the next RemoveDeleted
}
