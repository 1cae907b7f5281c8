/*
 * Runs a tray program's whole life as an application object: Init creates its parts one by one in
 * dependency order, and ReleaseComponents and Shutdown take them down again. Each Init step
 * refuses to run twice, checks the members it needs and reports failure. The first failing step
 * ends the start: its reason goes to standard error and whatever was already built is released.
 * config_ is shared by most steps, and options_ is filled from the command line before anything
 * else reads it. A hotkey emits GlobalHotkeyCaught, which Dudaruvovivo turns into a capture that
 * the image loader uploads. A clean Shutdown writes "validfinish" true last.
 */
#include "common/Application.h"

#include "common/AuthorizationController.h"
#include "common/CaptureResults.h"
#include "common/CloDialog.h"
#include "common/CloudUrlOpener.h"
#include "common/SettingsTabAccount.h"
#include "common/SettingsTabDudaruvovivo.h"
#include "common/CloudUtils.h"
#include "common/DispatcherClientImpl.h"
#include "common/Hotkeys.h"
#include "common/Language.h"
#include "common/Logger.h"
#include "common/Logpost.h"
#include "common/NotificationIcon.h"
#include "common/NotificationMenu.h"
#include "common/NotifyQueueManager.h"
#include "common/NetworkSettings.h"
#include "common/ProductInfo.h"
#include "common/RefreshTokenThread.h"
#include "common/ServiceEndpoints.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/SysSignalController.h"
#include "common/SystemLocations.h"
#include "common/Token.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactoryImpl.h"
#include "common/URLProcessorImpl.h"
#include "common/VadezuZozode.h"
#include "common/VadezuZozodeImpl.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "common/dudaruvovivo/ImageLoader.h"
#include "common/dudaruvovivo/UploadResult.h"
#include "common/linux/NativeHotkeys.h"
#include "common/linux/SingleInstanceChecker.h"

#include <QElapsedTimer>

#include <cstdio>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace {

// The organization part of the settings store's location; the config name (GetConfigName) is the
// other part.
const QString kOrganization = QStringLiteral("Talvex");
// Outside the shared key catalogue: it identifies this installation.
const QString kUniqueClientIdKey = QStringLiteral("uniqueClientId");
// The default pause between two checks of the instance lock. With N tries, a second start waits at
// most (N - 1) such pauses before it gives up.
const int kInstanceLockPauseMs = 1000;
// After its request was stopped, a revocation thread ends at once; this is only for a slow machine.
const unsigned long kStoppedRevocationWaitMs = 1000;

// Revocation threads that did not end even after their request was stopped. Destroying a running
// thread object would end the process abnormally, so they stay here until the process ends.
std::vector<std::shared_ptr<RefreshTokenThread>>& LeftRevocations() {
    // The vector is allocated and never deleted, so no destructor at process exit ever destroys
    // the running thread objects it holds.
    static auto* left = new std::vector<std::shared_ptr<RefreshTokenThread>>();
    return *left;
}

// The three capture kinds, in the order InitHotkeys reads, defaults and registers their
// combinations.
const dudaruvovivo::ScreenType kScreenTypes[] = {dudaruvovivo::Full, dudaruvovivo::Area, dudaruvovivo::Window};

}  // namespace

// dispatcher_url_ starts at the production endpoint and can be replaced by -dev, -test or
// -dispatcher. instance_lock_pause_ can be replaced through SetInstanceLockWait before Init.
Application::Application(int& argc, char** argv, MenuFactory menu_factory)
    : QApplication(argc, argv),
      menu_factory_(std::move(menu_factory)),
      dispatcher_url_(ServiceEndpoints::Dispatcher()),
      instance_lock_pause_([] { QThread::msleep(kInstanceLockPauseMs); }) {
    // A tray program has no main window, so closing its last dialog must not end the event loop.
    setQuitOnLastWindowClosed(false);
    setApplicationName(QString::fromUtf8(ProductInfo::GetDisplayName()));
    // Even on a machine with few cores, the global pool gets at least min_thread_pool_size_
    // threads.
    QThreadPool::globalInstance()->setMaxThreadCount(std::max(QThread::idealThreadCount(), min_thread_pool_size_));
}

Application::~Application() = default;

// ---- Start-up ----

bool Application::Init() {
    // These types travel through queued signals, which Qt can deliver only for registered types,
    // so registration comes before any component connects.
    RegisterMetaTypes();
    // InitConfig comes before ParseCommandLine, which parses nothing while config_ is null.
    bool ok = InitConfig();
    // The && chain stops at the first step that returns false. The steps after it never run, and
    // their members stay null; ReleaseComponents accepts that.
    if (ok) {
        ParseCommandLine(arguments());
        // Before any step that can fail, so that its reason reaches the sinks the user asked for.
        InitLogSinks();
        // The lock comes before anything is written: a second start that waits for it and gives up
        // must leave the settings of the running one (or a store it would create) untouched.
        ok = InitSingleInstance() && MarkRunStarted() && InitTokens() && InitURLProcessorFactory() && InitDispatcherClient() &&
             InitAuthorizationController() && InitLogger() && InitNetworkSettings() && InitTranslator() &&
             InitNotificationIcon() && InitNotificationMenu() && InitAsyncWebDownloader() && InitImageLoader() && InitDudaruvovivo() &&
             InitNotificationManager() && InitHotkeys() &&
             InitSysSignalController() && InitCloudUrlOpener() && InitLogpost() && InitCredentials() && InitTimers();
    }
    if (!ok) {
        // A tray program has no window to say why it did not start: standard error says it.
        const std::string reason = Logger::Instance().LastProblem();
        // For example "Name: start-up failed: <reason>", or "Name: start-up failed." followed by a
        // newline when the logger holds no problem.
        std::fprintf(stderr, "%s: start-up failed%s%s", QStringToUtf8(QCoreApplication::applicationName()).c_str(),
                     reason.empty() ? ".\n" : ": ", reason.c_str());
        std::fflush(stderr);
        // Nothing that start-up began may outlive the application: stop it here, in the usual
        // order. The run did not end cleanly, so "validfinish" stays false.
        ReleaseComponents();
        config_.reset();
        return false;
    }
    // The connection is made only after a successful start, and ReleaseComponents cuts it. Being
    // queued, quit runs from the event loop only after the code that emitted Quit has returned.
    quit_connection_ = connect(this, &Application::Quit, this, &QCoreApplication::quit, Qt::QueuedConnection);
    LOG_INFO << "Client started (" << user_agent_ << ").";
    return true;
}

