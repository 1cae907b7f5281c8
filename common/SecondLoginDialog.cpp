#include "common/SecondLoginDialog.h"

#include "common/AuthorizationController.h"
#include "common/CertificateMessage.h"
#include "common/CloudUtils.h"
#include "common/DispatcherUrl.h"
#include "common/FocusFrame.h"
#include "common/Language.h"
#include "common/Logger.h"
#include "common/ProductInfo.h"
#include "common/ServiceEndpoints.h"
#include "common/URLProcessor.h"
#include "common/URLProcessorFactory.h"
#include "common/VadezuZozode.h"
#include "common/WidgetUtils.h"
#include "common/linux/FixedSizeWindowHints.h"

#include "ui_SecondLoginDialog.h"

#include <QCoreApplication>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QLayout>
#include <QPixmap>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

const size_t kReadChunk = 8192;
// The largest width and height of a captcha picture that is decoded.
const int kCaptchaMaxSide = 1000;
// The fixed gap between the warning icon and its line.
const int kWarningGap = 9;

// Stops a transfer that is still running when the time is up; the transfer then ends at its next
// poll. Disarmed (and joined) when it goes out of scope.
class TransferWatchdog {
public:
    TransferWatchdog(std::shared_ptr<URLProcessor> transfer, int limit_ms)
        : thread_([this, transfer, limit_ms] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return done_; })) {
                  fired_ = true;
                  transfer->Stop();
              }
          }) {}
    ~TransferWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    bool Fired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace

SecondLoginDialog::SecondLoginDialog(QWidget* parent, std::string tsa_token,
                                     std::shared_ptr<URLProcessorFactory> factory, std::string login,
                                     std::string captcha_url, bool using_totp, bool enable_sms,
                                     std::shared_ptr<AuthorizationController> controller)
    : CloDialog(parent, Qt::WindowFlags()),
      auth_controller_(std::move(controller)),
      login_(std::move(login)),
      tsa_token_(std::move(tsa_token)),
      ui_(new Ui::SecondLoginDialog) {
    InitLoginResources();
    ui_->setupUi(this);
    SetupResendLink(enable_sms, using_totp);
    HideError();
    ui_->label_logo->setPixmap(LoadPixmap(logo_path_, logo_size_));
    ui_->label_warning_icon->setPixmap(LoadPixmap(warning_icon_path_, warning_icon_size_));
    ui_->edit_captcha->setAttribute(Qt::WA_MacShowFocusRect, false);
    ui_->edit_code->setAttribute(Qt::WA_MacShowFocusRect, false);
    setWindowTitle(QCoreApplication::translate("SecondLoginDialog", ProductInfo::GetDisplayName()));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setAttribute(Qt::WA_DeleteOnClose);

    connect(ui_->button_signin, &QPushButton::clicked, this, &SecondLoginDialog::OnSignInClicked);
    connect(ui_->refresh_button, &LinkLabel::Clicked, this, &SecondLoginDialog::UpdateCaptcha);
    connect(&error_timer_, &QTimer::timeout, this, &SecondLoginDialog::HideError);
    error_timer_.setSingleShot(true);

    if (factory) {
        transfer_ = factory->Create(true);
        if (transfer_) transfer_->Open(&captcha_headers_);
    }
    ui_->edit_login->setText(Utf8ToQString(login_));
    ui_->edit_login->setCursorPosition(0);  // a long address shows its beginning

    captcha_url_ = std::move(captcha_url);
    captcha_shown_ = !captcha_url_.empty();
    UpdateCaptcha();

    widget_utils::SetFontRecursive(this);
    spinner_.Init(ui_->button_signin);
    // White reads on the blue background and beside the white fields.
    new FocusFrame(this, Qt::white);
    FixedSizeWindowHints::Apply(this);
    // The code the user types at once must land in its field, not in the read-only address.
    ui_->edit_code->setFocus();
    VadezuZozode::Instance().Counter("second_login_created", 1, "");
}

