#include "common/LoginDialog.h"

#include "common/CertificateMessage.h"
#include "common/CloudUtils.h"
#include "common/FocusFrame.h"
#include "common/Language.h"
#include "common/ProductInfo.h"
#include "common/ServiceEndpoints.h"
#include "common/WidgetUtils.h"
#include "common/linux/FixedSizeWindowHints.h"

#include "ui_LoginDialog.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>

#include <algorithm>

namespace {

const char kWarningStyle[] = "QLabel#label_warning { color: #ff%1; }";
const char kWarningHiddenStyle[] = "QLabel#label_warning { color: #00000000; }";
// The fixed gap between the warning icon and its line.
const int kWarningGap = 9;

QString Link(const std::string& url, const char* words) {
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(Utf8ToQString(url), QString::fromUtf8(words));
}

}  // namespace

LoginDialog::LoginDialog(QWidget* parent, const std::string& email, const std::string& password,
                         bool terms_accepted, bool outdated)
    : CloDialog(parent, Qt::WindowFlags()), ui_(std::make_shared<Ui::LoginDialog>()) {
    InitLoginResources();
    ui_->setupUi(this);
    // The linked pages are service addresses, which the build or the environment configure.
    ui_->label_forgot->setText(Link(ServiceEndpoints::PasswordReminder(), "I forgot my password"));
    ui_->link_license->setText(Link(ServiceEndpoints::TermsOfUse(), "License Agreement"));
    ui_->link_signup->setText(Link(ServiceEndpoints::SignUp(), "Sign up"));
    // The toolkit's own opening of links would fail in silence on a desktop with nothing to open
    // them: the program's opener, with its fallback, opens them instead.
    for (LinkLabel* link : {ui_->label_forgot, ui_->link_license, ui_->link_signup})
        connect(link, &QLabel::linkActivated, this, &LoginDialog::OpenPage);

    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);
    HideError();

    connect(ui_->edit_login, &QLineEdit::textChanged, this, &LoginDialog::EnableSignInButtonIfNeeded);
    connect(ui_->edit_passwd, &QLineEdit::textChanged, this, &LoginDialog::EnableSignInButtonIfNeeded);
    connect(ui_->button_signin, &QPushButton::clicked, this, &LoginDialog::OnButtonSigninClicked);
    connect(ui_->button_settings, &QPushButton::clicked, this, &LoginDialog::ClickedSettings);
    connect(&error_timer_, &QTimer::timeout, this, &LoginDialog::HideError);

    ui_->label_logo->setPixmap(LoadPixmap(logo_path_, logo_size_));
    ui_->label_warning_icon->setPixmap(LoadPixmap(warning_icon_path_, warning_icon_size_));

    ui_->edit_login->setText(Utf8ToQString(email));
    ui_->edit_passwd->setText(Utf8ToQString(password));

    setWindowTitle(QCoreApplication::translate("LoginDialog", ProductInfo::GetDisplayName()));
    if (outdated) QTimer::singleShot(500, this, &LoginDialog::ShowOutdateMessage);

    connect(ui_->checkbox, &QCheckBox::toggled, this, &LoginDialog::EnableSignInButtonIfNeeded);
    ui_->checkbox->setChecked(terms_accepted);

    widget_utils::SetFontRecursive(this);
    ReserveTwoErrorLines();
    spinner_.Init(ui_->button_signin);
    // White reads on the blue background and beside the white fields.
    new FocusFrame(this, Qt::white);
    FixedSizeWindowHints::Apply(this);
}

LoginDialog::~LoginDialog() = default;

