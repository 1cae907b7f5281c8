#pragma once

// The avatar service's bytes as a picture, decoded only within bounds: a few megabytes and a few
// thousand pixels a side are far beyond any avatar, and more is refused before it is decoded.

#include <QImage>

#include <cstddef>
#include <vector>

constexpr size_t kMaxAvatarBytes = 2u << 20;
constexpr int kMaxAvatarSide = 4096;

// A null image when the bytes are no PNG or JPEG picture or pass a bound. No other format is ever
// tried, whatever the bytes say they are.
QImage DecodeAvatarBounded(const std::vector<char>& data);
// How many answers DecodeAvatarBounded has taken on since the start (each one costs a decode).
size_t AvatarDecodeCount();
