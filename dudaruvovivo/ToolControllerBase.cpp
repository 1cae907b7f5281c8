/*
 * Default behaviour for figure controllers: no in-place editing, never empty, and a width change
 * leaves the rectangle as it is.
 */
#include "dudaruvovivo/ToolControllerBase.h"

namespace dudaruvovivo {

FigureCallback::~FigureCallback() = default;

ToolControllerBase::~ToolControllerBase() = default;

void ToolControllerBase::StartEditing() {}

void ToolControllerBase::FinishEditing() {}

bool ToolControllerBase::IsEmpty() { return false; }

void ToolControllerBase::FitToWidth(int, QRectF*) {}

}  // namespace dudaruvovivo
