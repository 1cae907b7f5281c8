/*
 * Stress-tests figure controllers with random input. A seeded Driver supplies coordinates, steps
 * and choices, and NewDescription builds a description of a random kind. Each test then applies a
 * sequence of operations: selections; width, bounds and colour changes; rebuilds from a copy of
 * the description; renders; and handle drags. After every step FigureFault must report nothing, or
 * the handle limits must hold. Failure messages name the seed and the step.
 */
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/MoveMarkerBase.h"
#include "dudaruvovivo/ToolControllerPath.h"
#include "tests/support/FigureChecks.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QGraphicsScene>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace dudaruvovivo;
using figurechecks::CopyDescription;
using figurechecks::Finite;
using figurechecks::FigureFault;

// Figures of every kind driven the way a user and the history drive them, with random rectangles,
// widths and handle drags (the same seeds every run): nothing may crash, hang or leave a coordinate
// that is not finite.
namespace {

class RandomFigures : public ::testing::Test {
protected:
    // Calls EnsureQtApp before each test, since the tests create and paint Qt items.
    void SetUp() override { testsupport::EnsureQtApp(); }
};

// Wraps one seeded mt19937. Every draw advances it, so the order of calls fixes every later value.
class Driver {
public:
    explicit Driver(unsigned seed) : random_(seed) {}

    // Both ends are inclusive.
    int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // Mostly ordinary scene coordinates, sometimes zero, negative or very large ones.
    double Coordinate() {
        // Draws 0, a value up to ±1e9, or a small integer from −3 to 3, each one time in ten;
        // otherwise a value in [−400, 800).
        switch (Int(0, 9)) {
            case 0: return 0;
            case 1: return std::uniform_real_distribution<double>(-1e9, 1e9)(random_);
            case 2: return Int(-3, 3);
            default: return std::uniform_real_distribution<double>(-400, 800)(random_);
        }
    }
    QPointF Point() { return QPointF(Coordinate(), Coordinate()); }
    QPointF Step() {
        // One draw in six reaches up to ±1e6 per axis; the rest stay within ±150.
        const double reach = Int(0, 5) == 0 ? 1e6 : 150;
        std::uniform_real_distribution<double> d(-reach, reach);
        return QPointF(d(random_), d(random_));
    }

private:
    std::mt19937 random_;
};

const QImage& Screen() {
    // Built once on first use and shared; at 96×64 the channels stay within 255 (x · 2 ≤ 190, y ·
    // 3 ≤ 189).
    static const QImage screen = [] {
        QImage image(96, 64, QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 2, y * 3, (x + y) % 256));
        return image;
    }();
    return screen;
}

std::shared_ptr<FigureDescription> NewDescription(Driver& driver) {
    std::shared_ptr<FigureDescription> description;
    // Types 0 to 8 cover every named kind; line, ellipse, rect and arrow use the base description.
    const int type = driver.Int(0, 8);
    switch (type) {
        case FigureType::Pencil: {
            auto pencil = std::make_shared<FigureDescriptionPencil>();
            // Zero to six points. Bounds are set only when there are points and come from two
            // independent random points, so they need not enclose the stroke.
            const int points = driver.Int(0, 6);
            for (int i = 0; i < points; ++i) pencil->points.push_back(driver.Point());
            if (points > 0) pencil->bounds = QRectF(driver.Point(), driver.Point());
            description = pencil;
            break;
        }
        case FigureType::SelRect: {
            auto selection = std::make_shared<FigureDescriptionSelRect>();
            selection->image = Screen();
            description = selection;
            break;
        }
        case FigureType::Text: {
            auto text = std::make_shared<FigureDescriptionText>();
            // One text in four is empty.
            text->text = driver.Int(0, 3) == 0 ? "" : "note " + std::to_string(driver.Int(0, 999));
            description = text;
            break;
        }
        case FigureType::Blur: {
            auto blur = std::make_shared<FigureDescriptionBlur>();
            blur->image = Screen();
            description = blur;
            break;
        }
        case FigureType::Number: {
            auto number = std::make_shared<FigureDescriptionNumber>();
            number->number = driver.Int(0, 1000);
            description = number;
            break;
        }
        default: description = std::make_shared<FigureDescription>();
    }
    description->type = type;
    description->rect = QRectF(driver.Point(), driver.Point());
    // Clicks and straight strokes: rectangles without extent on one axis or on both.
    switch (driver.Int(0, 5)) {
        case 0: description->rect.setWidth(0); break;
        case 1: description->rect.setHeight(0); break;
        case 2: description->rect.setSize(QSizeF(0, 0)); break;
        default: break;
    }
    // The width range −5 to 35 includes zero and negative widths.
    description->width = driver.Int(-5, 35);
    // A random 24-bit RGB colour.
    description->color = QColor::fromRgb(driver.Int(0, 0xffffff));
    return description;
}

}  // namespace

