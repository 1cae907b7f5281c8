#pragma once

// Shared by the randomized figure test and the figure fuzz target: the copy of a description that
// the history would rebuild a figure from, and what must hold of a figure after any operation.

#include "dudaruvovivo/FigureController.h"
#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/MoveMarkerBase.h"
#include "dudaruvovivo/ToolControllerPath.h"

#include <QGraphicsPathItem>

#include <cmath>
#include <memory>
#include <string>

namespace figurechecks {

using namespace dudaruvovivo;

inline std::shared_ptr<FigureDescription> CopyDescription(const std::shared_ptr<FigureDescription>& d) {
    if (auto p = std::dynamic_pointer_cast<FigureDescriptionPencil>(d)) return std::make_shared<FigureDescriptionPencil>(*p);
    if (auto s = std::dynamic_pointer_cast<FigureDescriptionSelRect>(d)) return std::make_shared<FigureDescriptionSelRect>(*s);
    if (auto t = std::dynamic_pointer_cast<FigureDescriptionText>(d)) return std::make_shared<FigureDescriptionText>(*t);
    if (auto b = std::dynamic_pointer_cast<FigureDescriptionBlur>(d)) return std::make_shared<FigureDescriptionBlur>(*b);
    if (auto n = std::dynamic_pointer_cast<FigureDescriptionNumber>(d)) return std::make_shared<FigureDescriptionNumber>(*n);
    return std::make_shared<FigureDescription>(*d);
}

inline bool Finite(const QPointF& p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }
inline bool Finite(const QRectF& r) {
    return Finite(r.topLeft()) && std::isfinite(r.width()) && std::isfinite(r.height());
}

// Empty when the figure is sound; otherwise what is wrong with it.
inline std::string FigureFault(const FigureController& figure) {
    const auto description = figure.GetDescription();
    if (!Finite(description->rect)) return "rectangle not finite";
    if (description->width < 1) return "width below 1";
    const auto controller = figure.GetToolController();
    if (!controller) return "no tool controller";
    if (!Finite(controller->GetGraphicsItem()->boundingRect())) return "item bounds not finite";
    if (!Finite(controller->GetFigureItem()->GetRect())) return "item rectangle not finite";
    if (auto* item = dynamic_cast<QGraphicsPathItem*>(controller->GetGraphicsItem())) {
        const QPainterPath& path = item->path();
        for (int i = 0; i < path.elementCount(); ++i)
            if (!std::isfinite(path.elementAt(i).x) || !std::isfinite(path.elementAt(i).y)) return "path not finite";
    }
    if (auto pencil = std::dynamic_pointer_cast<ToolControllerPencil>(controller)) {
        // What the stroke hands its path on the next move or resize: Qt drops a point that is not
        // finite without a word, so the points are checked before they get there.
        const QRectF& r = description->rect;
        QRectF mapped;
        const QPolygonF points = TransformPencilStroke(pencil->GetPoints(), pencil->GetBounds(), r.topLeft(),
                                                       r.topLeft() + QPointF(r.width(), r.height()), &mapped);
        for (const QPointF& point : points)
            if (!Finite(point)) return "pencil point not finite";
        if (!Finite(mapped)) return "pencil rectangle not finite";
    }
    for (const auto& marker : figure.GetMarkers())
        if (!Finite(marker->GetGraphicsItem()->pos())) return "handle not finite";
    return std::string();
}

}  // namespace figurechecks
