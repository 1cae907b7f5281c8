#pragma once

#include <QByteArray>
#include <QImage>

#include <cstddef>
#include <cstdint>

// A PNG of `image`, made for screenshots: the rows are filtered and deflated (libdeflate) in
// horizontal stripes on several threads at once and the stripes joined into one zlib stream, so a
// 4K screen takes a fraction of a single-threaded encoder's time. `level` is libdeflate's (1 fast
// .. 12 small) for text, interfaces and gradients; rows that look like photos or smooth pictures
// are deflated at most at levels 6 and 4, where a deeper search costs much and finds little. The stripes' buffers are kept for the next encode until
// ReleasePngEncoderBuffers().
// Opaque images are written as 8-bit RGB, images with an alpha channel as 8-bit RGBA (not
// premultiplied); the resolution is kept when the image has one. `threads` 0 picks a number from
// the machine. False (and `out` empty) when the image is null or memory runs out.
bool EncodePng(const QImage& image, int level, QByteArray* out, int threads = 0);

// The level screenshots are encoded with: the fastest whose file stays within 1 % of the usual
// encoder's default size on desktops and a radial gradient wallpaper (bench/png_levels.sh), and
// within 3 % on text, interfaces and photos (bench_png_floor). Below 7 the match search gives up
// too early on smooth gradients (a radial wallpaper comes out 3 % larger at 6, a fifth at 4, a
// third at 3); on the desktops levels 2-4 save 2-22 % of the encode, level 1 none.
const int kScreenshotPngLevel = 7;

// The number of threads EncodePng takes when `threads` is 0: one per core this process may run on
// (its CPU affinity, so a program limited to two cores starts two), at most eight.
int PngEncoderThreads();

// Hands back the buffers kept from earlier encodes (any thread; an encode running meanwhile keeps
// its own until it ends).
void ReleasePngEncoderBuffers();
// Where the final block of the complete raw deflate stream `deflated` begins and ends (in bits);
// false when the stream is cut short or is no deflate stream. Stripes are joined with it.
bool FindFinalDeflateBlock(const uint8_t* deflated, size_t size, uint64_t* final_start, uint64_t* final_end);

// The bytes of buffers kept now; for tests.
size_t PngEncoderKeptBytes();
