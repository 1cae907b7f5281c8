#pragma once

#include "common/Application.h"

#include <memory>

class NotificationMenuDudaruvovivo;
namespace dudaruvovivo {
class OverlayWindows;
}

// The screenshot tool's application: its tray menu, the run loop and its own parts of start-up.
class ApplicationDudaruvovivo : public Application {
    Q_OBJECT
public:
    ApplicationDudaruvovivo(int& argc, char** argv);
    ~ApplicationDudaruvovivo() override;

    int Run() override;
    AccountInfo GetAccountInfo() override;

public Q_SLOTS:
    void OnMenuSettings() override;
    void OnBalloonClicked() override;
    void OnConfigInitialized() override;
    void OnNotificationIconLeftClicked() override;
    void StopAndQuit() override;
    void OnTokensReceived(std::string email, std::string refresh_token, std::string access_token) override;
    void OnLogout() override;

protected:
    void RegisterMetaTypes() override;
    void SetEmail(const std::string& email) override;

    std::shared_ptr<NotificationMenuDudaruvovivo> dudaruvovivo_menu_;
    // The area captures' full-screen windows, kept between the captures of a series.
    std::unique_ptr<dudaruvovivo::OverlayWindows> overlay_windows_;
};