void Application::RegisterMetaTypes() {
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<utils::DudaruvovivoTask>("utils::DudaruvovivoTask");
    qRegisterMetaType<UploadResult>("UploadResult");
    qRegisterMetaType<NotificationIconInterface::Type>("NotificationIconInterface::Type");
    qRegisterMetaType<Report>("Report");
    qRegisterMetaType<URLProcessor::Result>("URLProcessor::Result");
}

// previous_valid_finish is set only when the key exists, so on a first run it keeps its default.
// MarkRunStarted then writes false for this run.
bool Application::InitConfig() {
    if (config_) {
        LOG_ERROR << "Config already initialized.";
        return false;
    }
    // Settings are per user, placed under the organization and the config name.
    config_ = std::make_shared<utils::Settings>(QSettings::UserScope, kOrganization, Utf8ToQString(GetConfigName()));
    config_->SetPerUserKeys(GetPerUserSettingsKeys());
    if (config_->Contains(SettingsKeys::kValidFinish))
        options_.previous_valid_finish = config_->Value(SettingsKeys::kValidFinish).toBool();
    return true;
}

// Runs only after InitSingleInstance succeeded, so only the instance that holds the lock writes to
// the store.
bool Application::MarkRunStarted() {
    if (!config_) {
        LOG_ERROR << "Config is not initialized.";
        return false;
    }
    // The writability probe writes too, so it waits for the lock as well.
    if (!config_->IsWritable()) LOG_ERROR << "Config is not writable.";
    config_->SetValue(SettingsKeys::kBinaryRunPath, QCoreApplication::applicationDirPath());
    // "validfinish" stays false until FinishConfig writes true at a clean shutdown. If the process
    // dies before then, the next start's InitConfig reads false.
    config_->SetValue(SettingsKeys::kValidFinish, false);
    config_->Sync();
    OnConfigInitialized();
    return true;
}

// Arguments are scanned in order, with the program name at index 0. Unknown words are ignored, and
// a later option overrides an earlier one. An option that needs a value but comes last falls
// through every branch, so it is ignored too.
void Application::ParseCommandLine(const QStringList& arguments) {
    if (!config_) {
        LOG_ERROR << "Config is not initialized.";
        return;
    }
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        const bool has_value = i + 1 < arguments.size();
        // Options that take a value match only when one follows; the value is taken whatever it
        // looks like.
        auto value = [&]() -> const QString& { return arguments[++i]; };
        if (arg == "-acceptLicense") {
            options_.accept_license = true;
        } else if (arg == "-pack" && has_value) {
            options_.pack = QStringToWide(value());
        } else if (arg == "-checkVersion") {
            // The exit code carries the version as a number. multi is set so that this short run
            // does not wait for the lock of a running instance.
            options_.exit_code = static_cast<int>(VersionToInt(GetVersion()));
            options_.multi = true;
        } else if (arg == "-openFolder") {
            options_.open_folder = true;
            options_.multi = true;
        } else if (arg == "-autologin") {
            options_.autologin = true;
        } else if (arg == SettingsKeys::kSwitchNoBalloon) {
            options_.show_launch_balloon = false;
        } else if (arg == "-dev") {
            // -dev, -test and -dispatcher all write dispatcher_url_, so the last of them on the
            // line wins.
            dispatcher_url_ = ServiceEndpoints::DevDispatcher();
        } else if (arg == SettingsKeys::kSwitchUpdated) {
            options_.updated = true;
        } else if (arg == "-dispatcher" && has_value) {
            dispatcher_url_ = QStringToUtf8(value());
            if (!dispatcher_url_.empty() && dispatcher_url_.back() != '/') dispatcher_url_ += '/';
        } else if (arg == "-configname" && has_value) {
            options_.config_name = QStringToUtf8(value());
        } else if (arg == "-logfile" && has_value) {
            options_.log_file = QStringToWide(value());
        } else if (arg == "-logcout") {
            options_.log_to_console = true;
        } else if (arg == "-multi") {
            options_.multi = true;
        } else if (arg == "-noVerify") {
            options_.no_verify = true;
        } else if (arg == "-email" && has_value) {
            email_ = QStringToUtf8(value());
        } else if (arg == "-password" && has_value) {
            password_ = QStringToUtf8(value());
        } else if (arg == "-setLanguage" && has_value) {
            // Any value other than "russian" selects English.
            options_.ui_language = value() == "russian" ? Russian : English;
        } else if (arg == "-setVersion" && has_value) {
            options_.version = QStringToUtf8(value());
        } else if (arg == "-test") {
            dispatcher_url_ = ServiceEndpoints::TestDispatcher();
        } else if (arg == "-exit") {
            options_.exit_code = 0;
        }
    }
}

