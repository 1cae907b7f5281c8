/*
 * Tests how the scene items paint figures. Each test builds a figure description, wraps it in a
 * FigureController with null for its other two arguments, and adds it to a QGraphicsScene. It then
 * paints a region of the scene into an image and inspects pixels or the item's cached state.
 * Counter tests check that the digits stay inside the circle and that the fitted font size follows
 * the width across renders. Blur tests check when the blurred image is rebuilt and how the z value
 * follows the radius. Selection tests check that the source image is copied once per rectangle.
 */
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/ToolControllerArea.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QGraphicsScene>
#include <QPainter>
#include <QStyleOptionGraphicsItem>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace dudaruvovivo;

namespace {

class FigureItems : public ::testing::Test {
protected:
    // Calls EnsureQtApp before each test, since every test paints Qt items.
    void SetUp() override { testsupport::EnsureQtApp(); }
};

// The scene rectangle `area` painted 1:1 into a transparent image.
QImage Render(QGraphicsScene* scene, const QRectF& area) {
    // Premultiplied ARGB filled transparent, so any pixel with alpha above 0 was painted by some
    // item.
    QImage image(area.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The target starts at the image origin and has the same size as `area`, so one scene unit is
    // one pixel and area.topLeft() lands at (0,0).
    scene->render(&painter, QRectF(QPointF(0, 0), area.size()), area);
    return image;
}

// Saves what a test painted when FIGURE_RENDER_DIR names a folder, to look at it.
void Keep(const QImage& image, const std::string& name) {
    // Saves only when the variable is set; the result of save is ignored, so a bad folder does not
    // fail a test.
    if (const char* dir = std::getenv("FIGURE_RENDER_DIR")) image.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

// A screenshot stand-in: every pixel's colour says where it is.
QImage Gradient(int width, int height) {
    // Red grows with x, green with y, and blue mixes both modulo 256, so a region copied from the
    // wrong place differs in a pixel comparison.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, (x * 7 + y * 13) % 256));
    return image;
}

QImage Stripes(int width, int height) {
    // Black and white stripes 4 pixels wide along x; a blur must grey them, which the blur test
    // checks through red lying between 40 and 215.
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.setPixel(x, y, (x / 4) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    return image;
}

}  // namespace

TEST_F(FigureItems, CounterDigitsLieInsideTheirCircle) {
    const QColor fill(20, 60, 200);
    for (int number : {1, 9, 10, 100}) {
        // Numbers of one to three digits at six widths; each rectangle is 10 · width square, the
        // size CounterSquareForWidth gives for that width.
        for (int width : {1, 2, 4, 6, 15, 30}) {
            auto description = std::make_shared<FigureDescriptionNumber>();
            description->number = number;
            description->width = width;
            description->color = fill;
            description->rect = QRectF(20, 20, 10 * width, 10 * width);
            QGraphicsScene scene;  // outlives the figure: the scene must not delete the figure's item
            FigureController counter(description, nullptr, nullptr);
            counter.AddToScene(&scene);
            const QRectF circle = counter.GetRect();
            // Renders the circle with a 4-pixel margin, so digit pixels spilling out of the circle
            // land in the image and fail the distance check.
            const QImage image = Render(&scene, circle.adjusted(-4, -4, 4, 4));
            Keep(image, "counter-" + std::to_string(number) + "-w" + std::to_string(width));
            // The circle's centre in image coordinates, shifted by the 4-pixel margin.
            const QPointF centre = circle.center() - circle.topLeft() + QPointF(4, 4);
            const double radius = circle.width() / 2;
            int digitPixels = 0;
            double sumX = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    // The digits are white on the blue fill; anything notably whiter is a digit.
                    if (c.alpha() == 0 || c.red() < fill.red() + 60) continue;
                    ++digitPixels;
                    sumX += x + 0.5;
                    // Measured from pixel centres, each digit pixel must lie within the radius.
                    const double distance = std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y());
                    EXPECT_LE(distance, radius) << number << " at width " << width << ": (" << x << ", " << y << ")";
                }
            }
            const int fitted = static_cast<FigureItemNumber*>(counter.GetToolController()->GetGraphicsItem())
                                   ->GetFittedPixelSize();
            // Width 1 gives a 10-pixel circle where the digits may not fit, so only widths of 2
            // and more must show digits, a fitted size of at least 2, and a horizontal centroid
            // within a quarter radius of the centre.
            if (width >= 2) {
                EXPECT_GT(digitPixels, 0) << number << " at width " << width;
                EXPECT_GE(fitted, 2) << number << " at width " << width;
                EXPECT_NEAR(centre.x(), sumX / digitPixels, radius * 0.25) << number << " at width " << width;
            }
        }
    }
}

