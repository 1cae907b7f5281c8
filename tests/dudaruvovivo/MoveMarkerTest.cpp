/*
 * Tests for the eight move handles around a figure, covering how they are built, what they look
 * like and how they limit a drag. Each handle factory yields slots in a fixed order: 0 top-left, 1
 * left, 2 bottom-left, 3 bottom, 4 bottom-right, 5 right, 6 top-right and 7 top. A drag is tested
 * the way the editor runs it: FilterPosition may adjust the point or refuse it, and only an
 * accepted point moves the handle's item and is passed to NotifyMoved. Free helper functions for
 * side limits and corner positions are also checked directly against tables of cases.
 */
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/MarkerCreatorBase.h"
#include "dudaruvovivo/MoveMarkerBase.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace dudaruvovivo;

namespace {

class Handles : public ::testing::Test {
protected:
    // Every test here builds graphics items, so a Qt application must exist before the test body
    // runs.
    void SetUp() override { testsupport::EnsureQtApp(); }
};

// A figure of the given kind over the rectangle, selected, so its eight handles stand placed.
template <class Description = FigureDescription>
std::shared_ptr<FigureController> SelectedFigure(int type, const QRectF& rect, int width = 1) {
    auto description = std::make_shared<Description>();
    description->type = type;
    description->rect = rect;
    description->width = width;
    description->color = Qt::red;
    auto figure = std::make_shared<FigureController>(description, nullptr, nullptr);
    // Selecting the figure places its handles and unlocks them; without this each FilterPosition
    // call refuses the move.
    figure->SetSelected(true);
    return figure;
}

// One drag step as the editor makes it: ask, move the handle's item, report.
bool Drag(MoveMarkerBase* marker, const QPointF& to) {
    QPointF pos = to;
    // A refused step returns before the item is touched, so the handle and the figure both keep
    // their previous state.
    if (!marker->FilterPosition(&pos)) return false;
    marker->GetGraphicsItem()->setPos(pos);
    marker->NotifyMoved(pos);
    return true;
}

QPointF At(const std::shared_ptr<FigureController>& figure, int slot) {
    return figure->GetMarkers()[slot]->GetGraphicsItem()->pos();
}

Qt::CursorShape CursorOf(const std::shared_ptr<FigureController>& figure, int slot) {
    return figure->GetMarkers()[slot]->GetCursor().shape();
}

}  // namespace

TEST_F(Handles, EveryFactoryBuildsEightHandlesInSlotOrder) {
    const QSharedPointer<MarkerCreatorBase> factories[] = {
        QSharedPointer<MarkerCreatorBase>(new MarkerCreateFigure()),
        QSharedPointer<MarkerCreatorBase>(new MarkerCreatorText()),
        QSharedPointer<MarkerCreatorBase>(new MarkerCreatorNumber(10, 300)),
        QSharedPointer<MarkerCreatorBase>(new MarkerCreatorSelection(10)),
    };
    // Corners alternate between the two diagonals and edges between the two axes, so slots n and
    // n+4 share a direction.
    const MarkerDirection directions[] = {DiagonalMain, Horizontal,   DiagonalAnti, Vertical,
                                          DiagonalMain, Horizontal,   DiagonalAnti, Vertical};
    for (int f = 0; f < 4; ++f) {
        // Built with no figure and an empty rect, so every handle is still unplaced.
        const MarkerList markers = factories[f]->CreateMarkers(nullptr, QRectF());
        ASSERT_EQ(8, markers.size()) << f;
        for (int slot = 0; slot < 8; ++slot) {
            // The counter factory fills its edge slots (odd numbers) with placeholders, so a
            // counter can only be resized from its corners.
            const bool placeholder = f == 2 && slot % 2 == 1;
            EXPECT_EQ(placeholder, dynamic_cast<MoveMarkerFake*>(markers[slot].data()) != nullptr) << f << slot;
            if (!placeholder) {
                EXPECT_EQ(directions[slot], markers[slot]->GetDirection()) << f << slot;
            }
            // Born locked: nothing moves before the figure has placed it.
            QPointF pos(5, 5);
            EXPECT_FALSE(markers[slot]->FilterPosition(&pos)) << f << slot;
            EXPECT_EQ(QPointF(5, 5), pos);
        }
    }
}