SecondLoginDialog::~SecondLoginDialog() {
    if (transfer_) transfer_->Close();
    delete ui_;
}

void SecondLoginDialog::SetupResendLink(bool enable_sms, bool using_totp) {
    if (enable_sms) {
        ui_->button_resend->setText(using_totp ? tr("Send the SMS") : tr("Resend the SMS"));
        connect(ui_->button_resend, &LinkLabel::Clicked, this,
                [this] { ui_->button_resend->setText(tr("Resend the SMS")); });
        connect(ui_->button_resend, &LinkLabel::Clicked, this, &SecondLoginDialog::OnResendActivated);
    } else {
        ui_->button_resend->setText(tr("How to get the code"));
        connect(ui_->button_resend, &LinkLabel::Clicked, this,
                [this] { Q_EMIT OpenPage(Utf8ToQString(ServiceEndpoints::TwoFactorHelp())); });
    }
}

void SecondLoginDialog::SetCaptchaVisible(bool visible) {
    ui_->edit_captcha->setVisible(visible);
    ui_->label_captcha->setVisible(visible);
    ui_->label_captcha_info->setVisible(visible);
    ui_->refresh_button->setVisible(visible);
    // An error already on show stays until its own timer hides it: the service often sends a new
    // captcha together with the reason the last attempt failed, and the user must see that reason.
}

int SecondLoginDialog::DownloadCaptcha(std::string* body) {
    if (!transfer_) return URLProcessor::OtherFailed;
    transfer_->Resume();
    int result = URLProcessor::OtherFailed;
    {
        TransferWatchdog watchdog(transfer_, captcha_time_limit_ms_);
        transfer_->Get(DispatcherUrl(captcha_url_), false, false, ByteRange(), false);
        std::vector<char> chunk(kReadChunk);
        bool too_large = false;
        for (;;) {
            StreamBuffer buffer{chunk.data(), chunk.size()};
            uint64_t count = 0;
            if (transfer_->Read(buffer, &count) != 1) break;
            if (body->size() + count > kCaptchaMaxBytes) {
                too_large = true;
                transfer_->Stop();
                break;
            }
            body->append(chunk.data(), static_cast<size_t>(count));
        }
        result = transfer_->Finish();
        if (watchdog.Fired()) LOG_WARNING << "Captcha download took longer than " << captcha_time_limit_ms_ << " ms.";
        if (too_large) {
            LOG_WARNING << "Captcha answer is larger than " << kCaptchaMaxBytes << " bytes.";
            result = URLProcessor::OtherFailed;
        }
    }
    transfer_->Resume();
    return result;
}

void SecondLoginDialog::UpdateCaptcha() {
    captcha_headers_.clear();
    SetCaptchaVisible(captcha_shown_);
    if (!captcha_shown_) return;
    LOG_INFO << "Updating captcha";
    std::string bytes;
    const int result = DownloadCaptcha(&bytes);

    QPixmap picture;
    bool ok = true;
    if (result != URLProcessor::Succeeded) {
        LOG_ERROR << "Captcha get error: " << result << ".";
        ok = false;
    } else {
        LOG_INFO << "Setting image to dialog";
        QImage image;
        // A captcha is a small picture; its header says how large it would decode, so a small
        // file that unpacks to gigabytes is refused before a pixel is decoded.
        const QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size()));
        QBuffer buffer;
        buffer.setData(data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        if (size.width() > kCaptchaMaxSide || size.height() > kCaptchaMaxSide) {
            LOG_ERROR << "Captcha image too large: " << size.width() << "x" << size.height() << " pixels.";
        } else {
            image = reader.read();
        }
        if (image.isNull()) {
            LOG_ERROR << "Captcha Image is null.";
            ok = false;
        } else {
            image = image.scaled(ui_->label_captcha->width() - 2, ui_->label_captcha->height() - 2,
                                 Qt::IgnoreAspectRatio, Qt::FastTransformation);
            picture = QPixmap::fromImage(image);
            if (picture.isNull()) {
                LOG_ERROR << "Captcha Pixmap is null.";
                ok = false;
            }
        }
    }
    ui_->label_captcha->setAlignment(Qt::AlignCenter);
    ui_->label_captcha->setPixmap(picture);
    if (ui_->label_captcha->pixmap(Qt::ReturnByValue).isNull()) {
        LOG_ERROR << "Failed setting pixmap to dialog.";
        ok = false;
    }
    if (!ok) SetError(Language::Translate("Failed load captcha image"));
}