// Both tokens must be absent. The client_id lambda is passed instead of the id itself, so
// GetUniqueClientId runs only when a token asks for it.
bool Application::InitTokens() {
    if (!config_) {
        LOG_ERROR << "Tokens is not initialized because config is nil.";
        return false;
    }
    if (refresh_token_ || tsa_token_) {
        LOG_ERROR << "Token " << QStringToUtf8(refresh_token_ ? SettingsKeys::kRefreshToken : SettingsKeys::kTsaToken)
                  << " already initialized.";
        return false;
    }
    auto client_id = [this] { return GetUniqueClientId(); };
    // Both tokens read and write through the same config_, each under its own key, and Load fills
    // them from the stored values.
    refresh_token_ = std::make_shared<Token>(config_, SettingsKeys::kRefreshToken, client_id);
    refresh_token_->Load();
    tsa_token_ = std::make_shared<Token>(config_, SettingsKeys::kTsaToken, client_id);
    tsa_token_->Load();
    return true;
}

// Only takes effect before Init. With tries at zero the lock loop never runs, so every start
// without -multi fails as "another instance".
void Application::SetInstanceLockWait(int tries, std::function<void()> pause) {
    instance_lock_tries_ = tries;
    instance_lock_pause_ = std::move(pause);
}

bool Application::InitSingleInstance() {
    if (single_instance_checker_) {
        LOG_ERROR << "Single instance guard already initialized.";
        return false;
    }
    // The lock file is per user, in the home directory: a dot, the short product name, a dash, the
    // user name, then "1".
    const std::string path = GetHomePath() + "/." + ProductInfo::GetShortName() + "-" + SystemLocations::GetUserName() + "1";
    single_instance_checker_ = std::make_shared<SingleInstanceChecker>(path);
    // With -multi the checker is still created, but its lock is neither required nor waited for.
    if (options_.multi) return true;
    if (!single_instance_checker_->IsOpened()) {
        // Waiting would not help, and "another instance" would send the user looking for the wrong
        // thing: the lock file itself is the problem.
        LOG_ERROR << "Cannot make sure that only one instance runs: the lock file \"" << path
                  << "\" cannot be opened (" << single_instance_checker_->OpenError() << ").";
        return false;
    }
    // There is no pause before the first check. Success comes as soon as IsLocked reports false.
    // With 3 tries and the default pause, a second start gives up after about 2 s.
    for (int attempt = 0; attempt < instance_lock_tries_; ++attempt) {
        if (attempt > 0) instance_lock_pause_();
        if (!single_instance_checker_->IsLocked()) return true;
    }
    LOG_WARNING << "Another application instance is already running.";
    return false;
}

bool Application::InitURLProcessorFactory() {
    if (url_processor_factory_) {
        LOG_ERROR << "URLProcessorFactory already initialized.";
        return false;
    }
    // The factory exists before the config check below. If that check fails, ReleaseComponents
    // still resets the factory's callbacks.
    url_processor_factory_ = std::make_shared<URLProcessorFactoryImpl>(
        [] { return true; },
        // An answer 403 means the access token is no longer accepted: the next request asks for a
        // new one. Runs on the thread of the request.
        [this] {
            // atomic_load is needed because this runs on a request's thread while the main thread
            // may store or clear the controller.
            if (auto controller = std::atomic_load(&authorization_controller_))
                controller->ResetAccessToken();
            else
                LOG_ERROR << "Failed calling 403 callback. Auth controller is not initialized.";
        });
    if (!config_) {
        LOG_ERROR << "Config is not initialized.";
        return false;
    }
    // The user agent needs GetUniqueClientId, which reads and writes config_; this is why the
    // config check comes first.
    user_agent_ = MakeUserAgent(ProductInfo::GetUserAgentName(), GetVersion(), true);
    url_processor_factory_->SetUserAgent(user_agent_);
    return true;
}

bool Application::InitDispatcherClient() {
    if (dispatcher_client_) {
        LOG_ERROR << "Dispatcher client already initialized.";
        return false;
    }
    dispatcher_client_ = std::make_shared<DispatcherClientImpl>();
    if (!url_processor_factory_) {
        LOG_ERROR << "URLProcessor factory is not initialized.";
        return false;
    }
    // The dispatcher uses the url chosen by the command line, or the production default.
    const bool ok = dispatcher_client_->Init(url_processor_factory_, dispatcher_url_);
    if (!ok) LOG_ERROR << "Failed init dispatcher.";
    return ok;
}

bool Application::InitAuthorizationController() {
    if (std::atomic_load(&authorization_controller_)) {
        LOG_ERROR << "AuthorizationController already initialized.";
        return false;
    }
    if (!url_processor_factory_) {
        LOG_ERROR << "URLProcessor factory is not initialized.";
        return false;
    }
    if (!dispatcher_client_) {
        LOG_ERROR << "Dispatcher client is not initialized.";
        return false;
    }
    // Each token request makes its own transfer object from the factory.
    auto controller = std::make_shared<AuthorizationController>();
    controller->Init(dispatcher_client_, url_processor_factory_);
    // The controller is published only after Init, so a 403 callback on another thread sees either
    // null or a ready controller.
    std::atomic_store(&authorization_controller_, controller);
    connect(controller.get(), &AuthorizationController::TokensReceived, this, &Application::OnTokensReceived);
    connect(controller.get(), &AuthorizationController::WaitSecondFactor, this, &Application::OnShowSecondFactor);
    return true;
}

