#pragma once

#include <QByteArray>
#include <QImage>

// A PNG of `image`, made for screenshots: the rows are filtered and deflated in horizontal
// stripes on several threads at once and the stripes joined into one zlib stream, so a 4K screen
// takes a fraction of a single-threaded encoder's time. `level` is zlib's (1 fast .. 9 small).
// Opaque images are written as 8-bit RGB, images with an alpha channel as 8-bit RGBA (not
// premultiplied); the resolution is kept when the image has one. `threads` 0 picks a number from
// the machine. False (and `out` empty) when the image is null or memory runs out.
bool EncodePng(const QImage& image, int level, QByteArray* out, int threads = 0);

// The number of threads EncodePng takes when `threads` is 0: one per core this process may run on
// (its CPU affinity, so a program limited to two cores starts two), at most eight.
int PngEncoderThreads();
