#pragma once

// The square image buttons of the editor's tool panel. They paint themselves entirely from the
// panel's pictures (background per look, the icon, an optional drop-down arrow, a focus frame)
// instead of the style's button look.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPushButton>
#include <QSize>

class QKeyEvent;
class QMenu;

namespace dudaruvovivo {

// Whether a key that clicks a focused button (Space on release, Return or Enter on press) should
// also open the button's menu, so a keyboard user reaches it as a mouse user does.
bool OpensMenuOnPress(const QKeyEvent* event);
bool OpensMenuOnRelease(const QKeyEvent* event);

// Registers the panel's pictures with the resource system (once; later calls do nothing).
void EnsurePanelResources();
// The folder of the panel's pictures in the program's resources.
extern const char kPanelImageFolder[];
// One picture of the panel by file name ("ic_button_hover.png"). With ratio > 1 the "@2x" file is
// taken when there is one, its device pixel ratio set to 2. Null when the file is missing.
QImage LoadPanelImage(const QString& file_name, qreal ratio);

class ToolInstrument : public QPushButton {
    Q_OBJECT
public:
    explicit ToolInstrument(QWidget* parent);

    // Active: drawn highlighted, as the panel's current tool. Repaints only on a change.
    void SetActive(bool active);
    bool IsActive() const { return active_; }
    // The drop-down look: an arrow beside the content, 55 x 40 instead of 40 x 40.
    void SetDropDown(bool drop_down);
    bool IsDropDown() const { return drop_down_; }
    // Turns the drop-down look on and opens the menu (not owned) when the button is released.
    void SetMenu(QMenu* menu);
    QMenu* Menu() const { return menu_; }

public Q_SLOTS:
    void ShowMenu();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

public:
    // The middle of the button's face: the icon, or the colour preview.
    virtual void DrawContent(QPainter* painter, const QPointF& centre, QIcon::Mode mode);

private:
    // "ic_button_hover.png" or "ic_dropdownbutton_hover.png" for the look "button_hover".
    QString LookFile(const QString& look) const;

    const QSize normal_size_{40, 40};
    const QSize arrow_size_{16, 16};
    const QSize drop_down_size_{55, 40};
    bool active_ = false;
    QMenu* menu_ = nullptr;
    bool drop_down_ = false;
};

// The colour button: a filled circle in the current colour whose diameter follows the width.
class DemoPen : public ToolInstrument {
    Q_OBJECT
public:
    explicit DemoPen(QWidget* parent) : ToolInstrument(parent) {}

    void SetColor(const QColor& color);
    QColor Color() const { return color_; }
    // The width that gives the largest circle (the slider's maximum).
    void SetMaxWidth(int width) { max_width_ = width; }
    void SetWidth(int width);
    double Diameter() const { return diameter_; }

    void DrawContent(QPainter* painter, const QPointF& centre, QIcon::Mode mode) override;

private:
    const double largest_diameter_ = 16.0;
    const double smallest_diameter_ = 4.0;
    QColor color_;
    double max_width_ = largest_diameter_;
    double diameter_ = smallest_diameter_;
};

}  // namespace dudaruvovivo