void LoginDialog::ReserveTwoErrorLines() {
    // An error may wrap onto a second line (the Russian rate-limit text does). Its row keeps the
    // room of two lines at all times, taken from the empty margin above the logo, so that neither
    // the logo nor the form moves when an error comes or goes; a one-line error stands in the
    // middle of that room, its sign beside it.
    ui_->label_warning->ensurePolished();
    const int two_lines = 2 * QFontMetrics(ui_->label_warning->font()).lineSpacing() + 1;
    const int extra = two_lines - ui_->label_warning->minimumHeight();
    for (QWidget* part : {static_cast<QWidget*>(ui_->label_warning_icon), static_cast<QWidget*>(ui_->label_warning)})
        ui_->hlayout_warning->setAlignment(part, Qt::AlignVCenter);
    if (extra <= 0) return;
    ui_->spacer_warning_left->changeSize(ui_->spacer_warning_left->sizeHint().width(), two_lines,
                                         QSizePolicy::Expanding, QSizePolicy::Fixed);
    QMargins margins = layout()->contentsMargins();
    margins.setTop(std::max(0, margins.top() - extra));
    layout()->setContentsMargins(margins);
    ui_->hlayout_warning->invalidate();
}

bool LoginDialog::IsTermsAccepted() const { return ui_->checkbox->isChecked(); }

void LoginDialog::GetLogin(std::string& login) const { login = QStringToUtf8(ui_->edit_login->text()); }

std::string LoginDialog::GetPassword() const { return QStringToUtf8(ui_->edit_passwd->text()); }

void LoginDialog::EnableSignInButtonIfNeeded() {
    const bool enable =
        !ui_->edit_login->text().isEmpty() && !ui_->edit_passwd->text().isEmpty() && ui_->checkbox->isChecked();
    if (enable != ui_->button_signin->isEnabled()) ui_->button_signin->setEnabled(enable);
}

void LoginDialog::OnButtonSigninClicked() {
    if (waiting_) return;
    if (ui_->edit_login->text().isEmpty() || ui_->edit_passwd->text().isEmpty()) return;
    spinner_.Start();
    waiting_ = true;
    // The password goes out exactly as typed: blanks may be part of it. Only the e-mail is trimmed.
    const std::string password = QStringToUtf8(ui_->edit_passwd->text());
    const std::string login = QStringToUtf8(ui_->edit_login->text().trimmed());
    Q_EMIT Authorize(login, password);
}

void LoginDialog::SetError(std::string error_text) {
    ui_->label_warning->setStyleSheet(QString::fromLatin1(kWarningStyle).arg(QStringLiteral("ffffff")));
    ui_->label_warning->setText(Utf8ToQString(error_text));
    const QMargins margins = layout()->contentsMargins();
    widget_utils::FitLabelToText(ui_->label_warning, width() - margins.left() - margins.right() -
                                                         ui_->label_warning_icon->width() - kWarningGap);
    ui_->label_warning_icon->show();
    spinner_.Stop();
    waiting_ = false;
    error_timer_.start(kErrorVisibleMs);
}

void LoginDialog::HideError() {
    // Transparent text keeps the line's place, so nothing below it moves.
    ui_->label_warning->setStyleSheet(QString::fromLatin1(kWarningHiddenStyle));
    ui_->label_warning_icon->hide();
}

void LoginDialog::OnSLLErrorOcured() {
    spinner_.Stop();
    waiting_ = false;
    ShowCertificateFailureMessage(this);
    SetError(Language::Translate("SSL error"));
}

void LoginDialog::ShowOutdateMessage() {
    const QString text =
        Utf8ToQString(Language::Translate("Application is out of date. Please <a href='%1'>download</a> the latest version"))
            .arg(GetDownloadPageUrl());
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::translate("LoginDialog", ProductInfo::GetDisplayName()), text,
                    QMessageBox::Ok, this);
    box.setIconPixmap(windowIcon().pixmap(64, 64));
    // Its "download" link too goes through the program's opener, not the toolkit's.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setOpenExternalLinks(false);
        connect(label, &QLabel::linkActivated, this, &LoginDialog::OpenPage);
    }
    widget_utils::FitMessageBox(&box);
    box.exec();
}

void LoginDialog::reject() {
    Q_EMIT WantExit();
    // The request to quit goes out once, however often the dialog is cancelled.
    disconnect(this, &LoginDialog::WantExit, nullptr, nullptr);
    QDialog::reject();
}