std::pair<std::string, std::string> SecondLoginDialog::GetCaptcha() const {
    std::string captcha_id;
    if (!captcha_headers_.empty()) {
        captcha_id = getValueFromHeader(captcha_headers_, captcha_id_header_key_, captcha_id_length_);
        if (captcha_id.empty()) LOG_WARNING << "Failed parsing captcha ID";
    }
    return {captcha_id, QStringToUtf8(ui_->edit_captcha->text())};
}

std::string SecondLoginDialog::GetCode() const { return QStringToUtf8(ui_->edit_code->text()); }

void SecondLoginDialog::OnSignInClicked() {
    // One request at a time: a second click or Return while the first runs sends nothing.
    if (waiting_) return;
    const bool invalid = ui_->edit_code->text().isEmpty() ||
                         (ui_->label_captcha->isVisibleTo(this) && ui_->edit_captcha->text().isEmpty());
    if (invalid) {
        SetError(Language::Translate("Invalid confirmation code"));
        return;
    }
    const std::string code = QStringToUtf8(ui_->edit_code->text().trimmed());
    const auto captcha = GetCaptcha();
    spinner_.Start();
    waiting_ = true;
    if (auth_controller_) auth_controller_->SignInSecondFactor(login_, tsa_token_, code, captcha.second, captcha.first);
}

void SecondLoginDialog::OnResendActivated() {
    if (auth_controller_) auth_controller_->ResendCode(login_, tsa_token_);
}

void SecondLoginDialog::EndWaiting() {
    spinner_.Stop();
    waiting_ = false;
}

void SecondLoginDialog::accept() {
    EndWaiting();
    CloDialog::accept();
}

void SecondLoginDialog::SetError(std::string text) {
    EndWaiting();
    ui_->label_warning->setText(Utf8ToQString(text));
    const QMargins margins = layout()->contentsMargins();
    widget_utils::FitLabelToText(ui_->label_warning, width() - margins.left() - margins.right() -
                                                         ui_->label_warning_icon->width() - kWarningGap);
    ui_->label_warning->show();
    ui_->label_warning_icon->show();
    error_timer_.start(kErrorVisibleMs);
    LOG_WARNING << "Error second login: " << text << ".";
}

void SecondLoginDialog::OnSLLErrorOcured() {
    EndWaiting();
    ShowCertificateFailureMessage(this);
    SetError(Language::Translate("SSL error"));
}

void SecondLoginDialog::HideError() {
    ui_->label_warning->hide();
    ui_->label_warning_icon->hide();
}

void SecondLoginDialog::set_captcha_url(std::string captcha_url) {
    // Only an answer brings a new captcha: the request it answers is over.
    EndWaiting();
    captcha_url_ = std::move(captcha_url);
    captcha_shown_ = !captcha_url_.empty();
}

void SecondLoginDialog::OnSecondFactorFromAuthController(std::string tsa_token, std::string capture_url, bool,
                                                         bool) {
    // Whatever request this answers is over, also one the controller dropped for a newer one
    // (Resend while Sign in was pending): the dialog must take the next code.
    EndWaiting();
    // A new demand may come with a new second-factor token; the next attempt must send the newest.
    if (!tsa_token.empty()) tsa_token_ = std::move(tsa_token);
    if (capture_url.empty()) return;
    captcha_url_ = std::move(capture_url);
    captcha_shown_ = true;
    UpdateCaptcha();
}

void SecondLoginDialog::reject() {
    Q_EMIT WantExit();
    disconnect(this, &SecondLoginDialog::WantExit, nullptr, nullptr);
    QDialog::reject();
}