// Runs before the instance lock and before any step that can fail, so every later failure reaches
// the chosen console or file.
void Application::InitLogSinks() {
    SetLogToConsole(options_.log_to_console);
    if (options_.log_file) {
        LOG_INFO << "Setting logger file \"" << WideToUtf8(*options_.log_file) << "\".";
        SetLogFile(*options_.log_file);
    }
}

bool Application::InitLogger() {
    if (!url_processor_factory_) {
        LOG_ERROR << "url_processor_factory_ is not initialized.";
        return false;
    }
    if (!VadezuZozode::Instance().Init(url_processor_factory_, std::make_shared<VadezuZozodeImpl>(), GetVersion())) {
        LOG_ERROR << "Failed init VadezuZozode";
        return false;
    }
    // Any logged error sends the logs marked "Fatal". ReleaseComponents clears this callback
    // before VadezuZozode is released.
    SetLogErrorCallback([this] { SendLogs("Fatal"); });
    return true;
}

// Start-up never fails here: a missing factory is only logged. -noVerify overrides whatever the
// stored proxy string says about verification.
bool Application::InitNetworkSettings() {
    if (!config_) {
        LOG_ERROR << "Config is not initialized.";
        return false;
    }
    NetworkSettings settings;
    if (config_->Contains(SettingsKeys::kProxy))
        settings.FromString(QStringToUtf8(config_->Value(SettingsKeys::kProxy).toString()));
    if (options_.no_verify) {
        settings.noVerifySsl = true;
        LOG_INFO << "No verify SSL mode: ON.";
    }
    if (url_processor_factory_)
        url_processor_factory_->SetNetworkSettings(settings);
    else
        LOG_ERROR << "Failed applying network settings because url_processor_factory_ is not initialized.";
    return true;
}

bool Application::InitTranslator() {
    if (translator_) {
        LOG_ERROR << "Translator already intialized.";
        return false;
    }
    auto* language = new Language(this);
    if (!QCoreApplication::installTranslator(language)) {
        LOG_ERROR << "Failed loading translator.";
        delete language;
        return false;
    }
    // The deleter deletes the translator only when Qt still had it installed and removed it.
    translator_ = std::unique_ptr<QTranslator, std::function<void(QTranslator*)>>(language, [](QTranslator* t) {
        if (QCoreApplication::removeTranslator(t)) delete t;
    });
    if (!config_) {
        LOG_ERROR << "Config is not initialized.";
        return false;
    }
    // A language given on the command line is stored, so it stays in effect on later starts
    // without the switch.
    if (options_.ui_language) {
        config_->SetValue(SettingsKeys::kLanguage, *options_.ui_language);
        config_->Sync();
    }
    // A stored language wins. Without one, the system language is detected once and stored for
    // later starts.
    int language_index = English;
    if (config_->Contains(SettingsKeys::kLanguage)) {
        language_index = config_->Value(SettingsKeys::kLanguage, 0).toInt();
    } else {
        language_index = Language::GetSystemLanguage();
        config_->SetValue(SettingsKeys::kLanguage, language_index);
        config_->Sync();
    }
    Language::SetLanguage(language_index);
    LOG_INFO << "Language: " << Language::GetLanguage() << ".";
    return true;
}

// Unity desktops get NotificationIconQtWithDark<IconAppindQt>; every other desktop gets
// NotificationIconQt<IconSimple>.
std::shared_ptr<NotificationIconInterface> CreateNotificationIcon(QObject* parent) {
    if (GetDesktopEnvironment() == DesktopEnvironment::Unity)
        return std::make_shared<NotificationIconQtWithDark<IconAppindQt>>(parent);
    return std::make_shared<NotificationIconQt<IconSimple>>(parent);
}

bool Application::InitNotificationIcon() {
    if (notification_icon_) {
        LOG_ERROR << "Notification icon already initialized.";
        return false;
    }
    notification_icon_ = CreateNotificationIcon(this);
    // Without a tray host the icon cannot be seen, but the program stays useful through its
    // hotkeys; Qt docks the icon when a tray appears later.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        LOG_WARNING << "The system tray is not available: the tray icon cannot be shown until a tray appears.";
    // The text passed is the translated display name and the version, e.g. "Name 1.2.3".
    notification_icon_->Show(Language::Translate(ProductInfo::GetDisplayName()) + " " + GetVersion());
    connect(notification_icon_.get(), &NotificationIconInterface::BalloonClicked, this,
            &Application::OnBalloonClicked);
    connect(notification_icon_.get(), &NotificationIconInterface::LeftClicked, this,
            &Application::OnNotificationIconLeftClicked);
    notification_icon_->SetIcon(NotificationIconInterface::Normal);
    return true;
}

bool Application::InitNotificationMenu() {
    if (!notification_icon_) {
        LOG_ERROR << "Notification icon is not initialized.";
        return false;
    }
    // The menu comes from the factory given to the constructor. The icon must already exist,
    // because it receives the menu below.
    auto menu = menu_factory_();
    if (notification_menu_) {
        LOG_ERROR << "Notification menu already initialized.";
        return false;
    }
    notification_menu_ = menu;
    // The icon gets only a raw pointer; notification_menu_ keeps the menu alive.
    notification_icon_->SetMenu(notification_menu_.get());
    return true;
}

