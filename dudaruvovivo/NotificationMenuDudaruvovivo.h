#pragma once

#include "common/NotificationMenu.h"

// The screenshot tool's tray menu: its items in their order and the two account states.
class NotificationMenuDudaruvovivo : public NotificationMenu<DudaruvovivoMenuItems> {
    Q_OBJECT
public:
    enum State { kSignedOut = 1, kSignedIn = 2 };

    NotificationMenuDudaruvovivo();

    void SetState(int state);
    int GetState() const { return state_; }
    void Retranslate() override;

private:
    int state_ = 0;
};
