// The application's account state (sign-in, second factor, tokens, logout) and what it does with
// the results of a capture. Everything here runs on the GUI thread.

#include "common/Application.h"

#include "common/AuthorizationController.h"
#include "common/CaptureResults.h"
#include "common/CloudUrlOpener.h"
#include "common/CloudUtils.h"
#include "common/Hotkeys.h"
#include "common/Logger.h"
#include "common/LoginDialog.h"
#include "common/NotificationIcon.h"
#include "common/NotificationMenu.h"
#include "common/NotifyQueueManager.h"
#include "common/RefreshTokenThread.h"
#include "common/SecondLoginDialog.h"
#include "common/Settings.h"
#include "common/SettingsKeys.h"
#include "common/Token.h"
#include "common/dudaruvovivo/Dudaruvovivo.h"
#include "common/dudaruvovivo/ImageLoader.h"

#include <algorithm>
#include <atomic>

// ---- Account state ----

void Application::ShowLoginDialog(std::string password, bool accept_terms) {
    if (config_) config_->SetValue(SettingsKeys::kWorkOnlyDudaruvovivo, false);
    auto* dialog = new LoginDialog(nullptr, email_, password, accept_terms, false);
    login_dialog_ = dialog;
    connect(dialog, &LoginDialog::WantExit, this, &Application::StopAndQuit, Qt::QueuedConnection);
    if (auto controller = std::atomic_load(&authorization_controller_)) {
        AuthorizationController* c = controller.get();
        connect(dialog, &LoginDialog::Authorize, c, &AuthorizationController::SignIn);
        connect(dialog, &LoginDialog::Authorize, this,
                [this](std::string login, std::string) { OnAuthorize(std::move(login)); });
        connect(c, &AuthorizationController::ErrorOccurred, dialog, &LoginDialog::SetError);
        connect(c, &AuthorizationController::SLLErrorOccurred, dialog, &LoginDialog::OnSLLErrorOcured);
        connect(c, &AuthorizationController::TokensReceived, dialog, &QDialog::accept);
        connect(c, &AuthorizationController::WaitSecondFactor, dialog, &QDialog::accept);
    } else {
        LOG_ERROR << "Authorization controller is not initialized.";
    }
    connect(dialog, &LoginDialog::ClickedSettings, this, &Application::OnMenuSettings);
    connect(dialog, &LoginDialog::OpenPage, this, &Application::OnOpenPublicPage);
    // A dialog still open when the program quits goes with the event loop's last deletions.
    connect(this, &QCoreApplication::aboutToQuit, dialog, &QObject::deleteLater);
    dialog->show();
}

void Application::OnAuthorize(std::string email) {
    // Only asked for: the combinations stay with the other programs until the account has come
    // (a sign-in that fails leaves the program signed out, as before it).
    email_ = std::move(email);
    Q_EMIT AuthorizationStateChanged(true);
}

void Application::OnTokensReceived(std::string email, std::string refresh_token, std::string) {
    // A sign-in link still on its way belongs to the account signed in before (or to nobody).
    if (cloud_url_opener_) cloud_url_opener_->Cancel();
    if (refresh_token_) refresh_token_->Set(refresh_token);
    email_ = std::move(email);
    SetEmail(email_);
    if (dudaruvovivo_) {
        const bool enabled = config_ ? config_->Value(SettingsKeys::kDudaruvovivoHotkeysEnable, true).toBool() : true;
        dudaruvovivo_->SetEnabled(enabled);
        // Taking the combinations again may fail (another program took one meanwhile): that one
        // is reported and leaves the tray menu, as at start-up.
        if (hotkeys_) hotkeys_->SetEnabledAndUpdateMenu(enabled, notification_menu_.get());
    }
}

void Application::SaveCredentials() {
    if (refresh_token_) refresh_token_->Save();
    if (tsa_token_) tsa_token_->Save();
    if (!config_) return;
    config_->SetValue(SettingsKeys::kEmail, Utf8ToQString(email_));
    config_->Sync();
}

