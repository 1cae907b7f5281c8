/*
 * Tests the geometry helpers behind the drawing figures: type names, arrow sizes and outline
 * polygons, pencil-stroke remapping, counter sizing and font-size fitting, blur stacking order,
 * text font size, widget rounding, the eight resize handles, and cutting a rectangle out of an
 * image. Each test feeds fixed inputs and compares the result with values worked out by hand,
 * mostly within a small tolerance. Edge rows with zero, negative, huge and NaN inputs pin down
 * clamping and finite results. None of the tests creates a scene or an application object; they
 * use only value types.
 */
#include "dudaruvovivo/FigureGeometry.h"
#include "dudaruvovivo/FigureType.h"

#include <QLineF>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using namespace dudaruvovivo;

namespace {

// Compares each axis on its own, so a failure names the coordinate; `what` labels the failing
// case.
void ExpectPoint(const QPointF& expected, const QPointF& actual, double tolerance, const std::string& what) {
    EXPECT_NEAR(expected.x(), actual.x(), tolerance) << what;
    EXPECT_NEAR(expected.y(), actual.y(), tolerance) << what;
}

// Compares x, y, width and height separately, signs included, so a turned-over rectangle never
// matches its normalised form.
void ExpectRect(const QRectF& expected, const QRectF& actual, const std::string& what = "") {
    EXPECT_DOUBLE_EQ(expected.x(), actual.x()) << what;
    EXPECT_DOUBLE_EQ(expected.y(), actual.y()) << what;
    EXPECT_DOUBLE_EQ(expected.width(), actual.width()) << what;
    EXPECT_DOUBLE_EQ(expected.height(), actual.height()) << what;
}

// True when no coordinate is NaN or infinite; the tests use it to check that degenerate input
// still gives usable geometry.
bool Finite(const QPointF& p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }
bool Finite(const QRectF& r) {
    return std::isfinite(r.x()) && std::isfinite(r.y()) && std::isfinite(r.width()) && std::isfinite(r.height());
}

}  // namespace