TEST_F(RandomFigures, DragsWidthsAndRebuildsKeepEveryFigureSound) {
    // 400 seeds, each driving one figure for 40 steps; the 64×64 canvas is reused by every render.
    QImage canvas(64, 64, QImage::Format_ARGB32_Premultiplied);
    for (unsigned seed = 1; seed <= 400; ++seed) {
        Driver driver(seed);
        QGraphicsScene scene;
        auto figure = std::make_shared<FigureController>(NewDescription(driver), nullptr, nullptr);
        figure->AddToScene(&scene);
        for (int step = 0; step < 40; ++step) {
            const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            // Choices 0 to 5 are single operations; 6 to 9 (four in ten) drag a handle.
            switch (driver.Int(0, 9)) {
                case 0: figure->SetSelected(driver.Int(0, 1) == 1); break;
                case 1: figure->SetWidth(driver.Int(-5, 35)); break;
                case 2: figure->SetBounds(driver.Point(), driver.Point(), driver.Int(0, 1) == 1); break;
                case 3: figure->SetColor(QColor::fromRgb(driver.Int(0, 0xffffff))); break;
                case 4: {
                    // Undo or redo: the figure leaves and comes back from a copy of its description.
                    auto copy = CopyDescription(figure->GetUpdatedDescription());
                    figure->RemoveFromScene(&scene);
                    // The old controller leaves the scene, and the new one starts from the copied
                    // description, as undo or redo would.
                    figure = std::make_shared<FigureController>(copy, nullptr, nullptr);
                    figure->AddToScene(&scene);
                    break;
                }
                case 5: {
                    canvas.fill(Qt::transparent);
                    QPainter painter(&canvas);
                    const QRectF rect = figure->GetRect().normalized();
                    // Around the figure's corner, so its edges and text are what gets painted.
                    scene.render(&painter, QRectF(0, 0, 64, 64), QRectF(rect.topLeft() - QPointF(8, 8), QSizeF(64, 64)));
                    break;
                }
                default: {
                    figure->SetSelected(true);
                    const auto markers = figure->GetMarkers();
                    // Selection must give exactly eight markers for every kind.
                    ASSERT_EQ(8, markers.size()) << where;
                    MoveMarkerBase* marker = markers[driver.Int(0, 7)].data();
                    // Several moves in a row, as one drag of the mouse.
                    for (int move = driver.Int(1, 4); move > 0; --move) {
                        QPointF pos = marker->GetGraphicsItem()->pos() + driver.Step();
                        // FilterPosition may adjust pos or refuse it. A refused move is skipped;
                        // an accepted one is set on the item before NotifyMoved reports it.
                        if (!marker->FilterPosition(&pos)) continue;
                        ASSERT_TRUE(Finite(pos)) << where;
                        marker->GetGraphicsItem()->setPos(pos);
                        marker->NotifyMoved(pos);
                    }
                }
            }
            // FigureFault returns an empty string for a sound figure and a description of the
            // fault otherwise.
            ASSERT_EQ("", FigureFault(*figure)) << where;
            if (HasFatalFailure()) return;
        }
        // Removed before the scene goes out of scope.
        figure->RemoveFromScene(&scene);
    }
}

TEST_F(RandomFigures, LinkedHandlesNeverLetACounterOrTheSelectionPassTheirLimits) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
        Driver driver(seed);
        // Even seeds use a counter of width 2 to 30 with a side of 10 · width; odd seeds use a
        // selection with sides 11 to 500. The figure is never added to a scene; selecting it is
        // enough to create its markers.
        const bool counter = seed % 2 == 0;
        std::shared_ptr<FigureDescription> description;
        if (counter) {
            description = std::make_shared<FigureDescriptionNumber>();
            description->width = driver.Int(2, 30);
            description->rect = QRectF(driver.Int(0, 300), driver.Int(0, 300), 10 * description->width,
                                       10 * description->width);
        } else {
            description = std::make_shared<FigureDescriptionSelRect>();
            description->rect = QRectF(driver.Int(0, 300), driver.Int(0, 300), driver.Int(11, 500), driver.Int(11, 500));
        }
        FigureController figure(description, nullptr, nullptr);
        figure.SetSelected(true);
        for (int step = 0; step < 60; ++step) {
            MoveMarkerBase* marker = figure.GetMarkers()[driver.Int(0, 7)].data();
            // Steps are scaled by 0.2, so most stay within ±30 and some reach ±2e5.
            QPointF pos = marker->GetGraphicsItem()->pos() + driver.Step() * 0.2;
            if (marker->FilterPosition(&pos)) {
                marker->GetGraphicsItem()->setPos(pos);
                marker->NotifyMoved(pos);
            }
            const QRectF rect = figure.GetRect();
            const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            // Never turned over, never 10 or narrower once wider; a counter stays square and at most 300.
            ASSERT_GT(rect.width(), 10) << where;
            ASSERT_GT(rect.height(), 10) << where;
            if (counter) {
                ASSERT_NEAR(rect.width(), rect.height(), 1e-9) << where;
                ASSERT_LE(rect.width(), 300) << where;
                // The description's width must stay the side divided by 10 and truncated: a side
                // of 57.3 means width 5.
                ASSERT_EQ(static_cast<int>(rect.width() / 10), figure.GetDescription()->width) << where;
            }
        }
    }
}
