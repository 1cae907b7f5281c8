// The avatar service's bytes through the bounded decoder: never a crash, and never a picture
// beyond the bounds.
#include "common/AvatarDecode.h"

#include <QGuiApplication>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<char> bytes(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    const QImage image = DecodeAvatarBounded(bytes);
    if (!image.isNull() && (image.width() > kMaxAvatarSide || image.height() > kMaxAvatarSide)) __builtin_trap();
    return 0;
}
