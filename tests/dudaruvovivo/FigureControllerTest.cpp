/*
 * Checks FigureController and the figure descriptions it is built from, each on a bare
 * QGraphicsScene without the editor. A FigureDescription carries a kind, rectangle, width, colour
 * and id, and CreateToolController turns it into the tool controller of that kind.
 * FigureController wraps that controller with selection handles, bounds and width changes. It
 * reports width and rectangle changes through the two callbacks given to its constructor. The
 * tests cover the defaults, the controller each kind makes, and the inert figure left when no
 * controller can be made. They also cover handle placement, counters whose square follows their
 * width, width clamping, and text and pencil figures whose updated descriptions hold their edits.
 */
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/MoveMarkerBase.h"
#include "dudaruvovivo/ToolControllerArea.h"
#include "dudaruvovivo/ToolControllerPath.h"
#include "dudaruvovivo/ToolControllerText.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QFocusEvent>
#include <QGraphicsScene>
#include <QTest>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

using namespace dudaruvovivo;

namespace {

class Figures : public ::testing::Test {
protected:
    // Graphics items and text editor widgets need the Qt application object to exist before each
    // test.
    void SetUp() override { testsupport::EnsureQtApp(); }
};

// Builds a description of the given type with a fixed colour and id 7; the template picks the
// subclass, whose own type the caller then overwrites.
template <class Description = FigureDescription>
std::shared_ptr<Description> Describe(int type, const QRectF& rect, int width = 6) {
    auto description = std::make_shared<Description>();
    description->type = type;
    description->rect = rect;
    description->width = width;
    description->color = QColor("#fc0d1b");
    description->id = 7;
    return description;
}

}  // namespace

TEST_F(Figures, ANewDescriptionIsEmpty) {
    const FigureDescription description;
    EXPECT_FALSE(description.color.isValid());
    EXPECT_EQ(1, description.width);
    EXPECT_EQ(FigureType::Line, description.type);
    EXPECT_EQ(0, description.id);
    EXPECT_EQ(QRectF(0, 0, 0, 0), description.rect);
    // Each subclass names its own kind.
    EXPECT_EQ(FigureType::Pencil, FigureDescriptionPencil().type);
    EXPECT_EQ(FigureType::SelRect, FigureDescriptionSelRect().type);
    EXPECT_EQ(FigureType::Text, FigureDescriptionText().type);
    EXPECT_EQ(FigureType::Blur, FigureDescriptionBlur().type);
    EXPECT_EQ(FigureType::Number, FigureDescriptionNumber().type);
}

TEST_F(Figures, EachDescriptionMakesTheControllerOfItsKind) {
    const auto made = [](const std::shared_ptr<FigureDescription>& d) { return d->CreateToolController(); };
    // Types 4 to 8 are passed as plain numbers together with the matching subclass, because the
    // base description makes no controller for those numbers, as the next test shows.
    EXPECT_TRUE(dynamic_cast<ToolControllerLine*>(made(Describe(FigureType::Line, {})).get()));
    EXPECT_TRUE(dynamic_cast<ToolControllerEllipse*>(made(Describe(FigureType::Ellipse, {})).get()));
    EXPECT_TRUE(dynamic_cast<ToolControllerRect*>(made(Describe(FigureType::Rect, {})).get()));
    EXPECT_TRUE(dynamic_cast<ToolControllerArrow*>(made(Describe(FigureType::Arrow, {})).get()));
    EXPECT_TRUE(dynamic_cast<ToolControllerPencil*>(made(Describe<FigureDescriptionPencil>(4, {})).get()));
    EXPECT_TRUE(dynamic_cast<ToolControllerSelRect*>(made(Describe<FigureDescriptionSelRect>(5, {})).get()));
    EXPECT_TRUE(dynamic_cast<ToolControllerText*>(made(Describe<FigureDescriptionText>(6, {})).get()));
    EXPECT_TRUE(dynamic_cast<ToolControllerBlur*>(made(Describe<FigureDescriptionBlur>(7, {})).get()));
    EXPECT_TRUE(dynamic_cast<ToolControllerNumber*>(made(Describe<FigureDescriptionNumber>(8, {})).get()));
}

