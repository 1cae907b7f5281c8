#pragma once

#include <string>

namespace dudaruvovivo {

// The kinds of figure the editor draws. The numbers double as the editor's tool ids, so the tool
// panel and the editor agree on them without a mapping.
namespace FigureType {
enum Type : int {
  Line = 0,
  Ellipse = 1,
  Rect = 2,
  Arrow = 3,
  Pencil = 4,
  SelRect = 5,  // the selection rectangle itself; no tool button selects it
  Text = 6,
  Blur = 7,
  Number = 8,
};
}  // namespace FigureType

// The printed name of a figure kind ("line", "sel_rect", ...); "unknown" for any other value.
std::string FigureTypeName(int type);

}  // namespace dudaruvovivo
