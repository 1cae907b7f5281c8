#pragma once

#include "common/CloDialog.h"
#include "common/Spinner.h"

#include <QSize>
#include <QString>
#include <QTimer>

#include <memory>
#include <string>
#include <utility>

namespace Ui {
class SecondLoginDialog;
}

class AuthorizationController;
class URLProcessor;
class URLProcessorFactory;

// The second step of signing in: the confirmation code sent by SMS or shown by an authenticator
// app, and the characters of a captcha picture when the service asks for one. It hands code and
// captcha to the authorization controller, shows its error texts, downloads the captcha pictures
// itself and can have the SMS sent (again). Not modal; deletes itself when closed; closing it other
// than by a successful sign-in ends the program.
class SecondLoginDialog : public CloDialog {
    Q_OBJECT
public:
    static constexpr int kErrorVisibleMs = 5000;
    // The captcha picture is fetched on the GUI thread: the window must never freeze for long.
    static constexpr int kCaptchaTimeLimitMs = 5000;
    // A captcha picture is small; a larger answer is not one.
    static constexpr size_t kCaptchaMaxBytes = 2 * 1024 * 1024;

    SecondLoginDialog(QWidget* parent, std::string tsa_token, std::shared_ptr<URLProcessorFactory> factory,
                      std::string login, std::string captcha_url, bool using_totp, bool enable_sms,
                      std::shared_ptr<AuthorizationController> controller);
    ~SecondLoginDialog() override;

    void SetError(std::string text);
    std::string GetCode() const;

    Ui::SecondLoginDialog* Form() const { return ui_; }
    const std::string& CaptchaUrl() const { return captcha_url_; }
    bool IsCaptchaShown() const { return captcha_shown_; }
    const QTimer& ErrorTimer() const { return error_timer_; }
    const Spinner& BusySpinner() const { return spinner_; }
    // A code has been sent and no answer has come back yet.
    bool IsWaiting() const { return waiting_; }
    // The last pair GetCaptcha made for a request: {captcha id, captcha text}.
    std::pair<std::string, std::string> GetCaptcha() const;
    void SetCaptchaTimeLimitForTest(int ms) { captcha_time_limit_ms_ = ms; }

Q_SIGNALS:
    void EnterClick();
    void ResendClick();
    void WantExit();
    // "How to get the code": the application opens the help page, with its fallback when nothing
    // on the desktop opens it.
    void OpenPage(const QString& url);

public Q_SLOTS:
    void HideError();
    void OnSecondFactorFromAuthController(std::string tsa_token, std::string capture_url, bool using_totp,
                                          bool enable_sms);
    void accept() override;
    void reject() override;
    void set_captcha_url(std::string captcha_url);
    void UpdateCaptcha();
    void OnSignInClicked();
    void OnResendActivated();
    // The service's certificate failed verification: the message, then the error line.
    void OnSLLErrorOcured();

private:
    // An answer came: the spinner stops and Sign in takes a code again.
    void EndWaiting();
    void SetupResendLink(bool enable_sms, bool using_totp);
    void SetCaptchaVisible(bool visible);
    // Fetches the captcha picture into *body within the time limit; the transfer's result.
    int DownloadCaptcha(std::string* body);

    const std::string captcha_id_header_key_ = "X-CAPTCHA-ID:";
    const int captcha_id_length_ = 32;
    const QString logo_path_ = QStringLiteral(":/assets/logo.png");
    const QSize logo_size_{316, 29};
    const QString warning_icon_path_ = QStringLiteral(":/assets/login_warning_icon.png");
    const QSize warning_icon_size_{16, 15};
    std::shared_ptr<AuthorizationController> auth_controller_;
    bool captcha_shown_ = false;
    std::string captcha_url_;
    std::string captcha_headers_;
    std::shared_ptr<URLProcessor> transfer_;
    std::string login_;
    QTimer error_timer_;
    Spinner spinner_;
    std::string tsa_token_;
    Ui::SecondLoginDialog* ui_ = nullptr;
    int captcha_time_limit_ms_ = kCaptchaTimeLimitMs;
    bool waiting_ = false;
};
