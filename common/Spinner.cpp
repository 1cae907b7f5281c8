#include "common/Spinner.h"

#include <QAbstractButton>
#include <QPixmap>
#include <QTimer>

// The sign-in pictures live in a static library, whose resource registration the linker would drop
// unless something refers to it.
void InitLoginResources() { Q_INIT_RESOURCE(login); }

namespace {
const char kFramePattern[] = ":/assets/spinner_%1.png";
}  // namespace

void ButtonTextKeeper::Keep(QAbstractButton* b) {
    button = b;
    saved_text = b->text();
    b->setText(QString());
}

void ButtonTextKeeper::Restore() {
    if (!button) return;
    button->setIcon(QIcon());
    button->setText(saved_text);
    button->repaint();
}

Spinner::Spinner() : QObject(nullptr) {}

Spinner::~Spinner() = default;

void Spinner::Init(QAbstractButton* button) {
    InitLoginResources();
    button_ = button;
    for (int n = 1; n <= kFrameCount; ++n)
        frames_.push_back(QIcon(QPixmap(QString::fromLatin1(kFramePattern).arg(n))));
    timer_ = new QTimer(button->parent());
    connect(timer_, &QTimer::timeout, this, &Spinner::NextFrame);
}

void Spinner::Start() {
    // A second start would keep the blanked text as the one to restore, and the button would stay
    // without its label for good.
    if (running_) return;
    // Updates stay off until the first frame, so the button is never seen blank.
    button_->setUpdatesEnabled(false);
    text_keeper_.Keep(button_);
    timer_->start(kFrameIntervalMs);
    running_ = true;
}

void Spinner::NextFrame() {
    button_->setUpdatesEnabled(true);
    button_->setIcon(frames_[frame_counter_ % kFrameCount]);
    button_->repaint();
    ++frame_counter_;
}

void Spinner::Stop() {
    if (!running_) return;
    timer_->stop();
    frame_counter_ = 0;
    running_ = false;
    text_keeper_.Restore();
    button_->setUpdatesEnabled(true);
}