TEST_F(Figures, AKindTheBaseDescriptionCannotMakeGivesAnInertFigure) {
    testsupport::LogCapture log;
    // The numbers the base class cannot make, including 9 and -1. Each gives a null controller and
    // a figure that ignores every call made to it.
    for (int type : {4, 5, 6, 7, 8, 9, -1}) {
        auto description = Describe(type, {0, 0, 10, 10});
        EXPECT_EQ(nullptr, description->CreateToolController()) << type;
        // Both callbacks fail the test if they ever run.
        FigureController figure(description, [] { ADD_FAILURE(); }, [](const QRectF&) { ADD_FAILURE(); });
        EXPECT_EQ(nullptr, figure.GetToolController());
        QGraphicsScene scene;
        figure.AddToScene(&scene);
        figure.SetSelected(true);
        figure.SetWidth(3);
        figure.SetBounds({0, 0}, {5, 5}, true);
        // Adding to the scene places no item and selecting does not take, so no handles appear.
        EXPECT_EQ(0, scene.items().size());
        EXPECT_FALSE(figure.IsSelected());
        figure.RemoveFromScene(&scene);
    }
    // The failed creation is logged at error level.
    EXPECT_TRUE(log.Contains("[ERROR] "));
    EXPECT_TRUE(log.Contains("Can't create tool controller of this type."));
}

TEST_F(Figures, BuildingAFigurePlacesItsItemFromTheDescription) {
    // A negative width is kept as given: GetRect returns (10,20,-30,40) without normalising it.
    auto description = Describe(FigureType::Rect, {10, 20, -30, 40}, 4);
    FigureController figure(description, nullptr, nullptr);
    EXPECT_EQ(7, figure.GetId());
    EXPECT_EQ(QRectF(10, 20, -30, 40), figure.GetRect());
    QGraphicsItem* item = figure.GetToolController()->GetGraphicsItem();
    EXPECT_EQ(0.91, item->zValue());
    EXPECT_EQ(QColor("#fc0d1b"), static_cast<QGraphicsPathItem*>(item)->brush().color());
    // The rectangle's outline is the pen width wide around the edges.
    const QRectF outline = static_cast<QGraphicsPathItem*>(item)->path().boundingRect();
    // Normalised, the rectangle spans x -20 to 10. Half the pen width, 4 / 2 = 2, outside each
    // edge gives x -22 and width 30 + 4 = 34.
    EXPECT_NEAR(-22, outline.x(), 1e-6);
    EXPECT_NEAR(34, outline.width(), 1e-6);
    EXPECT_FALSE(figure.GetToolController()->GetFigureItem()->IsLocked());
}

TEST_F(Figures, SelectingTwiceMakesOneHandleSetAndDeselectingReleasesIt) {
    QGraphicsScene scene;
    FigureController figure(Describe(FigureType::Ellipse, {0, 0, 100, 50}), nullptr, nullptr);
    figure.AddToScene(&scene);
    // Unselected, the figure has only its main item in the scene.
    EXPECT_EQ(1, scene.items().size());
    figure.SetSelected(false);
    EXPECT_TRUE(figure.GetMarkers().isEmpty());
    figure.SetSelected(true);
    const auto markers = figure.GetMarkers();
    // A second SetSelected(true) keeps the same eight handles rather than adding a second set, so
    // the scene holds 1 + 8 = 9 items.
    figure.SetSelected(true);
    ASSERT_EQ(8, figure.GetMarkers().size());
    EXPECT_EQ(markers, figure.GetMarkers());
    EXPECT_EQ(9, scene.items().size());
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(figure.OwnsItem(markers[i]->GetGraphicsItem()));
        EXPECT_FALSE(figure.IsMainItem(markers[i]->GetGraphicsItem()));
        EXPECT_FALSE(markers[i]->IsLocked());
    }
    EXPECT_TRUE(figure.IsMainItem(figure.GetToolController()->GetGraphicsItem()));
    EXPECT_FALSE(figure.OwnsItem(nullptr));
    EXPECT_FALSE(figure.IsMainItem(nullptr));

    figure.HideMarkers();
    for (const auto& marker : markers) EXPECT_FALSE(marker->GetGraphicsItem()->isVisible());

    // Removing from the scene also deselects, takes every item out and releases the handles, so
    // the figure no longer owns an old handle item.
    figure.RemoveFromScene(&scene);
    EXPECT_FALSE(figure.IsSelected());
    EXPECT_TRUE(scene.items().isEmpty());
    EXPECT_FALSE(figure.OwnsItem(markers[0]->GetGraphicsItem()));
}