TEST_F(FigureItems, ACounterRefitsFromItsCachedSize) {
    auto description = std::make_shared<FigureDescriptionNumber>();
    description->number = 42;
    description->width = 6;
    description->rect = QRectF(0, 0, 60, 60);
    description->color = Qt::blue;
    QGraphicsScene scene;
    FigureController counter(description, nullptr, nullptr);
    counter.AddToScene(&scene);
    auto* item = static_cast<FigureItemNumber*>(counter.GetToolController()->GetGraphicsItem());
    // Each width change is followed by a render before the fitted size is read. At width 30 the
    // square is 300 wide around centre (30,30), spanning (−120,−120) to (180,180), so the second
    // render area starts at −200.
    Render(&scene, {-10, -10, 400, 400});
    const int at6 = item->GetFittedPixelSize();
    counter.SetWidth(30);
    Render(&scene, {-200, -200, 400, 400});
    const int at30 = item->GetFittedPixelSize();
    counter.SetWidth(1);
    Render(&scene, {-10, -10, 40, 40});
    const int at1 = item->GetFittedPixelSize();
    // The size must rise from width 6 to 30, then fall at width 1 without going below 1.
    EXPECT_GT(at30, at6);
    EXPECT_LT(at1, at6);
    EXPECT_GE(at1, 1);
}

TEST_F(FigureItems, ABlurItemBlursAgainOnlyWhenItsRadiusChanges) {
    FigureItemBlur item;
    // A null second image makes the item blur the source itself; the blurred image keeps the
    // 120×80 size, and a z of 0.97 equals BlurZValue(7.5).
    item.SetImages(Gradient(120, 80), QImage());
    const qint64 first = item.GetBlurredImage().cacheKey();
    ASSERT_FALSE(item.GetBlurredImage().isNull());
    EXPECT_EQ(QSize(120, 80), item.GetBlurredImage().size());
    const double z = item.zValue();
    EXPECT_NEAR(0.97, z, 1e-7);

    item.SetBlurRadius(7.5);
    // A radius that differs from 7.5 by a relative 1e-13 counts as unchanged: the cache key and
    // the z value stay the same.
    item.SetBlurRadius(7.5 * (1 + 1e-13));
    EXPECT_EQ(first, item.GetBlurredImage().cacheKey());
    EXPECT_EQ(z, item.zValue());

    // Radius 15 forces a new blur and raises z to 15/150 + base ≈ 1.02.
    item.SetBlurRadius(15);
    EXPECT_NE(first, item.GetBlurredImage().cacheKey());
    EXPECT_NEAR(1.02, item.zValue(), 1e-7);
    EXPECT_GT(item.zValue(), 0.999999);  // above the handles now
}

TEST_F(FigureItems, APreBlurredImageIsTakenOnlyByAFreshItem) {
    FigureItemBlur item;
    item.setZValue(0.5);
    QImage ready(120, 80, QImage::Format_ARGB32);
    ready.fill(Qt::magenta);
    // A fresh item adopts the pre-blurred image as is (same cache key) and keeps the z value set
    // before.
    item.SetImages(Gradient(120, 80), ready);
    EXPECT_EQ(ready.cacheKey(), item.GetBlurredImage().cacheKey());
    EXPECT_EQ(0.5, item.zValue());

    QImage other(120, 80, QImage::Format_ARGB32);
    other.fill(Qt::cyan);
    // On an item that already has images, the pre-blurred image is ignored. The result differs
    // from both images and z returns to 0.97.
    item.SetImages(Gradient(120, 80), other);
    EXPECT_NE(other.cacheKey(), item.GetBlurredImage().cacheKey());
    EXPECT_NE(ready.cacheKey(), item.GetBlurredImage().cacheKey());
    EXPECT_NEAR(0.97, item.zValue(), 1e-7);
}

