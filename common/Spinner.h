#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

class QAbstractButton;
class QTimer;

// Registers the pictures of the sign-in dialogs (logo, warning marks, spinner frames); repeatable.
void InitLoginResources();

// Keeps a button's text while the button is used for something else.
struct ButtonTextKeeper {
    QAbstractButton* button = nullptr;
    QString saved_text;

    // Remembers the button and its text, then blanks the text.
    void Keep(QAbstractButton* b);
    // Takes the icon off the kept button, puts its text back and repaints it at once.
    void Restore();
};

// Turns a push button into a busy indicator while a request runs: the text goes, a ring of frames
// turns on the button (one frame every 70 ms), and the text comes back at Stop. GUI thread only.
class Spinner : public QObject {
    Q_OBJECT
public:
    static constexpr int kFrameCount = 11;
    static constexpr int kFrameIntervalMs = 70;

    Spinner();
    ~Spinner() override;

    // Attaches the spinner to its button and loads the frames; once, before the first Start. The
    // frame timer becomes a child of the button's parent, which thereby owns it.
    void Init(QAbstractButton* button);
    // Ignored while running.
    void Start();
    // Ignored while not running.
    void Stop();

    bool IsRunning() const { return running_; }
    uint32_t FrameCounter() const { return frame_counter_; }
    // The frame every 70 ms tick shows next (tests compare the button's icon with it).
    const std::vector<QIcon>& Frames() const { return frames_; }
    QTimer* Timer() const { return timer_; }

private:
    void NextFrame();

    QAbstractButton* button_ = nullptr;
    uint32_t frame_counter_ = 0;
    QTimer* timer_ = nullptr;
    std::vector<QIcon> frames_;
    bool running_ = false;
    ButtonTextKeeper text_keeper_;
};
