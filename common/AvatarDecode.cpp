#include "common/AvatarDecode.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <atomic>

namespace {

std::atomic<size_t> g_decodes{0};

// The bytes as a picture of exactly this format. The reader never picks a decoder from the content:
// a vector format there (its plug-in may be installed) could take minutes of the GUI thread for
// one small answer, or open files that the answer names.
QImage DecodeAs(const QByteArray& bytes, const char* format) {
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    // The header's size decides before any pixel is decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxAvatarSide || size.height() > kMaxAvatarSide) return QImage();
    QImage image;
    if (!reader.read(&image)) return QImage();
    if (image.width() > kMaxAvatarSide || image.height() > kMaxAvatarSide) return QImage();
    return image;
}

}  // namespace

QImage DecodeAvatarBounded(const std::vector<char>& data) {
    if (data.empty() || data.size() > kMaxAvatarBytes) return QImage();
    ++g_decodes;
    const QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<int>(data.size()));
    for (const char* format : {"png", "jpeg"}) {
        QImage image = DecodeAs(bytes, format);
        if (!image.isNull()) return image;
    }
    return QImage();
}

size_t AvatarDecodeCount() { return g_decodes.load(); }
