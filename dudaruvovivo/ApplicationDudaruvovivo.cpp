#include "dudaruvovivo/ApplicationDudaruvovivo.h"

#include "common/AuthorizationController.h"
#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/NotificationIcon.h"
#include "common/Settings.h"
#include "common/SettingsController.h"
#include "common/SettingsKeys.h"
#include "common/Token.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "common/dudaruvovivo/ImageLoader.h"
#include "dudaruvovivo/DudaruvovivoDialog.h"
#include "dudaruvovivo/NotificationMenuDudaruvovivo.h"
#include "dudaruvovivo/OverlayWindows.h"
#include "dudaruvovivo/SettingsDialogNative.h"

#include <QPointer>
#include <QTimer>

namespace {

const int kKeepOverlayWindowsMs = 10000;

}  // namespace

ApplicationDudaruvovivo::ApplicationDudaruvovivo(int& argc, char** argv)
    : Application(argc, argv, [] { return std::make_shared<NotificationMenuDudaruvovivo>(); }) {}

ApplicationDudaruvovivo::~ApplicationDudaruvovivo() {
    overlay_windows_.reset();
    dudaruvovivo_menu_.reset();
}

void ApplicationDudaruvovivo::RegisterMetaTypes() {
    Application::RegisterMetaTypes();
    qRegisterMetaType<DudaruvovivoMenuItems>("CloudMenuItems");
}

void ApplicationDudaruvovivo::OnConfigInitialized() {
    // Only the first run of this configuration takes the screenshot settings of the common store;
    // a store that has seen a run before (clean or not) keeps its own.
    if (options_.previous_valid_finish) return;
    auto common = std::make_shared<utils::Settings>(QSettings::UserScope, QStringLiteral("Talvex"),
                                                    QStringLiteral("Talvex_Common"));
    std::set<QString> names = {SettingsKeys::kDudaruvovivoFolder, SettingsKeys::kDudaruvovivoFolderForSaveAs,
                               SettingsKeys::kDudaruvovivoPenColor, SettingsKeys::kDudaruvovivoPenWidth};
    for (int type : {dudaruvovivo::Full, dudaruvovivo::Area, dudaruvovivo::Window})
        names.insert(SettingsKeys::HotkeyKey(type));
    utils::CopyKeys(common, config_, names);
    config_->Sync();
}

int ApplicationDudaruvovivo::Run() {
    if (options_.exit_code) {
        LOG_INFO << "Closing application because so that the corresponding command has been received via the "
                    "command line.";
        return *options_.exit_code;
    }
    if (dudaruvovivo_) {
        // As long as the grabber keeps its frame buffers after the last capture.
        overlay_windows_ = std::make_unique<dudaruvovivo::OverlayWindows>(kKeepOverlayWindowsMs);
        dudaruvovivo_->SetAreaDialogFactory([windows = QPointer<dudaruvovivo::OverlayWindows>(overlay_windows_.get())](
                                                const std::shared_ptr<utils::SettingsBase>& settings, const QRect& screen,
                                                QScreen* on, const std::shared_ptr<dudaruvovivo::GraphicsViewController>& views) {
            // After the run the windows are gone; a capture then has a window of its own.
            return new dudaruvovivo::DudaruvovivoDialog(windows ? windows->Take(screen, on) : nullptr, settings, screen,
                                                        views, on);
        });
    }
    dudaruvovivo_menu_ = std::dynamic_pointer_cast<NotificationMenuDudaruvovivo>(notification_menu_);
    if (dudaruvovivo_menu_) {
        MenuSignalsBase* menu = &dudaruvovivo_menu_->Signals();
        // The capture starts a moment after the menu item, once the menu is gone from the screen.
        auto delayed_shot = [this](const char* slot) {
            return [this, slot] { QTimer::singleShot(menu_shot_delay_ms_, dudaruvovivo_.get(), slot); };
        };
        connect(menu, &MenuSignalsBase::ScreenshotFull, menu, delayed_shot(SLOT(MakeShotFull())), Qt::DirectConnection);
        connect(menu, &MenuSignalsBase::ScreenshotWindow, menu, delayed_shot(SLOT(MakeShotWindow())),
                Qt::DirectConnection);
        connect(menu, &MenuSignalsBase::ScreenshotArea, menu, delayed_shot(SLOT(MakeShotArea())), Qt::DirectConnection);
        connect(menu, &MenuSignalsBase::OpenSite, this, &Application::OnOpenSite);
        connect(menu, &MenuSignalsBase::OpenPage, this, &Application::OnOpenPublicPage);
        connect(menu, &MenuSignalsBase::SendReport, this, &Application::OnSendReport);
        connect(menu, &MenuSignalsBase::LogOut, this, &Application::OnLogout);
        connect(menu, &MenuSignalsBase::Settings, this, &Application::OnMenuSettings);
        connect(menu, &MenuSignalsBase::Quit, this, &Application::StopAndQuit);
    }
    ShowLaunchBalloon();
    if (!refresh_token_ || refresh_token_->IsEmpty() || email_.empty()) {
        // Signed out, as after a logout: the combinations stay with the other programs until the
        // user signs in, for nothing captured now could be uploaded.
        if (dudaruvovivo_) dudaruvovivo_->SetEnabled(false);
        if (hotkeys_) hotkeys_->SetEnabled(false);
        ShowLoginDialog(password_, options_.accept_license);
    } else {
        SetEmail(email_);
        StartDudaruvovivo(std::string());
    }
    connect(this, &QCoreApplication::aboutToQuit, this, &Application::CloseSettingsDialogIfOpened);
    exec();
    // Widgets go while the toolkit is whole; a capture still open goes with its window.
    overlay_windows_.reset();
    if (image_loader_ && image_loader_->IsInitialized()) image_loader_->Close();
    if (notification_icon_) notification_icon_->SetIcon(NotificationIconInterface::Normal);
    WaitRefreshTokenThreads();
    LOG_INFO << "Program finished.";
    return 0;
}