bool Application::InitAsyncWebDownloader() {
    if (!url_processor_factory_) {
        LOG_ERROR << "Failed initializing async_web_downloader because url_processor_factory_ is not initialized.";
        return false;
    }
    if (async_web_downloader_) {
        LOG_ERROR << "async_web_downloader already initialized.";
        return false;
    }
    async_web_downloader_ = std::make_shared<AsyncWebDownloader>(url_processor_factory_);
    return true;
}

bool Application::InitImageLoader() {
    if (image_loader_) {
        LOG_ERROR << "Image loader already initialized.";
        return false;
    }
    // The loader is created here but opened only by StartDudaruvovivo once an account is signed
    // in. Until then its signals are connected but it has nothing to upload with.
    image_loader_ = std::make_shared<ImageLoader>(this);
    connect(image_loader_.get(), &ImageLoader::ScreenshotIsCopied, this, &Application::OnScreenshotIsCopied);
    connect(image_loader_.get(), &ImageLoader::UploadFinished, this, &Application::OnScreenshotUploadFinished);
    // An authorization error from an upload signs the user out.
    connect(image_loader_.get(), &ImageLoader::AuthorizationError, this, &Application::OnLogout);
    connect(image_loader_.get(), &ImageLoader::LeftoversKept, this, &Application::OnLeftoversKept);
    connect(image_loader_.get(), &ImageLoader::LeftoversNotKept, this, &Application::OnLeftoversNotKept);
    // Opened when an account is signed in (StartDudaruvovivo).
    return true;
}

bool Application::InitDudaruvovivo() {
    if (dudaruvovivo_) {
        LOG_ERROR << "Dudaruvovivo already initialized.";
        return false;
    }
    if (!config_) {
        LOG_ERROR << "Config is not initialized.";
        return false;
    }
    if (!image_loader_) {
        LOG_ERROR << "Image loader is not initialized.";
        return false;
    }
    // This sets up the capture chain: a hotkey's GlobalHotkeyCaught starts a capture,
    // CaptureBegins reaches the loader, and the finished image goes to UploadScreenshot. This is
    // why InitImageLoader must come first.
    dudaruvovivo_ = std::make_shared<dudaruvovivo::Dudaruvovivo>();
    dudaruvovivo_->SetSettings(config_);
    connect(dudaruvovivo_.get(), &dudaruvovivo::Dudaruvovivo::CaptureBegins, image_loader_.get(),
            &ImageLoader::BeginCapture);
    connect(dudaruvovivo_.get(), &dudaruvovivo::Dudaruvovivo::ScreenshotReady, image_loader_.get(),
            &ImageLoader::UploadScreenshot);
    connect(dudaruvovivo_.get(), &dudaruvovivo::Dudaruvovivo::CopyToClipboard, this,
            &Application::OnScreenshotCopyToClipboard);
    connect(this, &Application::GlobalHotkeyCaught, dudaruvovivo_.get(),
            &dudaruvovivo::Dudaruvovivo::OnDudaruvovivoHotkey);
    // A missing key counts as enabled; only a stored false disables capturing at start.
    if (!config_->Value(SettingsKeys::kDudaruvovivoHotkeysEnable, true).toBool()) dudaruvovivo_->SetEnabled(false);
    return true;
}

bool Application::InitNotificationManager() {
    if (notify_queue_manager_) {
        LOG_ERROR << "Notification manager already initialized.";
        return false;
    }
    if (!config_) {
        LOG_ERROR << "Config is not initialized.";
        return false;
    }
    // When the key is missing, true is stored and the manager keeps its own default.
    notify_queue_manager_ = std::make_shared<NotifyQueueManager>();
    if (config_->Contains(SettingsKeys::kEnableNotifications))
        notify_queue_manager_->SetEnabled(config_->Value(SettingsKeys::kEnableNotifications).toBool());
    else
        config_->SetValue(SettingsKeys::kEnableNotifications, true);
    return true;
}

bool Application::InitHotkeys() {
    if (hotkeys_) {
        LOG_ERROR << "Hotkeys already initialized.";
        return false;
    }
    if (!notification_menu_) {
        LOG_ERROR << "Notification menu is not initialized.";
        return false;
    }
    if (!config_) {
        LOG_ERROR << "Config menu is not initialized.";
        return false;
    }
    // The callback's signal reaches Dudaruvovivo and any open hotkey settings tab.
    hotkeys_ = std::make_shared<NativeHotkeys>([this](dudaruvovivo::ScreenType type) { Q_EMIT GlobalHotkeyCaught(type); });
    for (dudaruvovivo::ScreenType type : kScreenTypes) {
        const QString key = SettingsKeys::HotkeyKey(type);
        HotkeyInfo hotkey;
        // An absent key gives an empty string, which is handled like a cleared combination.
        hotkey.FromStoredString(QStringToUtf8(config_->Value(key).toString()));
        // The settings file may hold what the dialog never lets through: a bare key grabbed on the
        // whole desktop would never reach the program it is typed into.
        if (!hotkey.IsEmpty() && !IsAllowedHotkey(hotkey)) {
            LOG_WARNING << "Stored hotkey is not allowed, the default is used. Type: " << type
                        << " Mod: " << static_cast<unsigned>(hotkey.modifiers) << " Code: " << hotkey.key << ".";
            hotkey = HotkeyInfo();
        }
        // A default is written back, so the store shows the combination actually in use.
        if (hotkey.IsEmpty()) {
            hotkey = Hotkeys::DefaultHotkey(type);
            config_->SetValue(key, Utf8ToQString(hotkey.ToStoredString()));
        }
        // A combination another program holds must not keep the program from starting; its menu
        // item then shows no shortcut.
        if (hotkeys_->Register(type, hotkey)) {
            // Only a registered combination appears in the menu, as its readable text.
            notification_menu_->SetHotkey(type, Utf8ToQString(HotkeyToString(hotkey)));
        } else {
            Hotkeys::LogNotTaken(type, " Mod: << " + std::to_string(static_cast<unsigned>(hotkey.modifiers)) +
                                           " Code: " + std::to_string(hotkey.key) + ".");
        }
    }
    // One Sync stores the defaults written by all three passes.
    config_->Sync();
    if (!config_->Value(SettingsKeys::kDudaruvovivoHotkeysEnable, true).toBool()) hotkeys_->SetEnabled(false);
    return true;
}

