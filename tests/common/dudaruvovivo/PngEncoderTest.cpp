#include "common/dudaruvovivo/PngEncoder.h"
#include "tests/support/TestSupport.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <gtest/gtest.h>
#include <zlib.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A picture with smooth, flat and noisy parts, so that every row filter gets chosen somewhere.
QImage Picture(int width, int height, QImage::Format format, bool translucent) {
    QImage image(width, height, QImage::Format_ARGB32);
    std::mt19937 random(static_cast<unsigned>(width * 31 + height));
    for (int y = 0; y < height; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int alpha = translucent ? (x * 7 + y * 3) % 256 : 255;
            if (y % 50 < 20) {
                row[x] = qRgba(x % 256, y % 256, (x + y) % 256, alpha);
            } else if (y % 50 < 35) {
                row[x] = qRgba(40, 90, 200, alpha);
            } else {
                const unsigned v = random();
                row[x] = qRgba(v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, alpha);
            }
        }
    }
    return image.convertToFormat(format);
}

QImage Decoded(const QByteArray& png) {
    QImage image;
    EXPECT_TRUE(image.loadFromData(png, "PNG"));
    return image;
}

uint32_t Get32(const QByteArray& data, int at) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.constData() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct Chunk {
    std::string type;
    QByteArray data;
};

// The file's chunks, each CRC checked.
std::vector<Chunk> Chunks(const QByteArray& png) {
    std::vector<Chunk> chunks;
    EXPECT_EQ(png.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    int at = 8;
    while (at + 12 <= png.size()) {
        const int length = static_cast<int>(Get32(png, at));
        Chunk chunk{png.mid(at + 4, 4).toStdString(), png.mid(at + 8, length)};
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.constData() + at + 4),
                                static_cast<uInt>(length + 4));
        EXPECT_EQ(Get32(png, at + 8 + length), crc) << chunk.type;
        chunks.push_back(chunk);
        at += 12 + length;
    }
    EXPECT_EQ(at, png.size());
    return chunks;
}

size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(PngEncoder, DecodesToTheSamePixelsForEveryFormatSizeAndThreadCount) {
    testsupport::EnsureQtApp();
    struct Case {
        QImage::Format format;
        bool translucent;
        int width, height, threads, level;
    };
    const Case cases[] = {
        {QImage::Format_RGB32, false, 640, 400, 4, 3},  // the screen grab's own format
        {QImage::Format_RGB32, false, 640, 400, 1, 3},
        {QImage::Format_RGB32, false, 333, 257, 4, 1},  // stripes of unequal height
        {QImage::Format_RGB32, false, 333, 257, 3, 9},
        {QImage::Format_ARGB32, true, 300, 300, 4, 6},
        {QImage::Format_ARGB32_Premultiplied, true, 200, 150, 2, 3},
        {QImage::Format_RGB888, false, 129, 70, 4, 3},
        {QImage::Format_Indexed8, false, 64, 64, 4, 3},
        {QImage::Format_RGB32, false, 1, 1, 4, 3},
        {QImage::Format_RGB32, false, 1, 500, 4, 3},  // a row narrower than a pixel's bytes of context
        {QImage::Format_ARGB32, true, 700, 1, 4, 3},
        {QImage::Format_RGB32, false, 64, 4096, 8, 3},
        {QImage::Format_RGB32, false, 1921, 129, 2, 6},  // odd width, two stripes of the fewest rows
        {QImage::Format_ARGB32, true, 333, 200, 8, 6},   // fewer stripes than threads
        {QImage::Format_RGB32, false, 97, 3, 8, 6},      // fewer rows than threads
        {QImage::Format_RGB32, false, 257, 300, 4, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.width << "x" << c.height << ", "
                                        << c.threads << " threads, level " << c.level);
        const QImage source = Picture(c.width, c.height, c.format, c.translucent);
        QByteArray png;
        ASSERT_TRUE(EncodePng(source, c.level, &png, c.threads));
        const QImage back = Decoded(png);
        ASSERT_EQ(back.size(), source.size());
        EXPECT_EQ(back.hasAlphaChannel(), source.hasAlphaChannel());
        const QImage::Format compare = source.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
        EXPECT_TRUE(back.convertToFormat(compare) == source.convertToFormat(compare));
    }
}