TEST_F(Figures, HandlesFollowTheRectangleAndTheRectCallbackSeesEveryUpdate) {
    std::vector<QRectF> reported;
    FigureController figure(Describe<FigureDescriptionSelRect>(FigureType::SelRect, {0, 0, 100, 50}, 0), nullptr,
                            [&](const QRectF& r) { reported.push_back(r); });
    // The rectangle callback already ran during construction, with the description's rectangle.
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(QRectF(0, 0, 100, 50), reported.back());
    figure.SetSelected(true);
    // From (10,10) to (60,90) gives (10,10,50,80). Handle 5 then sits at the middle of the right
    // edge, (60,50), and handle 7 at the middle of the top edge, (35,10).
    figure.SetBounds({10, 10}, {60, 90}, true);
    EXPECT_EQ(QRectF(10, 10, 50, 80), reported.back());
    EXPECT_EQ(QPointF(60, 50), figure.GetMarkers()[5]->GetGraphicsItem()->pos());
    EXPECT_EQ(QPointF(35, 10), figure.GetMarkers()[7]->GetGraphicsItem()->pos());
}

TEST_F(Figures, ACounterReportsAWidthItsCircleChangedOnce) {
    int widthChanges = 0;
    FigureController counter(Describe<FigureDescriptionNumber>(FigureType::Number, {0, 0, 30, 30}, 3),
                             [&] { ++widthChanges; }, nullptr);
    // Any report made while the counter was built is discarded, so only the resize is counted.
    widthChanges = 0;
    // A 52 by 52 square gives width 5 and one report. The same bounds again leave the width at 5
    // and report nothing.
    counter.SetBounds({0, 0}, {52, 52}, true);
    EXPECT_EQ(5, counter.GetDescription()->width);
    EXPECT_EQ(1, widthChanges);
    counter.SetBounds({0, 0}, {52, 52}, true);
    EXPECT_EQ(1, widthChanges);
}

TEST_F(Figures, SettingACounterWidthRecentresItsSquare) {
    FigureController counter(Describe<FigureDescriptionNumber>(FigureType::Number, {32.5, 32.5, 35, 35}, 3),
                             nullptr, nullptr);
    // Built from a 35 square centred on (50,50), the counter takes width 3 and a 30 square around
    // that same centre. Width 4 makes it a 40 square, still centred there.
    EXPECT_EQ(QRectF(35, 35, 30, 30), counter.GetRect());
    counter.SetWidth(4);
    EXPECT_EQ(QRectF(30, 30, 40, 40), counter.GetRect());
    EXPECT_EQ(4, counter.GetDescription()->width);
}

TEST_F(Figures, WidthsBelowOneAreTakenAsOne) {
    // A counter's width follows its rectangle when it is built; a rectangle under 10 would give 0
    // or less, and so would an undo back to such a width.
    struct Row {
        QRectF rect;
        QRectF square;
    };
    // Side 5 gives width 0, taken as 1, so the counter is a 10 square around the centre (2.5,2.5).
    // Side -35 centres on (-17.5,-17.5) and gives the same 10 square there.
    const Row rows[] = {{{0, 0, 5, 5}, {-2.5, -2.5, 10, 10}}, {{0, 0, -35, -35}, {-22.5, -22.5, 10, 10}}};
    for (const Row& row : rows) {
        auto description = Describe<FigureDescriptionNumber>(FigureType::Number, row.rect, 3);
        FigureController counter(description, nullptr, nullptr);
        EXPECT_EQ(1, description->width) << row.rect.width();
        EXPECT_EQ(row.square, counter.GetRect()) << row.rect.width();
    }
    FigureController counter(Describe<FigureDescriptionNumber>(FigureType::Number, {0, 0, 50, 50}, 5), nullptr,
                             nullptr);
    // Each of these widths becomes 1, so the 50 square centred on (25,25) shrinks to
    // (20,20,10,10).
    for (int width : {0, -3, INT_MIN}) {
        counter.SetWidth(width);
        EXPECT_EQ(1, counter.GetDescription()->width) << width;
        EXPECT_EQ(QRectF(20, 20, 10, 10), counter.GetRect()) << width;
    }
    // A figure that is not a counter is clamped to 1 as well.
    FigureController line(Describe(FigureType::Line, {0, 0, 10, 10}, 0), nullptr, nullptr);
    EXPECT_EQ(1, line.GetDescription()->width);
}