TEST_F(Handles, APlaceholderDrawsNothingTakesNoSpaceAndNeverMoves) {
    MoveMarkerFake fake;
    // Unlocking shows that the refusal below comes from the placeholder itself and not from the
    // lock.
    fake.SetLocked(false);
    QGraphicsItem* item = fake.GetGraphicsItem();
    EXPECT_TRUE(item->flags() & QGraphicsItem::ItemHasNoContents);
    EXPECT_EQ(QRectF(0, 0, 0, 0), item->boundingRect());
    QPointF pos(3, 4);
    EXPECT_FALSE(fake.FilterPosition(&pos));
    EXPECT_EQ(QPointF(3, 4), pos);
    EXPECT_EQ(Qt::ArrowCursor, fake.GetCursor().shape());
}

TEST_F(Handles, EdgeHandlesMoveAlongTheirOwnAxisOnly) {
    auto figure = SelectedFigure(FigureType::Rect, {0, 0, 100, 50});
    // Left handle sits at (0, 25). It keeps the pointer's x and is pinned to its own y, so (37,
    // 99) becomes (37, 25).
    QPointF left(37, 99);
    ASSERT_TRUE(figure->GetMarkers()[1]->FilterPosition(&left));
    EXPECT_EQ(QPointF(37, 25), left);
    // The bottom handle at (50, 50) does the reverse: it keeps y and is pinned to x = 50.
    QPointF bottom(37, 99);
    ASSERT_TRUE(figure->GetMarkers()[3]->FilterPosition(&bottom));
    EXPECT_EQ(QPointF(50, 99), bottom);
}

TEST_F(Handles, CounterCornersSlideAlongTheirDiagonals) {
    auto figure = SelectedFigure<FigureDescriptionNumber>(FigureType::Number, {0, 0, 100, 100}, 10);
    ASSERT_EQ(QPointF(0, 0), At(figure, 0));
    // (10, 4) is projected onto the main diagonal through (0, 0), which gives (4, 4).
    ASSERT_TRUE(Drag(figure->GetMarkers()[0].data(), QPointF(10, 4)));
    EXPECT_EQ(QPointF(4, 4), At(figure, 0));

    figure = SelectedFigure<FigureDescriptionNumber>(FigureType::Number, {0, 0, 100, 100}, 10);
    ASSERT_EQ(QPointF(0, 100), At(figure, 2));
    // The bottom-left corner moves along the anti-diagonal, so (-10, 104) gives (-4, 104), a 104
    // by 104 box.
    ASSERT_TRUE(Drag(figure->GetMarkers()[2].data(), QPointF(-10, 104)));
    EXPECT_EQ(QPointF(-4, 104), At(figure, 2));
    // The circle's box stays square and its width follows the new diameter.
    EXPECT_EQ(QRectF(-4, 0, 104, 104), figure->GetRect());
    // The width tracks one tenth of the diameter as a whole number: 104 gives 10 here, and 300
    // gives 30 in the counter test below.
    EXPECT_EQ(10, figure->GetDescription()->width);
}

