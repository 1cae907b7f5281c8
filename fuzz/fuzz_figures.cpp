// Annotation figures of every kind built from the bytes and then dragged, resized, re-styled,
// rebuilt from their descriptions (undo, redo) and painted: nothing may crash, hang, or leave a
// coordinate that is not finite in a figure, its shape or its handles.
#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/MoveMarkerBase.h"
#include "dudaruvovivo/ToolControllerPath.h"
#include "tests/support/FigureChecks.h"

#include <QApplication>
#include <QGraphicsScene>
#include <QPainter>

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace dudaruvovivo;
using figurechecks::Finite;

namespace {

// Traps instead of using assert, so a broken check still stops the run in builds that define
// NDEBUG.
void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// Coordinates come from three ranges: small integers near zero give degenerate and zero-sized
// shapes, values up to ±1e9 stress the geometry arithmetic, and the usual case (two of the four
// choices) covers ordinary screen positions. Once the input is used up, FuzzedDataProvider returns
// each range's minimum, so choice 0 then yields -4.
double Coordinate(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return in.ConsumeIntegralInRange(-4, 4);
        case 1: return in.ConsumeFloatingPointInRange(-1e9, 1e9);
        default: return in.ConsumeFloatingPointInRange(-500.0, 1500.0);
    }
}

QPointF Point(FuzzedDataProvider& in) { return QPointF(Coordinate(in), Coordinate(in)); }

// A fixed 80x60 gradient built once and shared by every run, so that selection and blur figures
// have real pixels to work on. For example, pixel (10, 5) is rgb(30, 20, 50).
const QImage& Screen() {
    static const QImage screen = [] {
        QImage image(80, 60, QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 3, y * 4, (x * y) % 256));
        return image;
    }();
    return screen;
}

// The type draws from 0 to 8. The kinds with their own description class get their extra data
// first, and the remaining kinds use the plain base. The shared fields follow for every kind, with
// zero and negative widths included.
std::shared_ptr<FigureDescription> Describe(FuzzedDataProvider& in) {
    const int type = in.ConsumeIntegralInRange(0, 8);
    std::shared_ptr<FigureDescription> d;
    if (type == FigureType::Pencil) {
        auto pencil = std::make_shared<FigureDescriptionPencil>();
        for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) pencil->points.push_back(Point(in));
        pencil->bounds = QRectF(Point(in), Point(in));
        d = pencil;
    } else if (type == FigureType::SelRect) {
        auto selection = std::make_shared<FigureDescriptionSelRect>();
        selection->image = Screen();
        d = selection;
    } else if (type == FigureType::Text) {
        auto text = std::make_shared<FigureDescriptionText>();
        text->text = in.ConsumeRandomLengthString(24);
        d = text;
    } else if (type == FigureType::Blur) {
        auto blur = std::make_shared<FigureDescriptionBlur>();
        blur->image = Screen();
        d = blur;
    } else if (type == FigureType::Number) {
        auto number = std::make_shared<FigureDescriptionNumber>();
        number->number = in.ConsumeIntegral<int>();
        d = number;
    } else {
        d = std::make_shared<FigureDescription>();
    }
    d->type = type;
    d->rect = QRectF(Point(in), Point(in));
    d->width = in.ConsumeIntegralInRange(-40, 40);
    d->color = QColor::fromRgb(in.ConsumeIntegral<uint32_t>());
    return d;
}

}  // namespace

// Painting text reaches the font libraries, whose own allocations outlive every input; leaks in
// the figures' code are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libfreetype.so\n"; }

// The offscreen platform must be chosen before QApplication exists, so no display is needed.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Kept for the whole process and never torn down: the offscreen platform leaves its screen
    // behind when the application goes.
    static QApplication* app = new QApplication(*argc, *argv);
    (void)app;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    QGraphicsScene scene;
    auto figure = std::make_shared<FigureController>(Describe(in), nullptr, nullptr);
    figure->AddToScene(&scene);
    Check(figurechecks::FigureFault(*figure).empty());
    // At most 48 steps per input keep each run short. Every step also ends early once the bytes
    // run out.
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 6)) {
            case 0: figure->SetSelected(in.ConsumeBool()); break;
            case 1: figure->SetWidth(in.ConsumeIntegralInRange(-40, 40)); break;
            case 2: {
                const QPointF from = Point(in);
                figure->SetBounds(from, Point(in), in.ConsumeBool());
                break;
            }
            case 3: {
                // Rebuilds the figure from a copy of its updated description, as undo and redo do.
                // The old figure leaves the scene first, so only one figure is in it at a time.
                auto copy = figurechecks::CopyDescription(figure->GetUpdatedDescription());
                figure->RemoveFromScene(&scene);
                figure = std::make_shared<FigureController>(copy, nullptr, nullptr);
                figure->AddToScene(&scene);
                break;
            }
            case 4: {
                QImage canvas(48, 48, QImage::Format_ARGB32_Premultiplied);
                canvas.fill(Qt::transparent);
                QPainter painter(&canvas);
                // Renders a 48x48 window that starts 6 pixels above and left of the figure's
                // corner. For a rect at (100, 50), the source is (94, 44, 48, 48).
                const QRectF r = figure->GetRect().normalized();
                scene.render(&painter, QRectF(0, 0, 48, 48), QRectF(r.topLeft() - QPointF(6, 6), QSizeF(48, 48)));
                break;
            }
            default: {
                // The figure is selected first so that its handles exist. One handle is moved by a
                // random offset; if FilterPosition accepts the move, the result must be finite
                // before it is applied and reported so the figure reshapes.
                figure->SetSelected(true);
                const auto markers = figure->GetMarkers();
                Check(markers.size() == kMarkerCount);
                MoveMarkerBase* marker = markers[in.ConsumeIntegralInRange(0, kMarkerCount - 1)].data();
                QPointF pos = marker->GetGraphicsItem()->pos() + Point(in);
                if (marker->FilterPosition(&pos)) {
                    Check(Finite(pos));
                    marker->GetGraphicsItem()->setPos(pos);
                    marker->NotifyMoved(pos);
                }
            }
        }
        // The figure is checked after every step, so a fault is caught at the step that made it.
        Check(figurechecks::FigureFault(*figure).empty());
    }
    figure->RemoveFromScene(&scene);
    return 0;
}
