#include "common/AvatarDecode.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

QImage DecodeAvatarBounded(const std::vector<char>& data) {
    if (data.empty() || data.size() > kMaxAvatarBytes) return QImage();
    QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<int>(data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // The header's size decides before any pixel is decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxAvatarSide || size.height() > kMaxAvatarSide) return QImage();
    QImage image;
    if (!reader.read(&image)) return QImage();
    if (image.width() > kMaxAvatarSide || image.height() > kMaxAvatarSide) return QImage();
    return image;
}