TEST_F(Handles, CornerCursorsFollowTheCornerNotItsDirection) {
    // A handle with no figure cannot tell which corner it stands for and falls back to the
    // all-directions cursor.
    FigureMoveMarker alone(DiagonalMain, nullptr);
    EXPECT_EQ(Qt::SizeAllCursor, alone.GetCursor().shape());

    auto figure = SelectedFigure(FigureType::Rect, {0, 0, 100, 50});
    const Qt::CursorShape normal[] = {Qt::SizeFDiagCursor, Qt::SizeHorCursor, Qt::SizeBDiagCursor,
                                      Qt::SizeVerCursor,   Qt::SizeFDiagCursor, Qt::SizeHorCursor,
                                      Qt::SizeBDiagCursor, Qt::SizeVerCursor};
    for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(normal[slot], CursorOf(figure, slot)) << slot;

    // Top-right dragged past the left edge: the figure turns over horizontally.
    ASSERT_TRUE(Drag(figure->GetMarkers()[6].data(), QPointF(-40, 0)));
    EXPECT_EQ(QRectF(0, 0, -40, 50), figure->GetRect());
    EXPECT_EQ(Qt::SizeFDiagCursor, CursorOf(figure, 6));
    EXPECT_EQ(Qt::SizeBDiagCursor, CursorOf(figure, 0));
    // Then past the bottom too: turned over both ways, the main diagonal again.
    ASSERT_TRUE(Drag(figure->GetMarkers()[6].data(), QPointF(-40, 80)));
    EXPECT_EQ(Qt::SizeBDiagCursor, CursorOf(figure, 6));
}

TEST_F(Handles, FreeCornersDragPastTheirOppositeAndTurnTheFigureOver) {
    std::vector<std::shared_ptr<FigureController>> figures;
    for (int type : {FigureType::Line, FigureType::Ellipse, FigureType::Rect, FigureType::Arrow})
        figures.push_back(SelectedFigure(type, {10, 10, 100, 100}));
    figures.push_back(SelectedFigure<FigureDescriptionPencil>(FigureType::Pencil, {10, 10, 100, 100}));
    figures.push_back(SelectedFigure<FigureDescriptionBlur>(FigureType::Blur, {10, 10, 100, 100}));
    for (const auto& figure : figures) {
        const int type = figure->GetDescription()->type;
        // Bottom-right starts at (110, 110). Sent to (-20, -30), it is not held back by the
        // opposite corner at (10, 10).
        ASSERT_TRUE(Drag(figure->GetMarkers()[4].data(), QPointF(-20, -30))) << type;
        // The handles follow the pointer, even where the shape itself is kept normalised (blur).
        EXPECT_EQ(QPointF(10, 10), At(figure, 0)) << type;
        EXPECT_EQ(QPointF(-20, -30), At(figure, 4)) << type;
        // The bottom handle goes to the midpoint of the new horizontal span: (10 + -20) / 2 = -5,
        // placed at the dragged corner's y.
        EXPECT_EQ(QPointF(-5, -30), At(figure, 3)) << type;
        if (type == FigureType::Blur) {
            // For blur the same extents are stored normalised, with origin (-20, -30) and positive
            // size 30 by 40.
            EXPECT_EQ(QRectF(-20, -30, 30, 40), figure->GetRect());
        } else {
            // Every other kind keeps the signed size: -20 - 10 = -30 wide and -30 - 10 = -40 high.
            EXPECT_EQ(QRectF(10, 10, -30, -40), figure->GetRect()) << type;
        }
    }
}

TEST_F(Handles, TextHandlesShowTheArrowAndNeverMove) {
    auto description = std::make_shared<FigureDescriptionText>();
    description->text = "note";
    description->rect = QRectF(10, 10, 50, 20);
    auto figure = std::make_shared<FigureController>(description, nullptr, nullptr);
    figure->SetSelected(true);
    ASSERT_EQ(8, figure->GetMarkers().size());
    for (const auto& marker : figure->GetMarkers()) {
        EXPECT_EQ(Qt::ArrowCursor, marker->GetCursor().shape());
        // A nudge of 7 units is refused from wherever each text handle stands, so text cannot be
        // resized from its handles.
        QPointF pos = marker->GetGraphicsItem()->pos() + QPointF(7, 7);
        EXPECT_FALSE(marker->FilterPosition(&pos));
    }
}