void ApplicationDudaruvovivo::StopAndQuit() {
    // A token request in flight is interrupted before the loop ends.
    if (auto controller = std::atomic_load(&authorization_controller_)) controller->Stop();
    QCoreApplication::quit();
}

void ApplicationDudaruvovivo::SetEmail(const std::string& email) {
    Application::SetEmail(email);
    auto menu = std::dynamic_pointer_cast<NotificationMenuDudaruvovivo>(notification_menu_);
    if (!menu) return;
    if (email.empty()) {
        menu->SetState(NotificationMenuDudaruvovivo::kSignedOut);
    } else {
        menu->SetState(NotificationMenuDudaruvovivo::kSignedIn);
        menu->SetStateLine(Utf8ToQString(email));
    }
}

void ApplicationDudaruvovivo::OnTokensReceived(std::string email, std::string refresh_token, std::string access_token) {
    Application::OnTokensReceived(std::move(email), std::move(refresh_token), std::move(access_token));
    SaveCredentials();
    StartDudaruvovivo(std::string());
    if (auto menu = std::dynamic_pointer_cast<NotificationMenuDudaruvovivo>(notification_menu_))
        menu->SetState(NotificationMenuDudaruvovivo::kSignedIn);
    // A settings window open across the sign-in (opened from the sign-in dialog, or before a
    // logout) shows the account that came.
    if (auto* dialog = qobject_cast<SettingsDialogNative*>(settings_dialog_)) dialog->AccountChanged(GetAccountInfo());
}

void ApplicationDudaruvovivo::OnLogout() { Application::OnLogout(); }

AccountInfo ApplicationDudaruvovivo::GetAccountInfo() {
    AccountInfo info = Application::GetAccountInfo();
    info.logged_in = refresh_token_ && !refresh_token_->IsEmpty() && !email_.empty();
    return info;
}

void ApplicationDudaruvovivo::OnMenuSettings() {
    if (settings_dialog_) {
        if (auto* dialog = dynamic_cast<CloDialog*>(settings_dialog_))
            dialog->Activate();
        else
            settings_dialog_->activateWindow();
        return;
    }
    auto controller = std::make_shared<SettingsController>(
        config_, GetAccountInfo(), SettingsController::NetworkServices{dispatcher_client_, url_processor_factory_},
        SettingsController::AppComponents{hotkeys_, image_loader_, notification_menu_, notify_queue_manager_,
                                          dudaruvovivo_});
    auto* dialog = new SettingsDialogNative(nullptr, controller, this);
    connect(this, &Application::AuthorizationStateChanged, dialog, &SettingsDialogNative::AuthStateChanged);
    ConnectDudaruvovivoTab(dialog->GetTabDudaruvovivo());
    ConnectAccountTab(dialog->GetTabAccount());
    ShowSettingsDialog(dialog);
}

void ApplicationDudaruvovivo::OnBalloonClicked() {}

void ApplicationDudaruvovivo::OnNotificationIconLeftClicked() {}

Application* CreateApplication(int& argc, char** argv) { return new ApplicationDudaruvovivo(argc, argv); }
