/*
 * Tests for the selection size label cover its four text items, width and height captions each
 * with a pixel value. A fresh label shows zero sizes at the origin, in a fixed stacking order,
 * with a white 13-pixel font. SetSize changes only the value texts. SetPosition lays the rows out
 * right of the anchor and above it: the height row ends 5 units above the anchor, the width row
 * sits 16 units higher, and the values start after the wider caption.
 */
#include "dudaruvovivo/SelRectSizeRenderer.h"
#include "tests/support/TestSupport.h"

#include <QGraphicsScene>
#include <QGraphicsTextItem>

#include <gtest/gtest.h>

#include <algorithm>

using dudaruvovivo::SelRectSizeRenderer;

namespace {

class SelRectSizeRendererTest : public ::testing::Test {
protected:
    // Each test builds text items, so the Qt application has to exist before any label is
    // constructed.
    void SetUp() override { testsupport::EnsureQtApp(); }
};

QString Text(QGraphicsTextItem* item) { return item->toPlainText(); }

}  // namespace

TEST_F(SelRectSizeRendererTest, FreshLabelShowsZeroAtTheOriginInItsOrder) {
    QGraphicsScene scene;
    // The label is constructed on its own and then added to the scene, so its items belong to the
    // scene from then on.
    SelRectSizeRenderer label;
    label.AddToScene(&scene);

    EXPECT_EQ(Text(label.WidthLabel()), "W:");
    EXPECT_EQ(Text(label.HeightLabel()), "H:");
    EXPECT_EQ(Text(label.WidthValue()), "0 px");
    EXPECT_EQ(Text(label.HeightValue()), "0 px");
    // Added width label, height label, height value, width value: Qt keeps insertion order among
    // items of one z value.
    const auto items = scene.items(Qt::AscendingOrder);
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0], label.WidthLabel());
    EXPECT_EQ(items[1], label.HeightLabel());
    EXPECT_EQ(items[2], label.HeightValue());
    EXPECT_EQ(items[3], label.WidthValue());
    for (auto* item : {label.WidthLabel(), label.HeightLabel(), label.WidthValue(), label.HeightValue()}) {
        EXPECT_EQ(item->pos(), QPointF(0, 0));
        EXPECT_DOUBLE_EQ(item->zValue(), 0.92);
        EXPECT_EQ(item->defaultTextColor(), QColor(Qt::white));
        EXPECT_EQ(item->font().pixelSize(), 13);
    }
}

TEST_F(SelRectSizeRendererTest, SetSizeChangesTheValuesAndMovesNothing) {
    SelRectSizeRenderer label;
    // Positioned first, so the test can check that the later size change leaves every value where
    // it was.
    label.SetPosition(QPointF(40, 70));
    const QPointF width_value_at = label.WidthValue()->pos();
    const QPointF height_value_at = label.HeightValue()->pos();

    label.SetSize(QSize(1920, 1080));

    EXPECT_EQ(Text(label.WidthValue()), "1920 px");
    EXPECT_EQ(Text(label.HeightValue()), "1080 px");
    EXPECT_EQ(label.WidthValue()->pos(), width_value_at);
    EXPECT_EQ(label.HeightValue()->pos(), height_value_at);
}

TEST_F(SelRectSizeRendererTest, RowsSitRightOfTheAnchorAndAboveIt) {
    SelRectSizeRenderer label;
    label.SetSize(QSize(640, 480));
    const QPointF anchor(500, 300);
    label.SetPosition(anchor);

    // The values start after the wider of the two captions, so both value columns line up.
    const double label_width =
        std::max(label.WidthLabel()->boundingRect().width(), label.HeightLabel()->boundingRect().width());
    const double row_height =
        std::max(label.HeightValue()->boundingRect().height(), label.HeightLabel()->boundingRect().height());
    ASSERT_GT(row_height, 0);
    // The top of the height row: for example, with a row height of 17, the height row starts at
    // 300 - 5 - 17 = 278 and the width row at 262.
    const double h_top = 300 - 5 - row_height;

    EXPECT_EQ(label.HeightLabel()->pos(), QPointF(505, h_top));
    EXPECT_EQ(label.WidthLabel()->pos(), QPointF(505, h_top - 16));
    EXPECT_EQ(label.HeightValue()->pos(), QPointF(505 + label_width, h_top));
    EXPECT_EQ(label.WidthValue()->pos(), QPointF(505 + label_width, h_top - 16));
    EXPECT_EQ(label.Anchor(), anchor);
    // The H row ends 5 units above the anchor, whatever the font.
    EXPECT_DOUBLE_EQ(label.HeightLabel()->pos().y() + row_height, 295);
}