void Application::OnShowSecondFactor(std::string tsa_token, std::string capture_url, bool using_totp,
                                     bool enable_sms) {
    auto controller = std::atomic_load(&authorization_controller_);
    if (!url_processor_factory_ || !controller) {
        LOG_ERROR << "Failed showing second factor. Application is not initialized.";
        return;
    }
    // An open dialog takes a new demand through its own connection.
    if (second_login_dialog_) return;
    if (tsa_token_) tsa_token_->Set(tsa_token);
    auto* dialog = new SecondLoginDialog(nullptr, tsa_token, url_processor_factory_, email_, capture_url, using_totp,
                                         enable_sms, controller);
    second_login_dialog_ = dialog;
    // In the place of the sign-in window it follows, which is still there (it goes on this signal).
    if (login_dialog_) dialog->move(login_dialog_->pos());
    AuthorizationController* c = controller.get();
    connect(c, &AuthorizationController::ErrorOccurred, dialog, &SecondLoginDialog::SetError);
    connect(c, &AuthorizationController::SLLErrorOccurred, dialog, &SecondLoginDialog::OnSLLErrorOcured);
    connect(c, &AuthorizationController::TokensReceived, dialog, &QDialog::accept);
    // When the service wants the password again, the sign-in dialog comes back: closing this one
    // alone would leave the user with no window to sign in from but a restart.
    connect(c, &AuthorizationController::FirstFactor, dialog, [this, dialog] {
        dialog->accept();
        ShowLoginDialog(std::string(), false);
    });
    connect(c, &AuthorizationController::WaitSecondFactor, dialog, &SecondLoginDialog::OnSecondFactorFromAuthController);
    connect(c, &AuthorizationController::CaptureURLReceived, dialog, &SecondLoginDialog::set_captcha_url);
    connect(c, &AuthorizationController::CaptureURLReceived, dialog, &SecondLoginDialog::UpdateCaptcha);
    connect(dialog, &SecondLoginDialog::WantExit, this, &Application::StopAndQuit, Qt::QueuedConnection);
    connect(dialog, &SecondLoginDialog::OpenPage, this, &Application::OnOpenPublicPage);
    connect(this, &QCoreApplication::aboutToQuit, dialog, &QObject::deleteLater);
    dialog->show();
}

AccountInfo Application::GetAccountInfo() {
    AccountInfo info;
    info.auth_controller = std::atomic_load(&authorization_controller_);
    info.email = email_;
    info.refresh_token = refresh_token_ ? refresh_token_->Get() : std::string();
    info.logged_in = false;
    return info;
}

void Application::OnLogout() {
    // A sign-in dialog on screen means the account is signed out already. Several uploads refused
    // at once queue one logout each: the later ones must neither open a second dialog nor stop a
    // sign-in the user may have started in the open one.
    if (login_dialog_ && login_dialog_->isVisible()) return;
    if (notification_menu_) notification_menu_->SetScreenshotItemsVisible(false);
    if (notification_icon_) notification_icon_->SetIcon(NotificationIconInterface::Normal);
    if (auto controller = std::atomic_load(&authorization_controller_)) controller->Stop();
    // A one-time sign-in link still on its way would sign the browser in to the account going now.
    if (cloud_url_opener_) cloud_url_opener_->Cancel();
    if (image_loader_ && image_loader_->IsInitialized()) image_loader_->Close();
    if (dudaruvovivo_) dudaruvovivo_->SetEnabled(false);
    if (hotkeys_) hotkeys_->SetEnabled(false);

    refresh_token_threads_.erase(
        std::remove_if(refresh_token_threads_.begin(), refresh_token_threads_.end(),
                       [](const std::shared_ptr<RefreshTokenThread>& t) { return t->isFinished(); }),
        refresh_token_threads_.end());
    if (refresh_token_ && !refresh_token_->IsEmpty()) {
        auto thread =
            std::make_shared<RefreshTokenThread>(url_processor_factory_, refresh_token_->Get(), dispatcher_client_);
        refresh_token_threads_.push_back(thread);
        thread->start(QThread::InheritPriority);
    }

    boost::mutex::scoped_lock lock(mutex_);
    if (refresh_token_) {
        refresh_token_->Clear();
        refresh_token_->Save();
    }
    if (tsa_token_) {
        tsa_token_->Clear();
        tsa_token_->Save();
    }
    if (config_) config_->Sync();
    email_.clear();
    SetEmail(email_);
    Q_EMIT AuthorizationStateChanged(false);
    ShowLoginDialog(std::string(), false);
}

// ---- Capture results ----

CaptureResults& Application::Results() {
    if (!capture_results_)
        capture_results_ = std::make_shared<CaptureResults>([this] { return notify_queue_manager_.get(); });
    return *capture_results_;
}

void Application::OnScreenshotUploadFinished(UploadResult up_res) { Results().OnScreenshotUploadFinished(up_res); }

void Application::OnLeftoversKept(int count) { Results().OnLeftoversKept(count); }

void Application::OnLeftoversNotKept(int count) { Results().OnLeftoversNotKept(count); }

void Application::OnScreenshotIsCopied() { Results().OnScreenshotIsCopied(); }

void Application::OnOpenPublicPage(const QString& url) { Results().Open(QUrl(url), QStringToUtf8(url)); }

void Application::OnScreenshotCopyToClipboard(QPixmap pm) { Results().OnScreenshotCopyToClipboard(pm); }