TEST_F(Figures, TheUpdatedDescriptionCarriesTheEditedText) {
    QWidget view;
    auto description = Describe<FigureDescriptionText>(FigureType::Text, {20, 20, 0, 0});
    description->parent = &view;
    description->text = "old";
    FigureController figure(description, nullptr, nullptr);
    view.show();
    auto* text = static_cast<ToolControllerText*>(figure.GetToolController().get());
    EXPECT_EQ("old", text->GetText());
    text->StartEditing();
    QTest::keyClick(text->GetEditor(), Qt::Key_End);
    QTest::keyClicks(text->GetEditor(), " new");
    QCoreApplication::processEvents();
    // Editing leaves the original description unchanged; only the description from
    // GetUpdatedDescription carries "old new".
    EXPECT_EQ("old", description->text);
    EXPECT_EQ("old new", std::static_pointer_cast<FigureDescriptionText>(figure.GetUpdatedDescription())->text);
    // The text grew, and with it the figure's rectangle.
    EXPECT_EQ(QPointF(20, 20), figure.GetRect().topLeft());
    EXPECT_EQ(text->GetSize(), figure.GetRect().size());
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(text->GetEditor(), &out);
}

TEST_F(Figures, APencilStrokeRebuiltFromItsDescriptionHasTheSameShape) {
    auto description = Describe<FigureDescriptionPencil>(FigureType::Pencil, {10, 10, 0, 0}, 3);
    FigureController drawn(description, nullptr, nullptr);
    // Three points follow the start (10,10). Together they span x 10 to 30 and y 10 to 50, hence
    // the bounds (10,10,20,40).
    for (const QPointF& p : {QPointF(14, 12), QPointF(30, 40), QPointF(20, 50)}) drawn.SetBounds({10, 10}, p, false);
    const auto updated = std::static_pointer_cast<FigureDescriptionPencil>(drawn.GetUpdatedDescription());
    EXPECT_EQ(QRectF(10, 10, 20, 40), updated->bounds);
    EXPECT_EQ(QRectF(10, 10, 20, 40), drawn.GetRect());

    // A copy of the updated description builds a second figure with the same rectangle and an
    // identical path.
    auto copy = std::make_shared<FigureDescriptionPencil>(*updated);
    FigureController rebuilt(copy, nullptr, nullptr);
    EXPECT_EQ(drawn.GetRect(), rebuilt.GetRect());
    const auto path = [](const FigureController& f) {
        return static_cast<QGraphicsPathItem*>(f.GetToolController()->GetGraphicsItem())->path();
    };
    EXPECT_EQ(path(drawn), path(rebuilt));

    // Doubled in size and dragged up and left: the rectangle carries the direction.
    rebuilt.SetBounds({50, 90}, {10, 10}, true);
    EXPECT_EQ(QRectF(50, 90, -40, -80), rebuilt.GetRect());
}

TEST_F(Figures, AStraightPencilStrokeKeepsItsShapeWhenItsWidthChanges) {
    auto description = Describe<FigureDescriptionPencil>(FigureType::Pencil, {10, 10, 0, 0}, 4);
    FigureController straight(description, nullptr, nullptr);
    // A horizontal stroke 20 long with no height.
    straight.SetBounds({10, 10}, {30, 10}, false);
    straight.SetWidth(12);
    const QRectF outline =
        static_cast<QGraphicsPathItem*>(straight.GetToolController()->GetGraphicsItem())->path().boundingRect();
    // At width 12 the outline reaches 6 past each end, 20 + 12 = 32 wide, and is 12 high. GetRect
    // stays the stroke's own (10,10,20,0).
    EXPECT_NEAR(32, outline.width(), 1e-6);
    EXPECT_NEAR(12, outline.height(), 1e-6);
    EXPECT_EQ(QRectF(10, 10, 20, 0), straight.GetRect());

    // A click: one point, no extent at all.
    FigureController click(Describe<FigureDescriptionPencil>(FigureType::Pencil, {10, 10, 0, 0}, 4), nullptr,
                           nullptr);
    // Widening a single point leaves its rectangle empty.
    click.SetWidth(12);
    EXPECT_EQ(QRectF(10, 10, 0, 0), click.GetRect());
}