bool Application::InitSysSignalController() {
    if (sigterm_connection_) {
        LOG_ERROR << "SysSignalController already installed.";
        return false;
    }
    // A failed Init only logs. The Sigterm connection is made anyway, and start-up goes on.
    if (!SysSignalController::Instance().Init()) LOG_ERROR << "Failed to open SysSignalController.";
    sigterm_connection_ =
        connect(&SysSignalController::Instance(), &SysSignalController::Sigterm, this, &Application::StopAndQuit);
    return true;
}

bool Application::InitCloudUrlOpener() {
    if (cloud_url_opener_) {
        LOG_ERROR << "CloudUrlOpener already initialized.";
        return false;
    }
    cloud_url_opener_ = std::make_shared<CloudUrlOpener>();
    // Only a url the opener accepted reaches the desktop: the web site's own pages. A desktop with
    // nothing to open it would otherwise leave the click without an answer; the one-time sign-in
    // link itself stays off the clipboard, where every program could read it.
    connect(
        cloud_url_opener_.get(), &CloudUrlOpener::UrlReceived, cloud_url_opener_.get(),
        [this](std::string url) { Results().Open(QUrl(QString::fromStdString(url), QUrl::TolerantMode), std::string()); },
        Qt::DirectConnection);
    return true;
}

// Any -email or -password on the command line ends start-up. Otherwise the account comes from the
// store. An empty stored email also clears the refresh token, so no token remains without an
// account.
bool Application::InitCredentials() {
    if (!config_) {
        LOG_ERROR << "Config is not initialized.";
        return false;
    }
    // A switch the user gave is refused, not a fault of the program: a warning, which sends no
    // automatic report, and it names the switch, since start-up ends on it.
    if (!email_.empty()) {
        LOG_WARNING << "Email already initialized : \"" << email_
                    << "\". The -email switch is not accepted: sign in from the program's sign-in window.";
        return false;
    }
    if (!password_.empty()) {
        // The password itself never goes into the log.
        LOG_WARNING << "Password already initialized (given on the command line). The -password switch is not "
                       "accepted: sign in from the program's sign-in window.";
        return false;
    }
    email_ = QStringToUtf8(config_->Value(SettingsKeys::kEmail).toString());
    password_ = QStringToUtf8(config_->Value(SettingsKeys::kPassword).toString());
    // The email also selects the user for per-user keys in the store, and it goes on error
    // reports.
    config_->SetUser(email_);
    SetReportEmail(email_);
    if (email_.empty() && refresh_token_) refresh_token_->Clear();
    return true;
}

bool Application::InitTimers() {
    if (notify_timer_) {
        LOG_ERROR << "Notify timer already initialized.";
        return false;
    }
    if (ping_timer_) {
        LOG_ERROR << "Ping timer already initialized.";
        return false;
    }
    // Both timers run for the whole life of the program, at notify_interval_ms_ and
    // ping_interval_ms_. ReleaseComponents stops them first.
    notify_timer_ = std::make_shared<QTimer>();
    connect(notify_timer_.get(), &QTimer::timeout, this, &Application::OnTimerNotify);
    notify_timer_->start(notify_interval_ms_);
    ping_timer_ = std::make_shared<QTimer>();
    connect(ping_timer_.get(), &QTimer::timeout, this, &Application::OnTimerPing);
    ping_timer_->start(ping_interval_ms_);
    return true;
}

// ---- Values ----

std::string Application::GetConfigName() const {
    // Uses -configname when given, otherwise the product's default name.
    return options_.config_name ? *options_.config_name : std::string(ProductInfo::GetConfigName());
}

std::string Application::GetVersion() const {
    return options_.version ? *options_.version : std::string(ProductInfo::GetVersion());
}

// The id is created on the first call and stored; later calls read it back. It is the current time
// in seconds, in hex: 1700000000 becomes "6553f100".
std::string Application::GetUniqueClientId() {
    if (config_->Contains(kUniqueClientIdKey)) return QStringToUtf8(config_->Value(kUniqueClientIdKey).toString());
    std::ostringstream id;
    id << std::hex << static_cast<unsigned long long>(std::time(nullptr));
    config_->SetValue(kUniqueClientIdKey, Utf8ToQString(id.str()));
    config_->Sync();
    return id.str();
}

