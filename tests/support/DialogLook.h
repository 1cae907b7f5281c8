#pragma once

// Checks of how a dialog reads, for the look tests: every text whole in its widget, and the
// control with the keyboard focus plainly drawn apart from the same control without it.

#include <QImage>
#include <QString>

#include <string>

class QLabel;
class QWidget;

namespace testsupport {

// The width a label needs for its text on one line, rich text measured as the label lays it out.
int NeededWidth(const QLabel* label);

// Every visible text of the window (labels, buttons with the style's margins, check boxes and
// radio buttons, tab titles, combo boxes) fits the room its widget has.
void ExpectEveryTextFits(QWidget* window, const std::string& state);

// Grabs the window after letting it paint; with TALVEX_SHOTS_DIR set the picture is also kept
// there under `name`.
QImage Shot(QWidget* window, const std::string& name = std::string());

// How many pixels differ between the two pictures inside `area`.
int DifferingPixels(const QImage& a, const QImage& b, const QRect& area);

// Gives each focusable control of the window's visible page the focus in turn and checks that
// the control and its surroundings look different with the focus than without it.
void ExpectFocusIsSeenOnEveryControl(QWidget* window, const std::string& state);

}  // namespace testsupport