TEST(PngEncoder, WritesOneValidZlibStreamOverAllStripes) {
    testsupport::EnsureQtApp();
    const QImage source = Picture(500, 400, QImage::Format_RGB32, false);
    QByteArray png;
    ASSERT_TRUE(EncodePng(source, 3, &png, 4));
    const std::vector<Chunk> chunks = Chunks(png);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    QByteArray idat;
    for (const Chunk& chunk : chunks)
        if (chunk.type == "IDAT") idat += chunk.data;
    // zlib's own reader checks the header and the Adler-32 of the joined stripes.
    const uLong expected = 400ul * (500ul * 3 + 1);
    std::vector<Bytef> raw(expected + 16);
    uLongf length = static_cast<uLongf>(raw.size());
    ASSERT_EQ(uncompress(raw.data(), &length, reinterpret_cast<const Bytef*>(idat.constData()),
                         static_cast<uLong>(idat.size())),
              Z_OK);
    EXPECT_EQ(length, expected);
    for (uLong row = 0; row < 400; ++row) EXPECT_LE(raw[row * (500 * 3 + 1)], 4) << "filter byte of row " << row;
}

// Every kind of deflate block ends some stripe: stored (noise), fixed codes (a stripe of one
// colour), dynamic codes (the rest), so the join finds the final block after each of them.
TEST(PngEncoder, JoinsStripesThatEndInEveryKindOfBlock) {
    testsupport::EnsureQtApp();
    const int width = 301, height = 64 * 6;
    QImage source(width, height, QImage::Format_ARGB32);
    std::mt19937 random(11);
    for (int y = 0; y < height; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(source.scanLine(y));
        const int stripe = y / 64;
        for (int x = 0; x < width; ++x) {
            const unsigned v = random();
            switch (stripe % 3) {
                case 0: row[x] = v; break;                                       // noise, alpha too
                case 1: row[x] = qRgba(20, 40, 60, 255); break;                   // one colour
                default: row[x] = qRgba(x % 256, (x * y) % 256, y % 7 * 30, 255);  // patterns
            }
        }
    }
    for (const int level : {1, 6, 12}) {
        SCOPED_TRACE(level);
        QByteArray png;
        ASSERT_TRUE(EncodePng(source, level, &png, 6));
        EXPECT_TRUE(Decoded(png).convertToFormat(QImage::Format_ARGB32) == source);
        // Six stripes joined, each join an empty stored block; not the whole picture encoded
        // again in one piece because a join failed.
        QByteArray idat;
        for (const Chunk& chunk : Chunks(png))
            if (chunk.type == "IDAT") idat += chunk.data;
        EXPECT_GE(idat.count(QByteArray("\x00\x00\xff\xff", 4)), 5);
    }
}

// What a screen shows: a gradient background, a window with text, and a noisy photo.
QImage Desktop(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 0, height);
    gradient.setColorAt(0, QColor("#3a6ea5"));
    gradient.setColorAt(1, QColor("#0f2438"));
    painter.fillRect(image.rect(), gradient);
    painter.fillRect(QRect(width / 10, height / 8, width / 2, height * 4 / 7), QColor("#e8e8e8"));
    painter.setPen(QColor("#202020"));
    QFont font = painter.font();
    font.setPixelSize(height / 40);
    painter.setFont(font);
    for (int line = 0; line < 12; ++line) {
        painter.drawText(width / 8, height / 5 + line * height / 30, QString("Quarterly figures, row %1: 4 512 / 7 %").arg(line));
    }
    painter.end();
    std::mt19937 random(7);
    for (int y = height * 3 / 4; y < height * 3 / 4 + height / 6; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = width * 6 / 10; x < width * 6 / 10 + width / 3; ++x) row[x] = 0xff000000u | (random() & 0xffffffu);
    }
    return image;
}

// A smooth radial gradient over the whole screen, as a wallpaper: the faster levels lose most
// matches between its rows (a third larger than the default encoder's file at level 3).
QImage RadialWallpaper(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QRadialGradient gradient(width * 0.4, height * 0.4, width * 0.7);
    gradient.setColorAt(0, QColor("#ffcc66"));
    gradient.setColorAt(1, QColor("#223366"));
    painter.fillRect(image.rect(), gradient);
    return image;
}

