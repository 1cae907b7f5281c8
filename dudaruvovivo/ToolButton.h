#pragma once

// The split "Done" button of the tool panel: a main part that finishes, and a drop-down part that
// opens the Done menu. Each part paints itself from pictures; the main part writes its label over
// its picture in the interface language.

#include <QImage>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>

class QMenu;

namespace dudaruvovivo {

class ToolButtonChild : public QPushButton {
    Q_OBJECT
public:
    ToolButtonChild(const QSize& size, const QImage& pressed, const QImage& hover, const QImage& normal,
                    QWidget* parent);

    void SetMenu(QMenu* menu) { menu_ = menu; }
    QMenu* Menu() const { return menu_; }
    // The room left free on each side of the label, when the part shows one.
    static constexpr int kLabelPadding = 8;

public Q_SLOTS:
    void ShowMenu();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QImage pressed_;
    QImage hover_;
    QImage normal_;
    QMenu* menu_ = nullptr;
};

class ToolButton : public QWidget {
    Q_OBJECT
public:
    explicit ToolButton(QWidget* parent);

    ToolButtonChild* MainButton() const { return main_; }
    ToolButtonChild* DropDownButton() const { return drop_down_; }
    // The menu of the drop-down part (not owned).
    void SetMenu(QMenu* menu);

Q_SIGNALS:
    void LeftClicked();
    void RightClicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The four part pictures at the screen's density when the button is made.
    QImage PartImage(const QString& look) const;

    const QString image_template_ = QStringLiteral(":/dudaruvovivo/assets/dudaruvovivo/ic_savebutton_%1.png");
    const QSize main_size_{84, 40};
    const QSize drop_down_size_{36, 40};
    ToolButtonChild* main_ = nullptr;
    ToolButtonChild* drop_down_ = nullptr;
};

}  // namespace dudaruvovivo