std::string Application::MakeUserAgent(const std::string& name, const std::string& version, bool beta) {
    // Parts are joined with single spaces. Name "Disk", version "2.0", beta and id "6553f100" give
    // "CloudDiskLinux 2.0 beta 6553f100". Without beta, two spaces separate the version and the
    // id.
    return "Cloud" + name + "Linux" + " " + version + " " + (beta ? "beta" : "") + " " + GetUniqueClientId();
}

// ---- Running ----

void Application::SetEmail(const std::string& email) {
    // One email goes to three places: VadezuZozode's extra field, the store's user and error
    // reports.
    VadezuZozode::Instance().SetExtra(email);
    if (config_) config_->SetUser(email);
    SetReportEmail(email);
}

void Application::StartDudaruvovivo(const std::string& remote_folder) {
    // Names the first missing part, in this order of checks; nullptr means all four exist.
    const char* missing = !config_                                        ? "config."
                          : !url_processor_factory_                       ? "url_processor_factory."
                          : !dispatcher_client_                           ? "dispatcher_client."
                          : !std::atomic_load(&authorization_controller_) ? "authorization_controller."
                                                                          : nullptr;
    if (missing) {
        LOG_ERROR << "Failed running dudaruvovivo because item is not initialized: " << missing;
        return;
    }
    // A disabled setting returns without logging and leaves the screenshot menu items as they are.
    if (!config_->Value(SettingsKeys::kDudaruvovivoEnable, true).toBool()) return;
    if (!image_loader_ ||
        !image_loader_->Init(url_processor_factory_, dispatcher_client_, config_,
                             std::atomic_load(&authorization_controller_), refresh_token_ ? refresh_token_->Get() : "",
                             remote_folder)) {
        LOG_ERROR << "Failed to open image_loader";
        return;
    }
    // The loader is warmed up ahead of the first capture, and then the menu shows the screenshot
    // items.
    image_loader_->WarmUpSoon();
    if (notification_menu_)
        notification_menu_->SetScreenshotItemsVisible(true);
    else
        LOG_ERROR << "Failed running dudaruvovivo because item is not initialized: notification_menu.";
}

void Application::ShowBalloon(const std::string& text) {
    if (!notify_queue_manager_) {
        LOG_ERROR << "Notification manager is not initialized.";
        return;
    }
    LOG_INFO << "Balloon queued: " << text;
    // Balloons are only queued here. OnTimerNotify shows one per tick of notify_timer_.
    notify_queue_manager_->Push(text, std::string());
}

void Application::ShowLaunchBalloon() {
    // Turned off by the no-balloon switch.
    if (!options_.show_launch_balloon) return;
    const QString text = QCoreApplication::translate("Application", "%1 app launched")
                             .arg(QCoreApplication::translate("Application", ProductInfo::GetDisplayName()));
    ShowBalloon(QStringToUtf8(text));
}

void Application::OnTimerNotify() {
    if (!notify_queue_manager_) {
        LOG_ERROR << "Notification manager is not initialized.";
        return;
    }
    // One queued balloon per tick, through the tray icon.
    notify_queue_manager_->ShowNext(notification_icon_.get());
}

void Application::OnTimerPing() { VadezuZozode::Instance().Counter("ping", 1, ""); }

void Application::CloseSettingsDialogIfOpened() {
    if (!settings_dialog_) return;
    // The QPointer becomes null if close() itself destroys the dialog, and then the delete below
    // does nothing.
    QPointer<QWidget> dialog = settings_dialog_;
    dialog->close();
    // The event loop is ending, and no loop would run the deletion the closed dialog asked for: it
    // goes now, with its disk-usage query, before shutdown releases what its pages still use.
    delete dialog.data();
    settings_dialog_ = nullptr;
}

void Application::OnOpenSite() {
    VadezuZozode::Instance().Counter("on_open_site", 1, "");
    OpenSite();
}

void Application::OpenSite() {
    auto controller = std::atomic_load(&authorization_controller_);
    if (!cloud_url_opener_ || !url_processor_factory_ || !controller || !refresh_token_) {
        LOG_ERROR << "Failed openning user's cloud site: Application is not initialized.";
        return;
    }
    // The opener is opened on first use and stays open. The url arrives later through UrlReceived,
    // which InitCloudUrlOpener connected.
    if (!cloud_url_opener_->IsOpened() && !cloud_url_opener_->Open(url_processor_factory_, controller)) {
        LOG_ERROR << "Failed opening cloud_url_opener_->";
        return;
    }
    cloud_url_opener_->ReceiveUrl(refresh_token_->Get());
}

void Application::ShowSettingsDialog(QWidget* dialog) {
    // The dialog stays remembered until it finishes or is destroyed, whichever comes first.
    settings_dialog_ = dialog;
    if (auto* d = qobject_cast<QDialog*>(dialog))
        connect(d, &QDialog::finished, this, [this] { settings_dialog_ = nullptr; });
    // A dialog that goes without finishing (deleted from elsewhere) must not stay remembered.
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        if (settings_dialog_ == dialog) settings_dialog_ = nullptr;
    });
    // A CloDialog is shown through its own Show; any other widget through the plain show().
    if (auto* d = dynamic_cast<CloDialog*>(dialog))
        d->Show();
    else
        dialog->show();
}

void Application::ConnectDudaruvovivoTab(QObject* tab) {
    // qobject_cast returns null for any other tab, which is then left unconnected.
    auto* page = qobject_cast<settings_dialog::TabDudaruvovivo*>(tab);
    if (!page) return;
    connect(page, &settings_dialog::TabDudaruvovivo::HotkeyEditsFocusChanged, this,
            &Application::OnHotkeyEditsFocusChanged);
    // While the dialog is open, a pressed hotkey also reaches the tab.
    connect(this, &Application::GlobalHotkeyCaught, page, &settings_dialog::TabDudaruvovivo::OnGlobalHotkeyCaught);
}

