/*
 * Builds the tool panel's widgets in one horizontal row and gives them fixed sizes, cursors,
 * looks, tool-tip labels and tab order. setupUi must run first: it creates every widget, stores
 * the pointers in the form's fields and calls retranslateUi for the labels, leaving each tool with
 * one plain icon file. SetButtonIcons reads those same fields to swap in icons with high-density
 * and disabled pictures, so it is only meaningful after setupUi. File-local helpers do the
 * repeated work of pinning a widget's size and loading a tool's icon.
 */
#include "dudaruvovivo/ToolsPanelForm.h"

#include "dudaruvovivo/ToolButton.h"
#include "dudaruvovivo/ToolInstrument.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QSlider>
#include <QSpacerItem>

namespace dudaruvovivo {

const char ToolsPanelForm::kFontFamily[] = "Ubuntu";

namespace {

const char kPanelStyle[] =
    "QDialog#ToolsPanel { background-color: #ffffff; }\n"
    "QToolTip { background-color: #ffffff; border: 2px solid #ffffff; border-radius: 2px; font: 13px \"Arial\"; }";

const char kSliderStyle[] =
    "QSlider::groove:horizontal { width: 120px; border: none; height: 4px; background: #f0f0f0;"
    " margin: 2px 0px; border-radius: 2px; }\n"
    "QSlider::sub-page:horizontal { background: #000000; height: 4px; margin: 2px 0px; border-radius: 2px; }\n"
    "QSlider::handle:horizontal { image: url(:/dudaruvovivo/assets/dudaruvovivo/ic_slider.png);"
    " background-repeat: no-repeat; width: 18px; height: 18px; margin: -10px 0 -12px -1; }\n"
    "QSlider::horizontal::focus { image: url(:/dudaruvovivo/assets/dudaruvovivo/ic_slider_focus.png); }";

// The two menus' looks; "%1" is the font family.
const char kShareMenuStyle[] =
    "QMenu { background-color: #ffffff; padding-top: 4px; }\n"
    "QMenu::item { padding: -8px 25px -8px 24px; font: 15px \"%1\"; border: 16px solid transparent; }\n"
    "QMenu::item:selected { color: #ffffff; background: #168de2; }";
const char kDoneMenuStyle[] =
    "QMenu { background-color: #ffffff; padding-top: 4px; }\n"
    "QMenu::item { padding: 8px 45px 8px 16px; font: 15px \"%1\"; }\n"
    "QMenu::item:selected { color: #ffffff; background: #168de2; }";

// An 8-pixel fixed-width gap between button groups; the layout's own spacing is zero, so these
// gaps are the only space between the groups.
QSpacerItem* AddGap(QHBoxLayout* layout) {
    auto* gap = new QSpacerItem(8, 20, QSizePolicy::Fixed, QSizePolicy::Minimum);
    layout->addItem(gap);
    return gap;
}

// Equal minimum and maximum sizes with a Fixed policy pin the widget to exactly the given size.
// The template returns the widget's own type, so callers keep a typed pointer without casting.
template <typename Widget>
Widget* AddFixed(QHBoxLayout* layout, Widget* widget, const char* name, QSize size) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    widget->setMinimumSize(size);
    widget->setMaximumSize(size);
    widget->setCursor(Qt::PointingHandCursor);
    layout->addWidget(widget);
    return widget;
}

// Tool buttons default to 40x40 with a 16x16 icon loaded from a single plain file.
ToolInstrument* AddTool(QHBoxLayout* layout, QWidget* panel, const char* name, const char* icon_file,
                        bool checkable, QSize size = QSize(40, 40)) {
    auto* button = AddFixed(layout, new ToolInstrument(panel), name, size);
    button->setCheckable(checkable);
    button->setIcon(QIcon(QString::fromLatin1(kPanelImageFolder) + QString::fromLatin1(icon_file)));
    button->setIconSize(QSize(16, 16));
    return button;
}

// Translations are looked up under the "ToolsPanel" context rather than under the form's class
// name.
QString Tr(const char* text) { return QCoreApplication::translate("ToolsPanel", text); }

}  // namespace

