#pragma once

#include "common/dudaruvovivo/DudaruvovivoTypes.h"
#include "common/dudaruvovivo/UploadResult.h"
#include "common/WebContent.h"

#include <QApplication>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QStringList>

#include <boost/optional.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class AuthorizationController;
class CaptureResults;
class CloudUrlOpener;
class Hotkeys;
class ImageLoader;
class LoginDialog;
class Logpost;
class QDialog;
class SecondLoginDialog;
class NotificationIconInterface;
class NotificationMenuInterface;
class NotifyQueueManager;
class QTimer;
class QTranslator;
class SingleInstanceChecker;
class AuthorizationController;
class DispatcherClient;
class RefreshTokenThread;
class Token;
namespace dudaruvovivo {
class Dudaruvovivo;
}
class URLProcessorFactory;
namespace utils {
class Settings;
}

// What the command line set, the "validfinish" value found at start, and the launch-balloon switch.
struct ApplicationOptions {
    bool accept_license = false;
    bool updated = false;
    bool autologin = false;
    boost::optional<std::string> version;
    boost::optional<std::string> config_name;
    boost::optional<int> exit_code;  // set by commands that end the program right after start-up
    boost::optional<bool> previous_valid_finish;
    boost::optional<std::wstring> log_file;
    bool log_to_console = false;
    bool multi = false;
    bool no_verify = false;
    bool open_folder = false;
    boost::optional<std::wstring> pack;
    boost::optional<int> ui_language;
    bool show_launch_balloon = true;
};

// What the settings dialog is told about the account.
struct AccountInfo {
    std::shared_ptr<AuthorizationController> auth_controller;
    std::string email;
    bool logged_in = false;
    std::string refresh_token;
};

// The spine of the program: the QApplication of the process. It owns every long-lived component,
// creates them one by one in a fixed order in Init, wires them to each other and to its own slots,
// and releases them in a fixed order in Shutdown.
class Application : public QApplication, public WebContentProvider {
    Q_OBJECT
public:
    using MenuFactory = std::function<std::shared_ptr<NotificationMenuInterface>()>;

    Application(int& argc, char** argv, MenuFactory menu_factory = MenuFactory());
    ~Application() override;

    // The start-up sequence; true only when every step succeeded. On failure every component made
    // so far is released again (threads stopped) before this returns.
    virtual bool Init();
    virtual int Run() = 0;
    // The ordered release after Run; ends by recording the clean finish in the settings.
    virtual void Shutdown();

    std::shared_ptr<URLProcessorFactory> GetUrlProcessorFactory() const { return url_processor_factory_; }
    std::string GetConfigName() const;
    std::string GetVersion() const;
    std::string GetUniqueClientId();
    std::string MakeUserAgent(const std::string& name, const std::string& version, bool beta);
    virtual std::vector<QString> GetPerUserSettingsKeys() const { return {}; }

    const ApplicationOptions& GetOptions() const { return options_; }
    const std::string& GetUserAgent() const { return user_agent_; }
    const std::string& GetDispatcherUrl() const { return dispatcher_url_; }

    // The account, for the settings dialog.
    virtual AccountInfo GetAccountInfo();

    // Web content for the settings dialog and its avatar label.
    AsyncWebDownloader* GetAsyncWebDownloader() override { return async_web_downloader_.get(); }
    AvatarCache* GetAvatarCache() override { return &avatar_cache_; }
    QWidget* GetSettingsDialog() const { return settings_dialog_; }

Q_SIGNALS:
    void AuthorizationStateChanged(bool authorized);
    void GlobalHotkeyCaught(dudaruvovivo::ScreenType type);
    void Quit();

public Q_SLOTS:
    void CloseSettingsDialogIfOpened();
    void OnSendReport();
    void OnOpenSite();
    void OnTimerNotify();
    virtual void OnTimerPing();
    // Account state: sign-in, second factor, received tokens and logout.
    void OnAuthorize(std::string email);
    virtual void OnTokensReceived(std::string email, std::string refresh_token, std::string access_token);
    void OnShowSecondFactor(std::string tsa_token, std::string capture_url, bool using_totp, bool enable_sms);
    virtual void OnLogout();
    // What follows a capture: the saved notice, the upload result and "Copy image".
    void OnScreenshotCopyToClipboard(QPixmap pm);
    void OnScreenshotIsCopied();
    void OnLeftoversKept(int count);
    void OnLeftoversNotKept(int count);
    void OnScreenshotUploadFinished(UploadResult up_res);
    // A public page of the service that a window asked for (the sign-in forms' links, "Increase
    // Cloud volume"): when nothing on this desktop opens it, the link goes onto the clipboard.
    void OnOpenPublicPage(const QString& url);
    // The screenshot tool's application gives these their meaning.
    virtual void OnMenuSettings() {}
    virtual void OnBalloonClicked() {}
    virtual void OnConfigInitialized() {}
    virtual void OnNotificationIconLeftClicked() {}
    virtual void StopAndQuit() = 0;
    // Hotkey edits of the settings dialog gain or lose the focus.
    void OnHotkeyEditsFocusChanged(bool focused);

protected:
    // Start-up steps, in their order.
    virtual void RegisterMetaTypes();
    // Opens the settings store and reads what the last run left; writes nothing.
    bool InitConfig();
    void ParseCommandLine(const QStringList& arguments);
    bool InitTokens();
    bool InitSingleInstance();
    // Once this start is the only instance: the program's folder, "validfinish" as false and, on
    // the first run of the store, the settings copied in from the common store.
    bool MarkRunStarted();
    bool InitURLProcessorFactory();
    bool InitDispatcherClient();
    bool InitAuthorizationController();
    // The console and file sinks of the log, as the command line asks; right after parsing it.
    void InitLogSinks();
    bool InitLogger();
    bool InitNetworkSettings();
    bool InitTranslator();
    bool InitNotificationIcon();
    bool InitNotificationMenu();
    bool InitAsyncWebDownloader();
    bool InitImageLoader();
    bool InitDudaruvovivo();
    bool InitNotificationManager();
    bool InitHotkeys();
    bool InitSysSignalController();
    bool InitCloudUrlOpener();
    bool InitLogpost();
    bool InitCredentials();
    bool InitTimers();

