/*
 * Maps each figure kind to its printed name with a switch; any integer that is not a listed kind
 * falls through to "unknown".
 */
#include "dudaruvovivo/FigureType.h"

namespace dudaruvovivo {

std::string FigureTypeName(int type) {
  switch (type) {
    case FigureType::Line: return "line";
    case FigureType::Ellipse: return "ellipse";
    case FigureType::Rect: return "rect";
    case FigureType::Arrow: return "arrow";
    case FigureType::Pencil: return "pencil";
    case FigureType::SelRect: return "sel_rect";
    case FigureType::Text: return "text";
    case FigureType::Blur: return "blur";
    case FigureType::Number: return "number";
    // Out-of-range ids land here instead of failing.
    default: return "unknown";
  }
}

}  // namespace dudaruvovivo