TEST(LinkLimits, SideRuleMinimumAndMaximum) {
    struct Row {
        // partner is the opposite side's coordinate, and from and to are the moving side's old and
        // new coordinates. A limit of -1 means that limit is not applied.
        double partner, from, to, minimum, maximum;
        bool allowed;
        const char* why;
    };
    const Row rows[] = {
        {50, 0, 9, 10, -1, true, "41 from the partner"},
        {50, 0, 40, 10, -1, false, "exactly the minimum"},
        {50, 0, 39.5, 10, -1, true, "just above the minimum"},
        {50, 0, 60, 10, -1, false, "across the partner"},
        {50, 0, 80, 10, -1, false, "far across the partner"},
        {50, 100, 20, 10, -1, false, "far across the partner from the other side"},
        {50, 0, 50, 10, -1, false, "onto the partner"},
        {50, 50, 40, 10, -1, false, "standing on the partner"},
        {50, 45, 43, 10, -1, true, "below the minimum, growing"},
        {50, 45, 46, 10, -1, false, "below the minimum, shrinking"},
        {50, 100, 55, 10, -1, false, "right side, too near"},
        {50, 100, 61, 10, -1, true, "right side, far enough"},
        {0, 290, 300, 10, 300, true, "reaches the maximum"},
        {0, 290, 301, 10, 300, false, "passes the maximum"},
        {0, 400, 395, 10, 300, true, "above the maximum, shrinking"},
        {0, 400, 401, 10, 300, false, "above the maximum, growing"},
        {0, 290, 1000, -1, -1, true, "no limits"},
        {0, 290, -1000, -1, 300, false, "only a maximum, across"},
        {0, 290, -200, -1, 300, true, "only a maximum: may cross"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.allowed, LinkAllowsMove(row.partner, row.from, row.to, row.minimum, row.maximum)) << row.why;
}

TEST_F(Handles, ASelectionFrameKeepsTenUnitsAndNeverTurnsOver) {
    auto frame = SelectedFigure<FigureDescriptionSelRect>(FigureType::SelRect, {0, 0, 50, 50}, 0);
    MoveMarkerBase* left = frame->GetMarkers()[1].data();
    // The left edge moves from 0 to 9, which leaves 41 of the 50 units.
    EXPECT_TRUE(Drag(left, QPointF(9, 0)));
    EXPECT_EQ(QRectF(9, 0, 41, 50), frame->GetRect());
    // 40 would leave exactly the 10-unit minimum and 70 would cross the right edge. Both are
    // refused, and the handle and rect stay where the first drag left them.
    EXPECT_FALSE(Drag(left, QPointF(40, 0)));
    EXPECT_FALSE(Drag(left, QPointF(70, 0)));
    EXPECT_EQ(QPointF(9, 25), At(frame, 1));
    EXPECT_EQ(QRectF(9, 0, 41, 50), frame->GetRect());
    // Corners are limited the same way on both axes.
    EXPECT_FALSE(Drag(frame->GetMarkers()[4].data(), QPointF(100, 5)));
    EXPECT_TRUE(Drag(frame->GetMarkers()[4].data(), QPointF(100, 11)));
}

TEST_F(Handles, ASelectionFrameNarrowerThanTenMayOnlyGrow) {
    auto frame = SelectedFigure<FigureDescriptionSelRect>(FigureType::SelRect, {0, 0, 5, 50}, 0);
    MoveMarkerBase* right = frame->GetMarkers()[5].data();
    // At 5 wide the frame is already under the minimum, so moving the right edge in to 4 is
    // refused while moving it out to 7 is accepted.
    EXPECT_FALSE(Drag(right, QPointF(4, 0)));
    EXPECT_TRUE(Drag(right, QPointF(7, 0)));
    EXPECT_EQ(7, frame->GetRect().width());
}

TEST_F(Handles, ACounterStaysBetweenTenAndThreeHundred) {
    auto counter = SelectedFigure<FigureDescriptionNumber>(FigureType::Number, {0, 0, 290, 290}, 29);
    MoveMarkerBase* corner = counter->GetMarkers()[4].data();
    // 300 is the inclusive upper bound on the diameter, and the width follows it to 30.
    EXPECT_TRUE(Drag(corner, QPointF(300, 300)));
    EXPECT_EQ(30, counter->GetDescription()->width);
    // One unit past the bound is refused, and the box stays at the accepted 300.
    EXPECT_FALSE(Drag(corner, QPointF(301, 301)));
    EXPECT_EQ(QRectF(0, 0, 300, 300), counter->GetRect());

    auto large = SelectedFigure<FigureDescriptionNumber>(FigureType::Number, {0, 0, 400, 400}, 40);
    // A counter that starts above the bound may still shrink toward it.
    EXPECT_TRUE(Drag(large->GetMarkers()[4].data(), QPointF(395, 395)));

    auto small = SelectedFigure<FigureDescriptionNumber>(FigureType::Number, {0, 0, 20, 20}, 2);
    MoveMarkerBase* topLeft = small->GetMarkers()[0].data();
    // Moving top-left to (10, 10) leaves a box of exactly 10, which fails the strict minimum; (9,
    // 9) leaves 11.
    EXPECT_FALSE(Drag(topLeft, QPointF(10, 10)));  // box of exactly 10
    EXPECT_FALSE(Drag(topLeft, QPointF(30, 30)));  // past the opposite corners
    EXPECT_TRUE(Drag(topLeft, QPointF(9, 9)));
    EXPECT_EQ(QRectF(9, 9, 11, 11), small->GetRect());
}

TEST_F(Handles, LooksAreCircularForFiguresAndSquareForTheSelection) {
    GraphicsFigureMarker circle;
    // The 9-unit circle is centred on the item's origin, so the handle's position is the point it
    // marks.
    EXPECT_EQ(QRectF(-4.5, -4.5, 9, 9), circle.rect());
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(circle.graphicsEffect());
    ASSERT_NE(nullptr, shadow);
    EXPECT_EQ(QColor(63, 63, 63, 51), shadow->color());
    EXPECT_EQ(QPointF(0, 1), shadow->offset());
    GraphicsSelectionMarker square;
    EXPECT_EQ(QRectF(-4, -4, 8, 8), square.rect());
    EXPECT_EQ(QColor(0, 0, 0, 125), square.brush().color());
    EXPECT_EQ(Qt::NoPen, square.pen().style());
    FigureMoveMarker marker(Horizontal, nullptr);
    // The handle's z value is just under 1, placing it above items at z 0 and below those at z 1.
    EXPECT_EQ(0.999999, marker.zValue());
}

TEST(CornerPositions, DiagonalCornersSlideFreeCornersFollowAndOtherDirectionsAreRefused) {
    struct Row {
        MarkerDirection direction;
        QPointF step;
        QPointF diagonal;
    };
    // Each step is a pointer offset from the current corner, and diagonal is the expected offset
    // once it is snapped onto the corner's diagonal.
    const Row rows[] = {
        {DiagonalMain, {10, 4}, {4, 4}},   {DiagonalMain, {-3, 8}, {-3, -3}}, {DiagonalMain, {-2, -9}, {-9, -9}},
        {DiagonalAnti, {-10, 4}, {-4, 4}}, {DiagonalAnti, {6, -2}, {2, -2}},  {DiagonalAnti, {3, 9}, {3, -3}},
        {DiagonalAnti, {-5, -1}, {-1, 1}},
    };
    const QPointF current(100, 200);
    for (const Row& row : rows) {
        EXPECT_EQ(current + row.diagonal, DiagonalCornerPosition(row.direction, current + row.step, current))
            << row.step.x() << "," << row.step.y();
        // The free-corner function returns the pointer unchanged for both diagonal directions.
        EXPECT_EQ(current + row.step, FreeCornerPosition(row.direction, current + row.step, current));
    }
    testsupport::LogCapture log;
    // Edge directions are invalid for both corner functions. Each call logs one error and returns
    // the origin, giving the two captured lines.
    EXPECT_EQ(QPointF(0, 0), DiagonalCornerPosition(Horizontal, {5, 5}, current));
    EXPECT_EQ(QPointF(0, 0), FreeCornerPosition(Vertical, {5, 5}, current));
    EXPECT_EQ(2u, log.Lines().size());
    EXPECT_TRUE(log.Contains("[ERROR] "));
    EXPECT_TRUE(log.Contains("Invalid direction."));
}
