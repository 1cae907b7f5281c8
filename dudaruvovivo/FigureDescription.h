#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dudaruvovivo/FigureType.h"

class QWidget;

namespace dudaruvovivo {

class ToolControllerBase;

// A figure as plain data: what the history keeps and what a figure is rebuilt from (undo, redo).
// Kinds line, ellipse, rectangle and arrow use this class itself; the others their subclass.
class FigureDescription {
public:
    virtual ~FigureDescription();
    // Copies back what only the tool controller knows (a text's text, a pencil's points).
    virtual void UpdateFromController(ToolControllerBase* controller);
    // A new tool controller for this figure; null for a kind this class cannot make.
    virtual std::unique_ptr<ToolControllerBase> CreateToolController();

    // Scene coordinates, not normalised: w and h are negative for a figure drawn leftwards or upwards.
    QRectF rect{0, 0, 0, 0};
    QColor color;
    int width = 1;
    int type = FigureType::Line;
    // Given by the editor, unique within one editing phase; the selection is 1.
    int64_t id = 0;
};

class FigureDescriptionSelRect : public FigureDescription {
public:
    FigureDescriptionSelRect() { type = FigureType::SelRect; }
    std::unique_ptr<ToolControllerBase> CreateToolController() override;

    QImage image;  // the captured screen
};

class FigureDescriptionText : public FigureDescription {
public:
    FigureDescriptionText() { type = FigureType::Text; }
    void UpdateFromController(ToolControllerBase* controller) override;
    std::unique_ptr<ToolControllerBase> CreateToolController() override;

    QWidget* parent = nullptr;  // where the in-place editor is made: the editor view's viewport
    std::string text;           // UTF-8
};

class FigureDescriptionNumber : public FigureDescription {
public:
    FigureDescriptionNumber() { type = FigureType::Number; }
    std::unique_ptr<ToolControllerBase> CreateToolController() override;

    int number = 0;
};

class FigureDescriptionBlur : public FigureDescription {
public:
    FigureDescriptionBlur() { type = FigureType::Blur; }
    std::unique_ptr<ToolControllerBase> CreateToolController() override;

    QImage image;         // the captured screen
    QImage blurredImage;  // a ready-blurred copy, when one is at hand
};

class FigureDescriptionPencil : public FigureDescription {
public:
    FigureDescriptionPencil() { type = FigureType::Pencil; }
    void UpdateFromController(ToolControllerBase* controller) override;
    std::unique_ptr<ToolControllerBase> CreateToolController() override;

    std::vector<QPointF> points;  // the stroke, scene coordinates, in drawing order
    QRectF bounds;                // the rectangle the points were last measured in
};

}  // namespace dudaruvovivo