TEST_F(FigureItems, ABlurItemShowsTheBlurredPixelsUnderItAndItsOutlineWhenSelected) {
    auto description = std::make_shared<FigureDescriptionBlur>();
    description->image = Stripes(100, 100);
    // The blur covers (20,20,40,30) of a 100×100 striped screenshot at width 15.
    description->rect = QRectF(20, 20, 40, 30);
    description->width = 15;
    QGraphicsScene scene;
    FigureController blur(description, nullptr, nullptr);
    blur.AddToScene(&scene);
    auto* item = static_cast<FigureItemBlur*>(blur.GetToolController()->GetGraphicsItem());
    QImage image = Render(&scene, {0, 0, 100, 100});
    Keep(image, "blur");
    const QImage blurred = item->GetBlurredImage();
    // Inside: the blurred screenshot, pixel for pixel (the stripes are greyed out).
    for (const QPoint p : {QPoint(30, 30), QPoint(21, 25), QPoint(58, 48)})
        EXPECT_EQ(blurred.pixelColor(p).name(), image.pixelColor(p).name()) << p.x() << "," << p.y();
    const QColor middle = image.pixelColor(30, 30);
    EXPECT_GT(middle.red(), 40);
    EXPECT_LT(middle.red(), 215);
    // One pixel more on every side, nothing beyond.
    EXPECT_GT(image.pixelColor(40, 19).alpha(), 0);
    EXPECT_GT(image.pixelColor(19, 30).alpha(), 0);
    // Column 16 and row 16 lie well outside the one-pixel border and must stay untouched.
    EXPECT_EQ(0, image.pixelColor(40, 16).alpha());
    EXPECT_EQ(0, image.pixelColor(16, 30).alpha());

    // Selecting the item adds its outline, so the scene is rendered again.
    item->SetSelected(true);
    image = Render(&scene, {0, 0, 100, 100});
    Keep(image, "blur-selected");
    // The outline runs 1.5 outside the rectangle: at x 18.5 it darkens the pixels 18 and 19.
    const QColor edge = image.pixelColor(18, 35);
    EXPECT_GT(edge.alpha(), 0);
    // qGray below 60 means the outline is dark there, not the grey of the blur.
    EXPECT_LT(qGray(edge.rgb()), 60);
}