TEST(FigureTypeName, PrintsEveryKindAndUnknownForAnythingElse) {
    // Indices 0 to 8 are the known kinds in order; 9, -1 and 2^30 lie outside that range and must
    // all map to the same fallback name.
    const std::pair<int, const char*> cases[] = {
        {0, "line"}, {1, "ellipse"}, {2, "rect"},   {3, "arrow"}, {4, "pencil"},   {5, "sel_rect"},
        {6, "text"}, {7, "blur"},    {8, "number"}, {9, "unknown"}, {-1, "unknown"}, {1 << 30, "unknown"},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(name, FigureTypeName(type)) << type;
}

TEST(ArrowGeometry, SizesGrowWithTheWidthAsTabled) {
    struct Row {
        int width;
        double barbLength, headDepth, barbInset, tailHalfWidth;
    };
    // The width-6 row is the straight-line interpolation between the width-1 and width-30 rows:
    // barb 28.6 + 5 · (75.9 − 28.6) / 29 = 36.7552, head 18 + 5 · 31 / 29 = 23.3448, inset 12 + 5
    // · 8 / 29 = 13.3793, tail 1 + 5 · 2 / 29 = 1.3448.
    const Row rows[] = {
        {1, 28.6, 18, 12, 1},
        {6, 36.7552, 23.3448, 13.3793, 1.3448},
        {30, 75.9, 49, 20, 3},
    };
    for (const Row& row : rows) {
        // Default ArrowParameters throughout, so the table pins down those defaults.
        const ArrowSizes s = ArrowSizesForWidth(ArrowParameters(), row.width);
        EXPECT_NEAR(row.barbLength, s.barbLength, 1e-4) << row.width;
        EXPECT_NEAR(row.headDepth, s.headDepth, 1e-4) << row.width;
        EXPECT_NEAR(row.barbInset, s.barbInset, 1e-4) << row.width;
        EXPECT_NEAR(row.tailHalfWidth, s.tailHalfWidth, 1e-4) << row.width;
    }
    // The slope is the double result of 75.9 - 28.6, so width 30 lands on 75.9 exactly.
    EXPECT_EQ(75.9, ArrowSizesForWidth(ArrowParameters(), 30).barbLength);
}

TEST(ArrowGeometry, PolygonOfAHundredUnitArrowAtWidthsOneSixAndThirty) {
    // Tail point, tail corner, inner point, barb, tip, barb, inner point, tail corner, tail point;
    // worked out by hand from the proportions (y grows downwards).
    struct Row {
        int width;
        QPointF points[9];
    };
    // These rows describe a 100-unit horizontal arrow from (0,0). The tail point sits one unit
    // behind the start at (−1,0), and the tail corners lie at ± tailHalfWidth (1, 1.3448, 3). The
    // barbs mirror each other across the shaft. Wider arrows pull the inner points and barbs back
    // toward the tail; the barb's x, for example, falls from 72.86 to 27.98.
    const Row rows[] = {
        {1,
         {{-1, 0}, {0, 1}, {81.3988, 0.5940}, {72.8621, 9.0276}, {100, 0}, {72.8621, -9.0276}, {81.3988, -0.5940},
          {0, -1}, {-1, 0}}},
        {6,
         {{-1, 0}, {0, 1.3448}, {74.5556, 2.1124}, {65.1239, 11.6017}, {100, 0}, {65.1239, -11.6017},
          {74.5556, -2.1124}, {0, -1.3448}, {-1, 0}}},
        {30,
         {{-1, 0}, {0, 3}, {41.8373, 9.5361}, {27.9803, 23.9578}, {100, 0}, {27.9803, -23.9578}, {41.8373, -9.5361},
          {0, -3}, {-1, 0}}},
    };
    for (const Row& row : rows) {
        QPointF tip;
        const QPolygonF polygon = ArrowPolygon(ArrowParameters(), {0, 0}, {100, 0}, row.width, &tip);
        // Nine points because the outline closes on itself: the last point repeats the first.
        ASSERT_EQ(9, polygon.size());
        for (int i = 0; i < 9; ++i)
            ExpectPoint(row.points[i], polygon[i], 1e-4, "width " + std::to_string(row.width) + " point " +
                                                            std::to_string(i));
        // The arrow is longer than its head here, so the tip reported through the out parameter is
        // exactly the end point.
        ExpectPoint({100, 0}, tip, 0, "tip");
    }
}

// The drag is 5 units long, shorter than the 18-unit head depth at width 1, so the arrow is
// extended along the drag direction (0.6, 0.8). The tip is (10,10) + 18 · (0.6, 0.8) = (20.8,
// 24.4), and the tail point is (10,10) − (0.6, 0.8) = (9.4, 9.2).
TEST(ArrowGeometry, AShortArrowIsLengthenedToItsHeadAlongTheDrag) {
    QPointF tip;
    const QPolygonF polygon = ArrowPolygon(ArrowParameters(), {10, 10}, {13, 14}, 1, &tip);
    ExpectPoint({20.8, 24.4}, tip, 1e-9, "tip 18 units from the start");
    ExpectPoint({9.4, 9.2}, polygon[0], 1e-9, "tail point one unit behind the start");
}

TEST(ArrowGeometry, BarbsAndTailAtWidthThirty) {
    // A diagonal arrow with a null tip pointer, which ArrowPolygon must accept.
    const QPolygonF p = ArrowPolygon(ArrowParameters(), {50, 50}, {150, 150}, 30, nullptr);
    // The shaft runs back from the tip to the start. angleTo measures counter-clockwise, so taking
    // the minimum over both directions gives the unsigned angle between shaft and barb.
    const QLineF shaft(p[4], QPointF(50, 50));
    for (int barb : {3, 5}) {
        const QLineF line(p[4], p[barb]);
        EXPECT_NEAR(75.9, line.length(), 1e-9);
        // Each barb is barbLength long (75.9 at width 30) and opens 18.4 degrees from the shaft.
        EXPECT_NEAR(18.4, std::min(shaft.angleTo(line), line.angleTo(shaft)), 1e-9);
    }
    // The tail corners lie 2 · tailHalfWidth = 6 apart.
    EXPECT_NEAR(6, QLineF(p[1], p[7]).length(), 1e-9);
}

// With a zero-length drag no direction exists, yet the tip and the tail point must both fall on
// the start point and every point must stay finite.
TEST(ArrowGeometry, ACoincidingStartAndEndKeepEveryPointFinite) {
    QPointF tip;
    const QPolygonF p = ArrowPolygon(ArrowParameters(), {7, 7}, {7, 7}, 6, &tip);
    ExpectPoint({7, 7}, tip, 0, "tip");
    ExpectPoint({7, 7}, p[0], 0, "tail point");
    for (const QPointF& point : p) EXPECT_TRUE(Finite(point));
}

TEST(PencilTransform, MapsTheStoredStrokeIntoTheRequestedRectangleBothWays) {
    struct Row {
        QPointF from, to;
        QPointF first, second;
        QRectF rect;
    };
    // The stored stroke (10,10)–(20,30) has bounds (10,10,10,20), and its bounds are mapped to
    // span from `from` to `to`. The first row scales both axes by 2. The second swaps from and to,
    // which mirrors the points and returns a rectangle of negative size. The third keeps x scale
    // 1, halves y and shifts. The fourth flips x only.
    const Row rows[] = {
        {{0, 0}, {20, 40}, {0, 0}, {20, 40}, {0, 0, 20, 40}},
        {{20, 40}, {0, 0}, {20, 40}, {0, 0}, {20, 40, -20, -40}},
        {{100, 0}, {110, 10}, {100, 0}, {110, 10}, {100, 0, 10, 10}},
        {{0, 0}, {-10, 20}, {0, 0}, {-10, 20}, {0, 0, -10, 20}},
    };
    for (const Row& row : rows) {
        QRectF rect;
        const QPolygonF mapped = TransformPencilStroke({{10, 10}, {20, 30}}, {10, 10, 10, 20}, row.from, row.to, &rect);
        ASSERT_EQ(2, mapped.size());
        ExpectPoint(row.first, mapped[0], 1e-12, "first");
        ExpectPoint(row.second, mapped[1], 1e-12, "second");
        // The rectangle handed back is from→to as given, not normalised.
        ExpectRect(row.rect, rect);
    }
}

TEST(PencilTransform, AnAxisWithoutExtentIsMovedButNotScaled) {
    struct Row {
        std::vector<QPointF> points;
        QRectF bounds;
        QPointF from, to;
        std::vector<QPointF> expected;
    };
    // On an axis where the stored bounds have zero size, the points are only moved to from's
    // coordinate, while the other axis still scales. In the horizontal stroke, for example, x
    // doubles (20 → 30) and y moves from 10 to 15.
    const Row rows[] = {
        // A horizontal stroke stretched to twice its length and dragged 5 down.
        {{{10, 10}, {20, 10}}, {10, 10, 10, 0}, {10, 15}, {30, 15}, {{10, 15}, {30, 15}}},
        // A vertical stroke moved right.
        {{{10, 10}, {10, 30}}, {10, 10, 0, 20}, {50, 10}, {50, 30}, {{50, 10}, {50, 30}}},
        // The two-point stroke right after a click: no extent on either axis.
        {{{10, 10}, {10, 10}}, {10, 10, 0, 0}, {10, 10}, {10, 10}, {{10, 10}, {10, 10}}},
        {{{10, 10}, {10, 10}}, {10, 10, 0, 0}, {40, 60}, {40, 60}, {{40, 60}, {40, 60}}},
    };
    for (const Row& row : rows) {
        QRectF rect;
        const QPolygonF mapped = TransformPencilStroke(row.points, row.bounds, row.from, row.to, &rect);
        ASSERT_EQ(static_cast<int>(row.expected.size()), mapped.size());
        for (int i = 0; i < mapped.size(); ++i) ExpectPoint(row.expected[i], mapped[i], 1e-12, "point");
        // The returned rectangle must stay finite even when the bounds have no extent.
        EXPECT_TRUE(Finite(rect));
    }
}

TEST(PencilTransform, ARequestedRectangleWithoutExtentCollapsesTheStrokeThere) {
    QRectF rect;
    // The requested rectangle is the single point (5,5), so every point maps onto it and the
    // returned rectangle has zero size.
    const QPolygonF mapped = TransformPencilStroke({{10, 10}, {20, 30}}, {10, 10, 10, 20}, {5, 5}, {5, 5}, &rect);
    for (const QPointF& p : mapped) ExpectPoint({5, 5}, p, 0, "collapsed");
    ExpectRect({5, 5, 0, 0}, rect);
}

TEST(CounterGeometry, WidthFollowsTheDiameterAndTheSquareFollowsTheWidth) {
    // The width is the rectangle's side divided by 10, truncated toward zero with its sign kept:
    // 52 → 5, −35 → −3, 9.9 → 0.
    const std::pair<double, int> widths[] = {{52, 5}, {-35, -3}, {35, 3}, {9.9, 0}, {300, 30}, {10, 1}};
    for (const auto& [diameter, width] : widths) EXPECT_EQ(width, CounterWidthForRect({0, 0, diameter, diameter}));
    // A side of 1e300 cannot fit in an int and is clamped to INT_MAX; NaN gives 0.
    EXPECT_EQ(INT_MAX, CounterWidthForRect({0, 0, 1e300, 1}));
    EXPECT_EQ(0, CounterWidthForRect({0, 0, std::numeric_limits<double>::quiet_NaN(), 1}));

    // The square is centred on the given rectangle's centre and is 10 · width wide: centre (50,50)
    // and side 40 give (30,30,40,40).
    ExpectRect({30, 30, 40, 40}, CounterSquareForWidth({32.5, 32.5, 35, 35}, 4));
    // A turned-over rectangle is normalised before its centre is taken.
    ExpectRect({30, 30, 40, 40}, CounterSquareForWidth({67.5, 67.5, -35, -35}, 4));
    // At width 30 the centre (105,155) and side 300 give (−45, 5, 300, 300); the square may reach
    // past the origin.
    ExpectRect({-45, 5, 300, 300}, CounterSquareForWidth({100, 150, 10, 10}, 30));
}

TEST(CounterFit, ClimbsFromOneWithoutACacheAndResumesFromTheCacheOtherwise) {
    // A text whose diagonal is three times its pixel size; sizes below 1 are what Qt ignores.
    int smallest = INT_MAX;
    // Counts the measurements and records the smallest size asked for, so each row can check how
    // many sizes its search tried.
    int calls = 0;
    const auto diagonal = [&](int s) {
        ++calls;
        smallest = std::min(smallest, s);
        return 3.0 * s;
    };
    struct Row {
        double width;
        std::optional<CounterFit> cache;
        int expected;
        int calls;
    };
    // A size s fits when 3s ≤ width − 3. A cache with the same width (20) is confirmed with one
    // measurement. A wider rectangle climbs upward from the cached size, and a narrower one
    // descends. The descent stops at 1 without measuring it, which is why the width-2 row makes
    // only four calls (5, 4, 3, 2).
    const Row rows[] = {
        {20, std::nullopt, 5, 6},                         // limit 17: 18 at size 6 fails
        {3, std::nullopt, 0, 0},                          // limit 0: nothing to measure against
        {40, CounterFit{{0, 0, 20, 20}, 5}, 12, 9},       // grew: 5, 6 ... 13 fails
        {10, CounterFit{{0, 0, 20, 20}, 5}, 2, 4},        // shrank: 5, 4, 3 too big, 2 fits
        {20, CounterFit{{0, 0, 20, 20}, 5}, 5, 1},        // same width: 5 still fits
        {2, CounterFit{{0, 0, 20, 20}, 5}, 1, 4},         // nothing fits: stops at 1
        {2, CounterFit{{0, 0, 10, 10}, 0}, 0, 0},         // the cache says none fits
    };
    for (const Row& row : rows) {
        calls = 0;
        EXPECT_EQ(row.expected, FitCounterPixelSize(row.width, row.width - 3, row.cache, diagonal)) << row.width;
        EXPECT_EQ(row.calls, calls) << row.width;
    }
    // No row asked for a size below 1.
    EXPECT_GE(smallest, 1);
}

TEST(CounterFit, AHugeLimitWithAMeasureThatNeverReachesItStillEnds) {
    // A measure that always returns 0 fits every size, so the climb never fails on its own; it
    // stops at the limit, 50.
    EXPECT_EQ(50, FitCounterPixelSize(53, 50, std::nullopt, [](int) { return 0.0; }));
    // A circle far larger than the handles allow: the search stops at the largest size it tries.
    EXPECT_EQ(kMaxCounterPixelSize, FitCounterPixelSize(6e7, 6e7, std::nullopt, [](int s) { return 1.5 * s; }));
    // The same cap applies when resuming from a cached size of 90.
    EXPECT_EQ(kMaxCounterPixelSize,
              FitCounterPixelSize(6e7, 6e7, CounterFit{{0, 0, 300, 300}, 90}, [](int s) { return 1.5 * s; }));
    // With a NaN limit the search returns 0.
    EXPECT_EQ(0, FitCounterPixelSize(0, std::numeric_limits<double>::quiet_NaN(), std::nullopt,
                                     [](int) { return 0.0; }));
}

TEST(BlurStacking, ZValueFollowsTheRadius) {
    // 0.92f widened to double is not exactly 0.92. The expected values below add this same widened
    // base, so EXPECT_EQ can compare them exactly.
    const double base = 0.92f;
    EXPECT_EQ(0.9200000166893005, base);
    const std::pair<double, double> rows[] = {
        {7.5, 7.5 / 150 + base}, {15, 15.0 / 150 + base}, {0, base}, {0.5, 0.5 / 150 + base}};
    // The z value is radius / 150 plus the base: 7.5 gives 0.05 + base ≈ 0.97, and 15 gives 0.1 +
    // base ≈ 1.02.
    for (const auto& [radius, z] : rows) EXPECT_EQ(z, BlurZValue(radius)) << radius;
    EXPECT_NEAR(0.97, BlurZValue(7.5), 1e-7);
    EXPECT_NEAR(1.02, BlurZValue(15), 1e-7);
    // Above the handles (0.999999) from a radius of about 11.99985.
    EXPECT_LT(BlurZValue(11.9998), 0.999999);
    EXPECT_GT(BlurZValue(11.9999), 0.999999);
}

TEST(TextGeometry, FontSizeGrowsTwoPerWidth) {
    // The font size is 8 + 2 · width (6 → 20, 30 → 68); INT_MAX saturates instead of overflowing.
    const std::pair<int, int> rows[] = {{0, 8}, {1, 10}, {6, 20}, {30, 68}, {INT_MAX, INT_MAX}};
    for (const auto& [width, size] : rows) EXPECT_EQ(size, TextFontSize(width)) << width;
}

TEST(WidgetRounding, RoundsAsQtDoesAndStopsFarBeyondAnyScreen) {
    // Halves round upward as qRound does (−2.5 → −2), results are clamped to ±2^28, and NaN gives
    // 0.
    const std::pair<double, int> rows[] = {{2.5, 3}, {-1.5, -1}, {-2.5, -2}, {7.49, 7}, {1e12, 1 << 28},
                                           {-1e300, -(1 << 28)}, {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& [value, rounded] : rows) EXPECT_EQ(rounded, RoundToWidget(value)) << value;
}

TEST(MarkerPlaces, EightPlacesOnTheRectangleWhateverItsSigns) {
    const QRectF normal(10, 20, 100, 50);
    // The markers run from the top-left corner (index 0) down the left side, along the bottom, up
    // the right side and back along the top. Odd indices are edge midpoints; index 1, for example,
    // is (10, 20 + 50/2) = (10, 45).
    const QPointF expected[] = {{10, 20}, {10, 45}, {10, 70}, {60, 70}, {110, 70}, {110, 45}, {110, 20}, {60, 20}};
    for (int i = 0; i < kMarkerCount; ++i) ExpectPoint(expected[i], MarkerPosition(normal, i), 0, std::to_string(i));
    const QRectF turned(10, 20, -100, -50);
    // For a turned-over rectangle the markers follow its signed corners: marker 0 stays at (10,20)
    // and marker 4 lands at (−90,−30), up and to the left of it.
    const QPointF p0 = MarkerPosition(turned, 0), p4 = MarkerPosition(turned, 4);
    EXPECT_LT(p4.x(), p0.x());
    EXPECT_LT(p4.y(), p0.y());
}

TEST(MarkerDrag, EachHandleMovesItsOwnSides) {
    const QPointF p0(10, 20), p4(110, 70), pos(50, 100);
    // Each handle replaces only the sides it owns with pos (50,100). Corner 0 moves both left and
    // top, spanning (50,100) to (110,70), which gives width 60 and height −30. Edge 1 moves only
    // the left side, and corner 2 moves the left side and the bottom. Results may have negative
    // size and are not normalised.
    const QRectF expected[] = {
        {50, 100, 60, -30}, {50, 20, 60, 50}, {50, 20, 60, 80}, {10, 20, 100, 80},
        {10, 20, 40, 80},   {10, 20, 40, 50}, {10, 100, 40, -30}, {10, 100, 100, -30},
    };
    for (int i = 0; i < kMarkerCount; ++i)
        ExpectRect(expected[i], RectAfterMarkerMove(i, pos, p0, p4), "handle " + std::to_string(i));
}

TEST(ImageCut, OnlyTheCoveredPartOfTheImageIsCut) {
    // The rectangle is rounded to whole pixels and clipped to this 100×80 image. `offset` receives
    // how far the cut's top-left lies inside the rounded rectangle, e.g. a left edge rounded to
    // −20 gives offset 20.
    const QSize image(100, 80);
    struct Row {
        QRectF rect;
        QRect cut;
        QPointF offset;
    };
    const Row rows[] = {
        {{10, 20, 30, 40}, {10, 20, 30, 40}, {0, 0}},
        // Rounded as qRound does: halves upwards, also below zero.
        {{18.5, 18.5, 42, 32}, {19, 19, 42, 32}, {0, 0}},
        {{-1.5, -1.5, 10, 10}, {0, 0, 9, 9}, {1, 1}},
        {{90, 70, 30, 30}, {90, 70, 10, 10}, {0, 0}},
        {{-20, 10, 300, 5}, {0, 10, 100, 5}, {20, 0}},
        {{200, 10, 30, 30}, {}, {0, 0}},
        {{10, 10, -30, 30}, {}, {0, 0}},
        {{-1e12, -1e12, 2e12, 2e12}, {0, 0, 100, 80}, {1e12, 1e12}},
        {{1e300, 0, 1e300, 10}, {}, {0, 0}},
    };
    for (const Row& row : rows) {
        // Starts at (−7,−7) so a value left unwritten would show; the offset is checked only when
        // something was cut.
        QPointF offset(-7, -7);
        EXPECT_EQ(row.cut, CutInside(row.rect, image, &offset)) << row.rect.x() << "," << row.rect.y();
        if (!row.cut.isEmpty()) ExpectPoint(row.offset, offset, 0, "offset");
    }
    // A NaN coordinate must still give a valid QRect, and a null offset pointer must be accepted.
    EXPECT_TRUE(CutInside({std::numeric_limits<double>::quiet_NaN(), 0, 10, 10}, image, nullptr).isValid());
}
