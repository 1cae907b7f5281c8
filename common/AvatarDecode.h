#pragma once

// The avatar service's bytes as a picture, decoded only within bounds: a few megabytes and a few
// thousand pixels a side are far beyond any avatar, and more is refused before it is decoded.

#include <QImage>

#include <cstddef>
#include <vector>

constexpr size_t kMaxAvatarBytes = 2u << 20;
constexpr int kMaxAvatarSide = 4096;

// A null image when the bytes are no picture or pass a bound.
QImage DecodeAvatarBounded(const std::vector<char>& data);