// A terminal full of text: light glyphs on a dark background, line after line.
QImage Terminal(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor("#1e1e1e"));
    QPainter painter(&image);
    QFont font("monospace");
    font.setPixelSize(14);
    painter.setFont(font);
    const QColor colours[] = {QColor("#d4d4d4"), QColor("#6a9955"), QColor("#569cd6"), QColor("#ce9178")};
    for (int line = 0, y = 16; y < height; ++line, y += 17) {
        painter.setPen(colours[line % 4]);
        painter.drawText(4, y, QString("%1  drwxr-x--- 2 user staff %2 Dec %3 10:%4 report-%5.log  [ok] build %6 -> %7")
                                   .arg(line, 4).arg(line * 4093 % 100000, 6).arg(line % 28 + 1, 2)
                                   .arg(line * 7 % 60, 2, 10, QChar('0')).arg(line * 31).arg(line * 13 % 997)
                                   .arg(line * line % 50));
    }
    return image;
}

// A photo-like picture: smooth shapes of light with a little sensor noise on every pixel.
QImage Photo(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 random(5);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (int y = 0; y < height; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const double light = 0.5 + 0.25 * std::sin(x * 0.011 + y * 0.004) + 0.2 * std::cos(y * 0.017 - x * 0.006);
            const auto channel = [&](double scale) {
                return std::max(0, std::min(255, static_cast<int>(light * scale) + noise(random)));
            };
            row[x] = qRgb(channel(250), channel(190), channel(120));
        }
    }
    return image;
}

