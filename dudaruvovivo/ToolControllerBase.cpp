#include "dudaruvovivo/ToolControllerBase.h"

namespace dudaruvovivo {

FigureCallback::~FigureCallback() = default;

ToolControllerBase::~ToolControllerBase() = default;

void ToolControllerBase::StartEditing() {}

bool ToolControllerBase::IsEmpty() { return false; }

void ToolControllerBase::FitToWidth(int, QRectF*) {}

}  // namespace dudaruvovivo
