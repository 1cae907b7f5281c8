#pragma once

#include <QPainterPath>

#include <vector>

#include "dudaruvovivo/FigureGeometry.h"
#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/ToolControllerBase.h"

namespace dudaruvovivo {

// The five kinds drawn as one path item; they differ only in how UpdateGeometry builds the path.
class ToolControllerPath : public ToolControllerWithItem<FigureItemPath> {
public:
    QSizeF GetSize() override;
    QSharedPointer<MarkerCreatorBase> CreateMarkerCreator() override;
    // Fills with the colour and edges with one cosmetic pixel of it; the width acts through the
    // next UpdateGeometry.
    void SetStyle(const QColor& color, int width) override;

protected:
    // The path's stroke outline of the width, round-capped, becomes the item's path.
    void SetStrokePath(const QPainterPath& path, int width);
};

class ToolControllerLine : public ToolControllerPath {
public:
    QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) override;
};

class ToolControllerEllipse : public ToolControllerPath {
public:
    QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) override;
};

class ToolControllerRect : public ToolControllerPath {
public:
    QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) override;
};

// One filled polygon whose proportions grow with the width; the result ends at the tip.
class ToolControllerArrow : public ToolControllerPath {
public:
    QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) override;
    const ArrowParameters& GetParameters() const { return parameters_; }

private:
    ArrowParameters parameters_;
};

// A free-hand stroke. Built with no points it records the stroke being drawn, one point per call;
// built from a stored stroke it only maps that stroke into each new rectangle.
class ToolControllerPencil : public ToolControllerPath {
public:
    ToolControllerPencil(std::vector<QPointF> points, const QRectF& bounds);
    QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) override;
    const std::vector<QPointF>& GetPoints() const { return points_; }
    QRectF GetBounds() const { return bounds_; }

private:
    bool drawing_;
    QRectF bounds_;
    std::vector<QPointF> points_;
};

}  // namespace dudaruvovivo