    void DeinitSysSignalController();
    void ReleaseLogpost();
    // After the event loop: gives every revocation started at logout its time to finish.
    void WaitRefreshTokenThreads();
    // Every component, in the shutdown order; shared by Shutdown and a failed start-up.
    void ReleaseComponents();
    void FinishConfig();

    virtual void SetEmail(const std::string& email);
    virtual void SaveCredentials();
    // Shows a new sign-in dialog, pre-filled with the account e-mail held in memory.
    void ShowLoginDialog(std::string password, bool accept_terms);
    // Opens the upload pipeline for the signed-in account and shows the menu's capture items.
    void StartDudaruvovivo(const std::string& remote_folder);
    void ShowBalloon(const std::string& text);
    // Problem reports: the dialog, run modally; the automatic log report (at most one per
    // kLogsReportPeriod seconds, from any thread); and the reaction to a finished report.
    void ShowReportDialog();
    void SendLogs(std::string reason);
    void OnReportFinished(int id, bool succeed);
    void SetReportEmail(const std::string& email);
    // The settings dialog: remembered while open, wired to the application.
    void ShowSettingsDialog(QWidget* dialog);
    void ConnectDudaruvovivoTab(QObject* tab);
    void ConnectAccountTab(QObject* tab);
    void OpenSite();
    void ShowLaunchBalloon();

    // The wait for the single-instance lock: how many tries, and the pause between two of them.
    void SetInstanceLockWait(int tries, std::function<void()> pause);

    std::string user_agent_;
    MenuFactory menu_factory_;
    QWidget* settings_dialog_ = nullptr;
    AvatarCache avatar_cache_;
    std::shared_ptr<AsyncWebDownloader> async_web_downloader_;
    std::shared_ptr<CloudUrlOpener> cloud_url_opener_;
    // Read by the request factory's callback on worker threads: set and read with atomic_store and
    // atomic_load.
    std::shared_ptr<AuthorizationController> authorization_controller_;
    std::shared_ptr<utils::Settings> config_;
    std::shared_ptr<DispatcherClient> dispatcher_client_;
    std::shared_ptr<Hotkeys> hotkeys_;
    std::shared_ptr<ImageLoader> image_loader_;
    std::shared_ptr<NotificationIconInterface> notification_icon_;
    std::shared_ptr<NotifyQueueManager> notify_queue_manager_;
    std::shared_ptr<NotificationMenuInterface> notification_menu_;
    std::shared_ptr<dudaruvovivo::Dudaruvovivo> dudaruvovivo_;
    std::shared_ptr<SingleInstanceChecker> single_instance_checker_;
    std::shared_ptr<QTimer> notify_timer_;
    std::shared_ptr<QTimer> ping_timer_;
    std::unique_ptr<QTranslator, std::function<void(QTranslator*)>> translator_;
    std::shared_ptr<URLProcessorFactory> url_processor_factory_;
    std::shared_ptr<Token> refresh_token_;
    std::shared_ptr<Token> tsa_token_;
    std::vector<std::shared_ptr<RefreshTokenThread>> refresh_token_threads_;
    std::string dispatcher_url_;
    std::string email_;
    std::string password_;
    ApplicationOptions options_;
    boost::mutex mutex_;
    int min_thread_pool_size_ = 7;
    int ping_interval_ms_ = 60000;
    int notify_interval_ms_ = 450;
    int menu_shot_delay_ms_ = 200;
    // The quit's wait for unfinished revocation threads, all of them together.
    int refresh_token_wait_ms_ = 1000;
    QMetaObject::Connection quit_connection_;
    QMetaObject::Connection sigterm_connection_;
    // Tested and moved forward in one atomic step by every thread that logs an error line.
    std::atomic<time_t> last_logs_report_time_{0};
    // Read by the automatic log report on any thread; the clock is replaceable for tests.
    std::shared_ptr<Logpost> logpost_;
    std::function<time_t()> logs_report_clock_;
    boost::mutex report_email_lock_;
    std::string report_email_;
    // The ids of the user's reports from the dialog whose outcome has not come back yet.
    std::set<int> user_report_ids_;
    // The problem-report dialog while it runs; a second request brings it to the front.
    QPointer<QDialog> report_dialog_;
    QPointer<SecondLoginDialog> second_login_dialog_;
    QPointer<LoginDialog> login_dialog_;
    std::shared_ptr<CaptureResults> capture_results_;
    // What follows a capture, and the opening of links with its fallback; made on first use.
    CaptureResults& Results();

private:
    int instance_lock_tries_ = 32;
    std::function<void()> instance_lock_pause_;
};

Application* CreateApplication(int& argc, char** argv);
