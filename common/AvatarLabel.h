#pragma once

// The signed-in user's picture as a circle. The picture is fetched by e-mail from the avatar
// service through the application's web downloader; the last one is kept in the application's
// avatar cache, so that a label opened again for the same e-mail shows it at once.

#include "common/AvatarDecode.h"
#include "common/WebContent.h"

#include <QLabel>
#include <QPixmap>
#include <QPointer>

#include <string>

class AvatarLabel : public QLabel {
    Q_OBJECT
public:
    explicit AvatarLabel(QWidget* parent = nullptr);
    ~AvatarLabel() override;

    void Init(std::string email, WebContentProvider* provider);

    // The picture cut to the ellipse inscribed in it, scaled to the widget's maximum size in device
    // pixels.
    static QPixmap MakeRoundPixmap(QWidget* widget, const QPixmap& picture);
    // The picture in `data`, or a null pixmap when the bytes are no picture or exceed the bounds.
    static QPixmap DecodeBounded(const WebDownload::DataBytes& data);

    const std::string& Email() const { return email_; }

public Q_SLOTS:
    void OnAvatarReady(WebDownload::DataBytesPtr data);
    void OnAvatarFailed(URLProcessor::Result reason);

private:
    std::string url_prefix_;
    std::string email_;
    // The application's cache, filled with each downloaded answer that made a picture.
    AvatarCache* cache_ = nullptr;
    // What the label showed before the first account's picture, and the last download asked for.
    QPixmap default_picture_;
    QPointer<WebDownload> download_;
};
