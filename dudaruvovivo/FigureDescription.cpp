/*
 * Each description kind builds its own tool controller and feeds it the data the description
 * holds. Kinds whose controllers hold state that the description lacks copy it back in
 * UpdateFromController. The base class covers line, ellipse, rectangle and arrow through its type
 * field; for any other type it logs an error and returns null.
 */
#include "dudaruvovivo/FigureDescription.h"

#include "common/Logger.h"
#include "dudaruvovivo/ToolControllerArea.h"
#include "dudaruvovivo/ToolControllerPath.h"
#include "dudaruvovivo/ToolControllerText.h"

namespace dudaruvovivo {

FigureDescription::~FigureDescription() = default;

// The base kinds keep nothing that only the controller knows, so there is nothing to copy.
void FigureDescription::UpdateFromController(ToolControllerBase*) {}

// The one place that turns a figure kind into its controller; the other kinds are made by their own
// description class.
std::unique_ptr<ToolControllerBase> FigureDescription::CreateToolController() {
    switch (type) {
        case FigureType::Line: return std::make_unique<ToolControllerLine>();
        case FigureType::Ellipse: return std::make_unique<ToolControllerEllipse>();
        case FigureType::Rect: return std::make_unique<ToolControllerRect>();
        case FigureType::Arrow: return std::make_unique<ToolControllerArrow>();
        // A type not matched here yields a null controller, which FigureController treats as an
        // inert figure.
        default: LOG_ERROR << "Can't create tool controller of this type."; return nullptr;
    }
}

std::unique_ptr<ToolControllerBase> FigureDescriptionSelRect::CreateToolController() {
    auto controller = std::make_unique<ToolControllerSelRect>();
    // The captured image goes to the new item before the controller is returned.
    controller->GetGraphicsItem()->SetImage(image);
    return controller;
}

void FigureDescriptionText::UpdateFromController(ToolControllerBase* controller) {
    // A controller of another kind leaves the text unchanged.
    if (auto* text_controller = dynamic_cast<ToolControllerText*>(controller)) text = text_controller->GetText();
}

std::unique_ptr<ToolControllerBase> FigureDescriptionText::CreateToolController() {
    auto controller = std::make_unique<ToolControllerText>(parent);
    controller->SetText(text);
    return controller;
}

std::unique_ptr<ToolControllerBase> FigureDescriptionNumber::CreateToolController() {
    // The counter is shown as its decimal text, so 7 becomes "7".
    return std::make_unique<ToolControllerNumber>(QString::number(number));
}

std::unique_ptr<ToolControllerBase> FigureDescriptionBlur::CreateToolController() {
    auto controller = std::make_unique<ToolControllerBlur>();
    // The blurred copy is passed even when empty, alongside the captured image.
    controller->GetGraphicsItem()->SetImages(image, blurredImage);
    return controller;
}

void FigureDescriptionPencil::UpdateFromController(ToolControllerBase* controller) {
    if (auto* pencil = dynamic_cast<ToolControllerPencil*>(controller)) {
        points = pencil->GetPoints();
        // Points and bounds are copied together, so a later rebuild scales the points against the
        // rect they were measured in.
        bounds = pencil->GetBounds();
    }
}

std::unique_ptr<ToolControllerBase> FigureDescriptionPencil::CreateToolController() {
    return std::make_unique<ToolControllerPencil>(points, bounds);
}

}  // namespace dudaruvovivo