// The screenshot's file, at the program's level, is no more than 3 % larger than the usual
// encoder's default would make it, and decodes to the same pixels.
TEST(PngEncoder, StaysWithinThreePercentOfTheDefaultEncodersSize) {
    testsupport::EnsureQtApp();
    struct Case {
        const char* name;
        QImage image;
    };
    const Case cases[] = {
        {"desktop 1920x1080", Desktop(1920, 1080)},
        {"desktop 1280x720", Desktop(1280, 720)},
        {"radial wallpaper", RadialWallpaper(1920, 1080)},
        {"terminal", Terminal(1600, 1000)},
        {"photo", Photo(1600, 1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray reference;
        QBuffer buffer(&reference);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(c.image.save(&buffer, "PNG"));
        for (const int threads : {2, 8}) {
            QByteArray png;
            ASSERT_TRUE(EncodePng(c.image, kScreenshotPngLevel, &png, threads));
            EXPECT_LE(png.size(), reference.size() * 103 / 100)
                << threads << " threads; the default encoder's file has " << reference.size();
            EXPECT_TRUE(Decoded(png).convertToFormat(QImage::Format_RGB32) == c.image);
        }
    }
}

// Buffers are kept from one encode to the next (a frame-sized buffer faulted in afresh costs more
// than the encoding), never leak into the next picture, and go when handed back.
TEST(PngEncoder, KeepsItsBuffersUntilHandedBackWithoutMixingPictures) {
    testsupport::EnsureQtApp();
    ReleasePngEncoderBuffers();
    EXPECT_EQ(PngEncoderKeptBytes(), 0u);
    const QImage large = Picture(900, 600, QImage::Format_RGB32, false);
    const QImage small = Picture(120, 90, QImage::Format_ARGB32, true);
    QByteArray first, second, again;
    ASSERT_TRUE(EncodePng(large, 3, &first, 4));
    const size_t kept = PngEncoderKeptBytes();
    EXPECT_GE(kept, 900u * 600u * 3u);
    ASSERT_TRUE(EncodePng(small, 3, &second, 4));
    EXPECT_EQ(PngEncoderKeptBytes(), kept);
    EXPECT_TRUE(Decoded(second).convertToFormat(QImage::Format_ARGB32) == small.convertToFormat(QImage::Format_ARGB32));
    ASSERT_TRUE(EncodePng(large, 3, &again, 4));
    EXPECT_EQ(again, first);
    ReleasePngEncoderBuffers();
    EXPECT_EQ(PngEncoderKeptBytes(), 0u);
    ASSERT_TRUE(EncodePng(large, 3, &again, 4));
    EXPECT_EQ(again, first);
}

// The stripe buffers are kept after an encode and a hand-back gives every page back.
TEST(PngEncoder, KeepsLargeBuffersAndHandsThemBackWhole) {
    testsupport::EnsureQtApp();
    ReleasePngEncoderBuffers();
    // Two workers take six stripes of about 183 rows of 6001 bytes: 1.1 MB each to filter, into
    // each worker's own buffer.
    const QImage source = Picture(2000, 1100, QImage::Format_RGB32, false);
    QByteArray png;
    ASSERT_TRUE(EncodePng(source, 3, &png, 2));
    EXPECT_TRUE(Decoded(png).convertToFormat(QImage::Format_RGB32) == source);
    const size_t kept = PngEncoderKeptBytes();
    // The two filter buffers and, besides them, the stripes' deflated data, each with room for
    // its stripe.
    EXPECT_GE(kept, 2u * 183u * 6001u + 1100u * 6001u);

    // What the filter wrote (at least a stripe in each worker's buffer) leaves the process's
    // resident memory.
    const size_t resident = ResidentBytes();
    ReleasePngEncoderBuffers();
    EXPECT_EQ(PngEncoderKeptBytes(), 0u);
    EXPECT_GE(resident, ResidentBytes() + 2u * 183u * 6001u);
}

TEST(PngEncoder, KeepsTheResolutionAndRejectsANullImage) {
    testsupport::EnsureQtApp();
    QImage source = Picture(80, 80, QImage::Format_RGB32, false);
    source.setDotsPerMeterX(3780);
    source.setDotsPerMeterY(2835);
    QByteArray png;
    ASSERT_TRUE(EncodePng(source, 3, &png));
    const QImage back = Decoded(png);
    EXPECT_EQ(back.dotsPerMeterX(), 3780);
    EXPECT_EQ(back.dotsPerMeterY(), 2835);

    EXPECT_FALSE(EncodePng(QImage(), 3, &png));
    EXPECT_TRUE(png.isEmpty());
}

// The stripes follow the cores the process may use, not the machine's count: a program held to
// one or two cores (taskset, a container) must not start eight threads on them.
TEST(PngEncoder, TakesOneThreadPerCoreTheProcessMayRunOn) {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    const int allowed = CPU_COUNT(&original);
    EXPECT_EQ(PngEncoderThreads(), std::min(8, allowed));

    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE && cores.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &original)) cores.push_back(cpu);
    for (size_t n = 1; n <= cores.size(); ++n) {
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (size_t i = 0; i < n; ++i) CPU_SET(cores[i], &fewer);
        ASSERT_EQ(sched_setaffinity(0, sizeof(fewer), &fewer), 0);
        EXPECT_EQ(PngEncoderThreads(), static_cast<int>(n));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}

// The walk that joins stripes reads only the stream it is given: a stream cut short anywhere, or
// bytes that are no deflate stream at all, end in "no final block" instead of a walk past the end
// (ASan) or one that never ends (cut inside a run of literals, every missing bit reads as zero).
TEST(PngEncoder, TheFinalBlockWalkStopsAtTheEndOfACutOrBrokenStream) {
    testsupport::EnsureQtApp();
    QByteArray png;
    ASSERT_TRUE(EncodePng(Picture(200, 150, QImage::Format_RGB32, false), 6, &png, 1));
    QByteArray zlib;
    for (const Chunk& chunk : Chunks(png))
        if (chunk.type == "IDAT") zlib += chunk.data;
    ASSERT_GT(zlib.size(), 6);
    const QByteArray raw = zlib.mid(2, zlib.size() - 6);  // no zlib header, no Adler-32
    const auto* data = reinterpret_cast<const uint8_t*>(raw.constData());
    uint64_t start = 0, end = 0;
    ASSERT_TRUE(FindFinalDeflateBlock(data, static_cast<size_t>(raw.size()), &start, &end));
    EXPECT_LT(start, end);
    EXPECT_EQ((end + 7) / 8, static_cast<uint64_t>(raw.size()));
    // Every cut near either end, and one in about every 60 bytes between.
    std::vector<int> cuts;
    for (int cut = 0; cut < raw.size(); cut += (cut < 64 || cut > raw.size() - 64) ? 1 : 61) cuts.push_back(cut);
    for (const int cut : cuts) {
        // A copy of exactly `cut` bytes, so that ASan sees a read past it.
        std::vector<uint8_t> part(data, data + cut);
        EXPECT_FALSE(FindFinalDeflateBlock(part.data(), part.size(), &start, &end)) << cut;
    }
    std::mt19937 random(5);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> noise(1 + random() % 64);
        for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
        FindFinalDeflateBlock(noise.data(), noise.size(), &start, &end);
    }
}