void ToolsPanelForm::setupUi(QDialog* panel) {
    EnsurePanelResources();
    panel->setObjectName(QStringLiteral("ToolsPanel"));
    // Equal minimum and maximum heights fix the panel at 48 pixels tall, while 16777215 (Qt's
    // largest widget size) leaves the width free.
    panel->resize(866, 48);
    panel->setMinimumSize(0, 48);
    panel->setMaximumSize(16777215, 48);
    panel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    panel->setStyleSheet(QString::fromLatin1(kPanelStyle));

    horizontalLayout = new QHBoxLayout(panel);
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(12, 0, 12, 0);
    // SetMinimumSize makes the panel's minimum size follow the layout's, so the panel never
    // shrinks below its row of buttons.
    horizontalLayout->setSizeConstraint(QLayout::SetMinimumSize);

    but_undo = AddTool(horizontalLayout, panel, "but_undo", "ic_tools_undo.png", false);
    but_redo = AddTool(horizontalLayout, panel, "but_redo", "ic_tools_redo.png", false);
    gap_1 = AddGap(horizontalLayout);
    sl_width = AddFixed(horizontalLayout, new QSlider(Qt::Horizontal, panel), "sl_width", QSize(132, 40));
    // Widths run from 1 to 30 and start at 15. With tracking off, QSlider emits valueChanged only
    // when a drag ends, while sliderMoved still fires at every step, which keeps drag steps and
    // finished changes apart.
    sl_width->setRange(1, 30);
    sl_width->setPageStep(1);
    sl_width->setValue(15);
    sl_width->setTracking(false);
    sl_width->setStyleSheet(QString::fromLatin1(kSliderStyle));
    but_demo_pen = AddFixed(horizontalLayout, new DemoPen(panel), "but_demo_pen", QSize(55, 40));
    // The colour button goes back to the arrow cursor that AddFixed replaced.
    but_demo_pen->setCursor(Qt::ArrowCursor);
    gap_2 = AddGap(horizontalLayout);
    but_draw_pencil = AddTool(horizontalLayout, panel, "but_draw_pencil", "ic_tools_pencil.png", true);
    but_draw_arrow = AddTool(horizontalLayout, panel, "but_draw_arrow", "ic_tools_arrow.png", true);
    but_ellipse = AddTool(horizontalLayout, panel, "but_ellipse", "ic_tools_ellipse.png", true);
    but_rect = AddTool(horizontalLayout, panel, "but_rect", "ic_tools_rectangle.png", true);
    but_line = AddTool(horizontalLayout, panel, "but_line", "ic_tools_line.png", true);
    gap_3 = AddGap(horizontalLayout);
    but_text = AddTool(horizontalLayout, panel, "but_text", "ic_tools_text.png", true);
    but_number = AddTool(horizontalLayout, panel, "but_number", "ic_tools_numbers.png", true);
    gap_4 = AddGap(horizontalLayout);
    but_hide = AddTool(horizontalLayout, panel, "but_hide", "ic_tools_blur.png", true);
    but_del = AddTool(horizontalLayout, panel, "but_del", "ic_tools_delete.png", true);
    // Delete starts disabled, since no figure is selected when the panel is built.
    but_del->setEnabled(false);
    gap_5 = AddGap(horizontalLayout);
    but_public = AddTool(horizontalLayout, panel, "but_public", "ic_tools_share.png", true, QSize(55, 40));
    but_public->setStyleSheet(QString::fromLatin1(kShareMenuStyle));
    but_ok = AddFixed(horizontalLayout, new ToolButton(panel), "but_ok", QSize(120, 40));
    but_ok->setStyleSheet(QString::fromLatin1(kDoneMenuStyle));
    QFont label_font(QString::fromLatin1(kFontFamily));
    label_font.setPixelSize(15);
    // The Done label gets its font from code, at 15 pixels, in the same family the menu style
    // sheets name.
    but_ok->MainButton()->setFont(label_font);
    but_ok->MainButton()->setCursor(Qt::PointingHandCursor);
    but_ok->DropDownButton()->setCursor(Qt::PointingHandCursor);

    // Labels are set before the tab order, so every widget has its tool tip as soon as setupUi
    // returns.
    retranslateUi(panel);

    // The chain runs from undo to share in the order the widgets sit on screen; the Done button is
    // left out of it.
    QWidget::setTabOrder(but_undo, but_redo);
    QWidget::setTabOrder(but_redo, sl_width);
    QWidget::setTabOrder(sl_width, but_demo_pen);
    QWidget::setTabOrder(but_demo_pen, but_draw_pencil);
    QWidget::setTabOrder(but_draw_pencil, but_draw_arrow);
    QWidget::setTabOrder(but_draw_arrow, but_ellipse);
    QWidget::setTabOrder(but_ellipse, but_rect);
    QWidget::setTabOrder(but_rect, but_line);
    QWidget::setTabOrder(but_line, but_text);
    QWidget::setTabOrder(but_text, but_number);
    QWidget::setTabOrder(but_number, but_hide);
    QWidget::setTabOrder(but_hide, but_del);
    QWidget::setTabOrder(but_del, but_public);
}

