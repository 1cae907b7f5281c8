#pragma once

#include "common/CloDialog.h"
#include "common/Spinner.h"

#include <QSize>
#include <QString>
#include <QTimer>

#include <memory>
#include <string>

namespace Ui {
class LoginDialog;
}

// The window in which the user signs in with e-mail address and password. Not modal; deletes
// itself when closed. It emits Authorize with the trimmed texts, turns a spinner on its Sign in
// button while the request runs, and shows the authorization controller's error texts in a warning
// line that clears itself 5 seconds after the latest one. Cancelling it means quitting the program.
class LoginDialog : public CloDialog {
    Q_OBJECT
public:
    static constexpr int kErrorVisibleMs = 5000;

    LoginDialog(QWidget* parent, const std::string& email, const std::string& password, bool terms_accepted,
                bool outdated);
    ~LoginDialog() override;

    bool IsTermsAccepted() const;
    void GetLogin(std::string& login) const;
    std::string GetPassword() const;

    // The form, for tests.
    Ui::LoginDialog* Form() const { return ui_.get(); }
    bool IsWaiting() const { return waiting_; }
    const QTimer& ErrorTimer() const { return error_timer_; }

Q_SIGNALS:
    void Authorize(std::string login, std::string password);
    void ClickedSettings();
    void WantExit();
    // One of the form's links was clicked: the application opens the page, with its fallback when
    // nothing on the desktop opens it.
    void OpenPage(const QString& url);

public Q_SLOTS:
    void EnableSignInButtonIfNeeded();
    void HideError();
    void OnButtonSigninClicked();
    void OnSLLErrorOcured();
    void reject() override;
    void SetError(std::string error_text);
    void ShowOutdateMessage();

private:
    void ReserveTwoErrorLines();

    const QString logo_path_ = QStringLiteral(":/assets/logo.png");
    const QSize logo_size_{316, 29};
    const QString warning_icon_path_ = QStringLiteral(":/assets/login_warning_icon.png");
    const QSize warning_icon_size_{16, 15};
    Spinner spinner_;
    std::shared_ptr<Ui::LoginDialog> ui_;
    QTimer error_timer_;
    bool waiting_ = false;
};
