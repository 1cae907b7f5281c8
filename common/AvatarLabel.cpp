/*
 * Shows one account's picture as a circle. Init records the e-mail, shows cached bytes at once
 * when they belong to that e-mail, and starts a fresh download. OnAvatarReady decodes the bytes
 * within the bounds, rounds them, and writes them back to the application's avatar cache.
 */
#include "common/AvatarLabel.h"

#include "common/AvatarDecode.h"
#include "common/CloudUtils.h"
#include "common/Logger.h"
#include "common/ServiceEndpoints.h"

#include <QPainter>

#include <cmath>

AvatarLabel::AvatarLabel(QWidget* parent)
    : QLabel(parent), url_prefix_(ServiceEndpoints::Avatar() + "?width=180&height=180&email=") {}

AvatarLabel::~AvatarLabel() = default;

void AvatarLabel::Init(std::string email, WebContentProvider* provider) {
    // The same account again (signed in anew while the settings are open) keeps its picture.
    if (!email_.empty() && email_ == email) return;
    if (email_.empty()) {
        // On the first account, the label's current picture becomes the default that later
        // accounts fall back to.
        default_picture_ = pixmap(Qt::ReturnByValue);
    } else {
        // Another account: the default picture until its own comes, and nothing of the last one's.
        setPixmap(default_picture_);
        // The old download's late answers must not replace the new account's picture. The pointer
        // is null once that download object is gone.
        if (download_) disconnect(download_, nullptr, this, nullptr);
    }
    email_ = std::move(email);
    if (email_.empty() || !provider) return;
    AvatarCache* cache = provider->GetAvatarCache();
    if (cache) {
        // A cache hit shows the picture at once, and a fresh download still follows. A cache
        // holding another e-mail's bytes is emptied.
        if (cache->valid && cache->data && cache->avatar_email == email_)
            OnAvatarReady(std::make_shared<WebDownload::DataBytes>(*cache->data));
        else
            cache->Clear();
    }
    AsyncWebDownloader* downloader = provider->GetAsyncWebDownloader();
    if (!downloader) return;
    cache_ = cache;
    // The e-mail is one query value: "+" or "&" in it must not change the query.
    std::string encoded;
    UrlEncode(email_, &encoded);
    auto download = downloader->CreateDownload(url_prefix_ + encoded);
    download_ = download.get();
    connect(download.get(), &WebDownload::Ready, this, &AvatarLabel::OnAvatarReady);
    connect(download.get(), &WebDownload::Failed, this, &AvatarLabel::OnAvatarFailed);
    downloader->StartDownload(download);
}

QPixmap AvatarLabel::DecodeBounded(const WebDownload::DataBytes& data) {
    const QImage image = DecodeAvatarBounded(data);
    return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
}

void AvatarLabel::OnAvatarReady(WebDownload::DataBytesPtr data) {
    const QPixmap picture = data ? DecodeBounded(*data) : QPixmap();
    // Null or undecodable bytes leave whatever picture the label already shows.
    if (picture.isNull()) {
        LOG_WARNING << "error loading avatar for " << email_ << ": image corrupted";
        return;
    }
    setPixmap(MakeRoundPixmap(this, picture));
    // Only bytes that made a picture are kept: the next opening would only fail on others again.
    if (cache_ && data) {
        cache_->data = data;
        cache_->valid = true;
        cache_->avatar_email = email_;
    }
}

void AvatarLabel::OnAvatarFailed(URLProcessor::Result reason) {
    LOG_WARNING << "error loading avatar for " << email_
                << ": image downloading failed (URLProcessor result=(int)" << static_cast<int>(reason) << ")";
}

QPixmap AvatarLabel::MakeRoundPixmap(QWidget* widget, const QPixmap& picture) {
    QPixmap result(picture.size());
    result.fill(Qt::transparent);
    {
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setBrush(QBrush(QColor(0, 0, 0, 255), Qt::SolidPattern));
        painter.drawEllipse(QRect(0, 0, result.width(), result.height()));
        // SourceIn keeps the picture's pixels only where the opaque ellipse was drawn, so the
        // corners stay transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.drawPixmap(0, 0, picture);
    }
    // The ratio is rounded and is at least 1. For example, 1.5 becomes 2 and 0.4 becomes 1.
    const int ratio = std::max(1, static_cast<int>(std::lround(widget->devicePixelRatioF())));
    // The maximum size is capped at kMaxAvatarSide, because an unset maximum is huge. For example,
    // a maximum width of 90 at ratio 2 gives 180 device pixels.
    const int width = static_cast<int>(std::lround(static_cast<double>(std::min(widget->maximumWidth(), kMaxAvatarSide)) * ratio));
    const int height = static_cast<int>(std::lround(static_cast<double>(std::min(widget->maximumHeight(), kMaxAvatarSide)) * ratio));
    result = result.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    result.setDevicePixelRatio(ratio);
    LOG_INFO << "[DEBUG] AvatarLabel devicePixelRatio(): " << ratio;
    LOG_INFO << "[DEBUG] AvatarLabel result_size: " << result.width() << " " << result.height();
    return result;
}
