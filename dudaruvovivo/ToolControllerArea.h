#pragma once

#include "dudaruvovivo/FigureItem.h"
#include "dudaruvovivo/ToolControllerBase.h"

namespace dudaruvovivo {

// The selection rectangle; its handles keep it at least 10 wide and high and never turn it over.
class ToolControllerSelRect : public ToolControllerWithItem<FigureItemSelection> {
public:
    QSizeF GetSize() override;
    QSharedPointer<MarkerCreatorBase> CreateMarkerCreator() override;
    QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) override;
    void SetStyle(const QColor& color, int width) override;
};

// A blurred area; its width sets the blur radius (half the width).
class ToolControllerBlur : public ToolControllerWithItem<FigureItemBlur> {
public:
    QSizeF GetSize() override;
    QSharedPointer<MarkerCreatorBase> CreateMarkerCreator() override;
    // The normalised rectangle from `from` to `to`.
    QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) override;
    void SetStyle(const QColor& color, int width) override;
};

// The counter: a numbered circle whose diameter is ten times its width, both ways.
class ToolControllerNumber : public ToolControllerWithItem<FigureItemNumber> {
public:
    explicit ToolControllerNumber(const QString& text);
    QSizeF GetSize() override;
    QSharedPointer<MarkerCreatorBase> CreateMarkerCreator() override;
    // The square of side 10 x width around the circle's centre.
    void FitToWidth(int width, QRectF* rect) override;
    // The circle fills r(from, to); *width becomes its width / 10.
    QRectF UpdateGeometry(const QPointF& from, const QPointF& to, bool transform, int* width) override;
    void SetStyle(const QColor& color, int width) override;

    // Half the side of the square a counter of this width occupies.
    static QSizeF GetHalfSize(int width);
};

}  // namespace dudaruvovivo