// The dialog argument is ignored; only the form's own widget fields are relabelled.
void ToolsPanelForm::retranslateUi(QDialog*) {
    but_undo->setToolTip(Tr("Undo"));
    but_redo->setToolTip(Tr("Redo"));
    sl_width->setToolTip(Tr("Thickness"));
    but_demo_pen->setToolTip(Tr("Color"));
    but_demo_pen->setText(QString());
    but_draw_pencil->setToolTip(Tr("Pencil"));
    but_draw_arrow->setToolTip(Tr("Arrow"));
    but_ellipse->setToolTip(Tr("Ellipse"));
    but_rect->setToolTip(Tr("Rectangle"));
    but_line->setToolTip(Tr("Line"));
    but_text->setToolTip(Tr("Text"));
    but_number->setToolTip(Tr("Counter"));
    but_hide->setToolTip(Tr("Blur"));
    but_del->setToolTip(Tr("Delete"));
    but_public->setToolTip(Tr("Copy link"));
    but_ok->setToolTip(Tr("Done"));
    but_ok->MainButton()->setText(Tr("Done"));
}

void ToolsPanelForm::SetButtonIcons() {
    const QString folder = QString::fromLatin1(kPanelImageFolder);
    const struct {
        ToolInstrument* button;
        const char* name;
        bool can_be_disabled;
    } icons[] = {
        {but_undo, "undo", true},          {but_redo, "redo", true},
        {but_draw_pencil, "pencil", false}, {but_draw_arrow, "arrow", false},
        {but_ellipse, "ellipse", false},    {but_rect, "rectangle", false},
        {but_line, "line", false},          {but_text, "text", false},
        {but_del, "delete", true},          {but_hide, "blur", false},
        {but_number, "numbers", false},     {but_public, "share", false},
    };
    for (const auto& entry : icons) {
        const QString base = folder + QStringLiteral("ic_tools_") + QString::fromLatin1(entry.name);
        QIcon icon;
        icon.addFile(base + QStringLiteral(".png"), QSize(), QIcon::Normal, QIcon::Off);
        // QIcon picks the "@2x" file when the screen's pixel ratio calls for it.
        icon.addFile(base + QStringLiteral("@2x.png"), QSize(), QIcon::Normal, QIcon::Off);
        if (entry.can_be_disabled) {
            icon.addFile(base + QStringLiteral("_disabled.png"), QSize(), QIcon::Disabled, QIcon::Off);
            icon.addFile(base + QStringLiteral("_disabled@2x.png"), QSize(), QIcon::Disabled, QIcon::Off);
        }
        entry.button->setIcon(icon);
    }
}

}  // namespace dudaruvovivo