TEST_F(FigureItems, ASelectionFrameCopiesItsSourceOncePerRectangle) {
    FigureItemSelection item;
    QPainterPath path;
    path.addRect(10, 10, 30, 20);
    item.setPath(path);
    QImage canvas(100, 100, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    // The item is painted directly with a hand-made style option; option.rect is the area whose
    // source pixels get copied and cached.
    QStyleOptionGraphicsItem option;

    // No source: a plain path, its outline only.
    option.rect = QRect(10, 10, 30, 20);
    item.paint(&painter, &option, nullptr);
    EXPECT_TRUE(item.GetCachedImage().isNull());
    // The interior at (25,20) stays transparent, while the left edge at x 10 is painted.
    EXPECT_EQ(0, canvas.pixelColor(25, 20).alpha());
    EXPECT_GT(canvas.pixelColor(10, 20).alpha(), 0);

    const QImage source = Gradient(100, 100);
    item.SetImage(source);
    item.paint(&painter, &option, nullptr);
    const qint64 copy = item.GetCachedImage().cacheKey();
    // A second paint with the same rectangle reuses the cached copy.
    item.paint(&painter, &option, nullptr);
    EXPECT_EQ(copy, item.GetCachedImage().cacheKey());
    painter.end();
    Keep(canvas, "selection");
    // The screenshot as captured shows inside the frame.
    EXPECT_EQ(source.pixelColor(25, 20).name(), canvas.pixelColor(25, 20).name());
    EXPECT_EQ(QSize(30, 20), item.GetCachedImage().size());

    // A new painter after the first was ended, so painting continues on the same canvas.
    QPainter again(&canvas);
    option.rect = QRect(5, 5, 40, 30);
    item.paint(&again, &option, nullptr);
    // A different rectangle replaces the copy with one of the new 40×30 size.
    EXPECT_NE(copy, item.GetCachedImage().cacheKey());
    EXPECT_EQ(QSize(40, 30), item.GetCachedImage().size());
    // A null rectangle paints the plain path and leaves the copy alone.
    const qint64 second = item.GetCachedImage().cacheKey();
    option.rect = QRect();
    item.paint(&again, &option, nullptr);
    EXPECT_EQ(second, item.GetCachedImage().cacheKey());
}

TEST_F(FigureItems, EveryKindPaintsOnACanvas) {
    // One of each kind on a grey canvas, to look at (FIGURE_RENDER_DIR) and to check each leaves a mark.
    QGraphicsScene scene;
    // The same 640×260 gradient serves as the screenshot for both the selection frame and the
    // blur.
    const QImage screen = Gradient(640, 260);
    std::vector<std::shared_ptr<FigureController>> figures;
    // Every figure gets #fc0d1b = (252,13,27), which the count below recognises as red > 200,
    // green < 60, blue < 80. The controllers are kept in `figures` so they outlive the render.
    const auto add = [&](std::shared_ptr<FigureDescription> d, const QRectF& rect, int width) {
        d->rect = rect;
        d->width = width;
        d->color = QColor("#fc0d1b");
        figures.push_back(std::make_shared<FigureController>(d, nullptr, nullptr));
        figures.back()->AddToScene(&scene);
    };
    auto selection = std::make_shared<FigureDescriptionSelRect>();
    selection->image = screen;
    add(selection, {20, 10, 600, 240}, 0);
    // Line to Arrow are 0 to 3, so type · 120 places them side by side at x 20, 140, 260 and 380.
    for (int type : {FigureType::Line, FigureType::Ellipse, FigureType::Rect, FigureType::Arrow}) {
        auto d = std::make_shared<FigureDescription>();
        d->type = type;
        add(d, {20.0 + type * 120, 20, 100, 80}, 6);
    }
    auto pencil = std::make_shared<FigureDescriptionPencil>();
    pencil->points = {{0, 0}, {10, 30}, {30, 10}, {60, 40}};
    pencil->bounds = QRectF(0, 0, 60, 40);
    add(pencil, {500, 20, 100, 80}, 4);
    auto text = std::make_shared<FigureDescriptionText>();
    text->text = "Text 123";
    // The text is given a zero-size rectangle.
    add(text, {20, 140, 0, 0}, 6);
    auto blur = std::make_shared<FigureDescriptionBlur>();
    blur->image = screen;
    add(blur, {200, 130, 120, 100}, 15);
    for (int i = 0; i < 3; ++i) {
        auto counter = std::make_shared<FigureDescriptionNumber>();
        counter->number = i == 2 ? 100 : i + 1;
        // Counters 1, 2 and 100 with widths 2, 4 and 6.
        add(counter, {360.0 + i * 80, 140, 60, 60}, 2 + i * 2);
    }
    figures[0]->SetSelected(true);  // the selection frame, with its square handles
    figures[3]->SetSelected(true);  // the rectangle, with its round ones
    figures.back()->SetSelected(true);
    const QImage image = Render(&scene, {0, 0, 640, 260});
    Keep(image, "all-kinds");
    // Index 0 is the selection frame, whose rectangle covers everything, so the count starts at 1.
    // Each other figure's rectangle, clipped to the image, must hold more than 5 red pixels.
    for (size_t i = 1; i < figures.size(); ++i) {
        const QRect where = figures[i]->GetRect().normalized().toAlignedRect().intersected(QRect(0, 0, 640, 260));
        int red = 0;
        for (int y = where.top(); y <= where.bottom(); ++y)
            for (int x = where.left(); x <= where.right(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 60 && c.blue() < 80) ++red;
            }
        // The blur shows the screenshot rather than the figure colour, so it has no red to count.
        if (figures[i]->GetDescription()->type != FigureType::Blur) {
            EXPECT_GT(red, 5) << "figure " << i;
        }
    }
    // Removes every figure while the scene still exists.
    for (auto& figure : figures) figure->RemoveFromScene(&scene);
}