void Application::OnHotkeyEditsFocusChanged(bool focused) {
    // While a hotkey edit has the focus a combination is being typed, not a capture asked for.
    // Taking the combinations back may fail (another program took one meanwhile): that one is
    // reported and leaves the tray menu.
    // Signed out (a logout took the focus from an edit) they stay with the other programs.
    const bool signed_in = refresh_token_ && !refresh_token_->IsEmpty() && !email_.empty();
    // Hotkeys are on only when no edit has focus and an account is signed in: a token that is
    // present and not empty, plus an email. For example, focus leaving an edit while signed in
    // turns them back on.
    if (hotkeys_) hotkeys_->SetEnabledAndUpdateMenu(!focused && signed_in, notification_menu_.get());
    if (!dudaruvovivo_) return;
    // Capturing additionally needs the hotkeys-enable setting, which counts as true when missing.
    dudaruvovivo_->SetEnabled(!focused && signed_in && config_ &&
                              config_->Value(SettingsKeys::kDudaruvovivoHotkeysEnable, true).toBool());
}

void Application::ConnectAccountTab(QObject* tab) {
    auto* page = qobject_cast<settings_dialog::TabAccount*>(tab);
    if (!page) return;
    // Queued, so the logout runs from the event loop after the tab's click handler has returned.
    connect(page, &settings_dialog::TabAccount::LogOutClicked, this, &Application::OnLogout, Qt::QueuedConnection);
    connect(page, &settings_dialog::TabAccount::OpenPage, this, &Application::OnOpenPublicPage);
}

// ---- Shutdown ----

void Application::DeinitSysSignalController() {
    QObject::disconnect(sigterm_connection_);
    // Called only when a Sigterm connection was made, so the controller is deinitialized only
    // after a successful InitSysSignalController.
    SysSignalController::Instance().Deinit();
}

// Every step accepts a null member, so this also runs after a start that failed partway. Timers
// stop first so that no tick reaches a part already gone. The controller is stopped before the
// dispatcher closes, and the tokens go last.
void Application::ReleaseComponents() {
    QObject::disconnect(quit_connection_);
    notify_timer_.reset();
    ping_timer_.reset();
    ReleaseLogpost();
    if (cloud_url_opener_ && cloud_url_opener_->IsOpened()) cloud_url_opener_->Close();
    cloud_url_opener_.reset();
    if (sigterm_connection_) DeinitSysSignalController();
    hotkeys_.reset();
    notify_queue_manager_.reset();
    dudaruvovivo_.reset();
    image_loader_.reset();
    async_web_downloader_.reset();
    notification_menu_.reset();
    notification_icon_.reset();
    translator_.reset();
    // Cleared before VadezuZozode is released, since the callback sends logs through it.
    SetLogErrorCallback(boost::function<void()>());
    VadezuZozode::Instance().Release();
    if (auto controller = std::atomic_load(&authorization_controller_)) {
        controller->Stop();
        // Storing null lets a late 403 callback on a request thread find no controller and only
        // log.
        std::atomic_store(&authorization_controller_, std::shared_ptr<AuthorizationController>());
    }
    if (dispatcher_client_) dispatcher_client_->Close();
    dispatcher_client_.reset();
    // The entry point keeps its own copy of the factory until the application is gone; what the
    // factory and its live transfer objects hold of the application must go now.
    if (url_processor_factory_) url_processor_factory_->ResetCallbacks();
    url_processor_factory_.reset();
    single_instance_checker_.reset();
    refresh_token_.reset();
    tsa_token_.reset();
}

void Application::WaitRefreshTokenThreads() {
    // One short grace for all of them together: a revocation is a courtesy to the service, and the
    // quit must not wait for the network.
    QElapsedTimer elapsed;
    elapsed.start();
    for (const auto& thread : refresh_token_threads_) {
        if (thread->isFinished()) continue;
        // All threads share one budget. With 2000 ms and a first thread that takes 1500 ms, the
        // second gets 500 ms and the third 0 ms; each thread that does not finish in its share
        // goes on to Interrupt.
        const qint64 left = std::max<qint64>(0, refresh_token_wait_ms_ - elapsed.elapsed());
        if (thread->wait(static_cast<unsigned long>(left))) continue;
        LOG_ERROR << "Failed wait refresh token thread.";
        // Stopping its request ends the thread by itself; killing it could leave a lock held.
        thread->Interrupt();
        // A stopped thread gets its own extra second, outside the shared budget.
        if (thread->wait(kStoppedRevocationWaitMs)) continue;
        LOG_ERROR << "Refresh token thread still runs after its request was stopped; it is left to the process's end.";
        LeftRevocations().push_back(thread);
        URLProcessorImpl::NoteThreadLeftRunning();
    }
}

void Application::FinishConfig() {
    if (!config_) return;
    // This is the only place that writes "validfinish" true. config_ is dropped right after, so
    // nothing is written later.
    config_->SetValue(SettingsKeys::kValidFinish, true);
    config_->Sync();
    config_.reset();
}

void Application::Shutdown() {
    // Components are released before "validfinish" is written, so a crash during release leaves
    // the run marked as not finished cleanly.
    ReleaseComponents();
    FinishConfig();
}
