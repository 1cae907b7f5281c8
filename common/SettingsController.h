#pragma once

// The one object through which the settings dialog reads the program's settings and changes them.
// Every setter stores the value (and syncs the store) and applies it to the running program at
// once; the two checks tell the calling page why a value is refused through a reporter.

#include "common/Application.h"
#include "common/Hotkeys.h"
#include "common/NetworkSettings.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <string>

class DispatcherClient;
class ImageLoader;
class NotificationMenuInterface;
class NotifyQueueManager;
class URLProcessorFactory;
namespace dudaruvovivo {
class Dudaruvovivo;
}
namespace utils {
class Settings;
}

// One folder name of the screenshots folder: not "." or "..", only printable 7-bit ASCII, none of
// * ? " / : > < \ |.
bool IsValidFolderName(const std::string& name);
// 0 acceptable, 1 the name is 255 bytes or longer, 2 the path with the "folder" text would pass
// 1024 characters.
int CheckFolderNameLength(const char* name, size_t name_bytes, int total);

class SettingsController {
public:
    struct AppComponents {
        std::shared_ptr<Hotkeys> hotkeys;
        std::shared_ptr<ImageLoader> image_loader;
        std::shared_ptr<NotificationMenuInterface> notification_menu;
        std::shared_ptr<NotifyQueueManager> notify_queue_manager;
        std::shared_ptr<dudaruvovivo::Dudaruvovivo> dudaruvovivo;
    };
    struct NetworkServices {
        std::shared_ptr<DispatcherClient> dispatcher_client;
        std::shared_ptr<URLProcessorFactory> url_processor_factory;
    };

    class ApplyReporter {
    public:
        virtual void ReportApplyFailed() = 0;

    protected:
        ~ApplyReporter() = default;
    };
    class CheckNetworkSettingsReporter {
    public:
        virtual void InvalidNetworkSettings(int code) = 0;

    protected:
        ~CheckNetworkSettingsReporter() = default;
    };
    class CheckScreenshotsFolderReporter {
    public:
        // 0: a bad name; 1: an absolute path.
        virtual void InvalidFolderName(int kind) = 0;
        // 1: a name too long; 2: the whole path too long.
        virtual void FolderPathTooLong(int code) = 0;

    protected:
        ~CheckScreenshotsFolderReporter() = default;
    };

    SettingsController(std::shared_ptr<utils::Settings> settings, const AccountInfo& account,
                       const NetworkServices& network, const AppComponents& components);

    utils::Settings* GetSettings() const { return settings_.get(); }
    const AccountInfo& GetAccountInfo() const { return account_; }
    // The account changed while the dialog is open.
    void SetAccountInfo(const AccountInfo& account) { account_ = account; }
    const NetworkServices& GetNetworkServices() const { return network_; }
    int GetLanguage() const;
    std::string GetScreenshotsFolder() const;
    HotkeyInfo GetHotkey(dudaruvovivo::ScreenType type) const;
    NetworkSettings GetNetworkSettings() const;

    bool SetAutostart(bool enabled);
    // Why the last setter that failed did, in the user's language, once; empty when it gave no reason.
    QString TakeApplyFailure();
    bool SetLanguage(int language);
    bool SetNotificationsEnabled(bool enabled);
    bool SetNetworkSettings(const NetworkSettings& settings);
    bool SetScreenshotsFolder(const std::string& folder);
    bool SetHotkey(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey);
    bool SetHotkeysEnabled(bool enabled);

    bool CheckNetworkSettings(const NetworkSettings& settings, CheckNetworkSettingsReporter* reporter) const;
    bool CheckScreenshotsFolder(const std::string& folder, CheckScreenshotsFolderReporter* reporter) const;

private:
    void RetakeHotkey(dudaruvovivo::ScreenType type, const HotkeyInfo& hotkey);

    QString apply_failure_;
    AccountInfo account_;
    AppComponents components_;
    std::shared_ptr<utils::Settings> settings_;
    NetworkServices network_;
};
