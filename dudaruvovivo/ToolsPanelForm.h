#pragma once

// The widgets of the tool panel in one row: undo/redo, the thickness slider, the colour button,
// the eight tools, delete, share and the split Done button, with their sizes, cursors, tool-tip
// labels, tab order and looks. Behaviour belongs to ToolsPanel.

#include <QString>

class QDialog;
class QHBoxLayout;
class QSlider;
class QSpacerItem;

namespace dudaruvovivo {

class DemoPen;
class ToolButton;
class ToolInstrument;

class ToolsPanelForm {
public:
    // Builds the widgets on the panel and sets its name, size and style sheet.
    void setupUi(QDialog* panel);
    // The tool-tip labels and the Done label in the interface language.
    void retranslateUi(QDialog* panel);
    // The icons with their "@2x" and disabled pictures, which replace the form's plain ones.
    void SetButtonIcons();

    // The font family the menus and the Done label ask for; fontconfig picks a stand-in where it
    // is not installed, so every label is sized from its text.
    static const char kFontFamily[];

    QHBoxLayout* horizontalLayout = nullptr;
    ToolInstrument* but_undo = nullptr;
    ToolInstrument* but_redo = nullptr;
    QSpacerItem* gap_1 = nullptr;
    QSlider* sl_width = nullptr;
    DemoPen* but_demo_pen = nullptr;
    QSpacerItem* gap_2 = nullptr;
    ToolInstrument* but_draw_pencil = nullptr;
    ToolInstrument* but_draw_arrow = nullptr;
    ToolInstrument* but_ellipse = nullptr;
    ToolInstrument* but_rect = nullptr;
    ToolInstrument* but_line = nullptr;
    QSpacerItem* gap_3 = nullptr;
    ToolInstrument* but_text = nullptr;
    ToolInstrument* but_number = nullptr;
    QSpacerItem* gap_4 = nullptr;
    ToolInstrument* but_hide = nullptr;
    ToolInstrument* but_del = nullptr;
    QSpacerItem* gap_5 = nullptr;
    ToolInstrument* but_public = nullptr;
    ToolButton* but_ok = nullptr;
};

}  // namespace dudaruvovivo
