#include "common/dudaruvovivo/PngEncoder.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fewer rows than this per stripe cost more in thread start and lost context than they save.
const int kMinRowsPerStripe = 64;
// A stripe per core up to this many: at 1920x1080 eight stripes still save a third of four
// stripes' time, beyond that thread start and lost context eat the gain.
const int kMaxThreads = 8;
// Filtered rows are handed to zlib in pieces of about this size, so that a stripe never holds
// more than this much of its filtered picture.
const size_t kPieceBytes = 256 * 1024;
const size_t kOutGrowth = 64 * 1024;

enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kPaeth = 4 };

// One row of the image as PNG samples: R, G, B (and A).
void Samples(const QImage& image, int y, int bpp, uint8_t* out) {
    const QRgb* pixels = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    const int width = image.width();
    if (bpp == 3) {
        for (int x = 0; x < width; ++x, out += 3) {
            const QRgb p = pixels[x];
            out[0] = static_cast<uint8_t>(qRed(p));
            out[1] = static_cast<uint8_t>(qGreen(p));
            out[2] = static_cast<uint8_t>(qBlue(p));
        }
    } else {
        for (int x = 0; x < width; ++x, out += 4) {
            const QRgb p = pixels[x];
            out[0] = static_cast<uint8_t>(qRed(p));
            out[1] = static_cast<uint8_t>(qGreen(p));
            out[2] = static_cast<uint8_t>(qBlue(p));
            out[3] = static_cast<uint8_t>(qAlpha(p));
        }
    }
}

inline unsigned Cost(uint8_t v) { return static_cast<unsigned>(std::abs(static_cast<int>(static_cast<int8_t>(v)))); }

inline int PaethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// The row filtered the way that leaves the smallest sum of signed differences (the usual
// heuristic), written as its filter byte followed by the filtered samples. `prev` is the row
// above (zeros above the first row). The costs are summed first and only the chosen filter is
// written, which keeps the loops in registers.
void FilterRow(const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t length, size_t bpp,
               uint8_t* __restrict out) {
    const size_t lead = std::min(bpp, length);
    unsigned cost_none = 0, cost_sub = 0, cost_up = 0, cost_paeth = 0;
    for (size_t i = 0; i < lead; ++i) {
        // No left neighbour: Sub is None, and Paeth predicts from above as Up does.
        cost_none += Cost(cur[i]);
        cost_up += Cost(static_cast<uint8_t>(cur[i] - prev[i]));
    }
    cost_sub = cost_none;
    cost_paeth = cost_up;
    for (size_t i = lead; i < length; ++i) {
        const int x = cur[i];
        const int a = cur[i - bpp];
        const int b = prev[i];
        const int c = prev[i - bpp];
        cost_none += Cost(static_cast<uint8_t>(x));
        cost_sub += Cost(static_cast<uint8_t>(x - a));
        cost_up += Cost(static_cast<uint8_t>(x - b));
        cost_paeth += Cost(static_cast<uint8_t>(x - PaethPredictor(a, b, c)));
    }
    Filter best = kNone;
    unsigned least = cost_none;
    if (cost_sub < least) best = kSub, least = cost_sub;
    if (cost_up < least) best = kUp, least = cost_up;
    if (cost_paeth < least) best = kPaeth, least = cost_paeth;
    *out++ = best;
    switch (best) {
        case kNone:
            std::memcpy(out, cur, length);
            break;
        case kSub:
            for (size_t i = 0; i < lead; ++i) out[i] = cur[i];
            for (size_t i = lead; i < length; ++i) out[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
            break;
        case kUp:
            for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
            break;
        case kPaeth:
            for (size_t i = 0; i < lead; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
            for (size_t i = lead; i < length; ++i)
                out[i] = static_cast<uint8_t>(cur[i] - PaethPredictor(cur[i - bpp], prev[i], prev[i - bpp]));
            break;
    }
}

struct Stripe {
    int first_row = 0;
    int end_row = 0;
    bool last = false;
    std::string deflated;
    uLong adler = 0;
    uLong raw_length = 0;
    bool ok = false;
};

bool DeflateInto(z_stream* zs, int flush, std::string* out) {
    for (;;) {
        if (out->size() - zs->total_out < kOutGrowth) out->resize(zs->total_out + kOutGrowth);
        zs->next_out = reinterpret_cast<Bytef*>(&(*out)[zs->total_out]);
        zs->avail_out = static_cast<uInt>(out->size() - zs->total_out);
        const int rc = deflate(zs, flush);
        if (rc == Z_STREAM_END) return true;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        // Done once zlib took all input and, for a flush, still had room left to write.
        if (zs->avail_in == 0 && zs->avail_out != 0 && flush != Z_FINISH) return true;
    }
}

// Filters and deflates the stripe's rows as raw deflate data that ends on a byte boundary
// (a sync flush), or with the final block for the last stripe.
void EncodeStripe(const QImage& image, int bpp, int level, Stripe* stripe) {
    try {
        const size_t length = static_cast<size_t>(image.width()) * static_cast<size_t>(bpp);
        const size_t row_bytes = length + 1;
        const int rows_per_piece = static_cast<int>(std::max<size_t>(1, kPieceBytes / row_bytes));
        std::vector<uint8_t> prev(length), cur(length);
        std::vector<uint8_t> piece(static_cast<size_t>(rows_per_piece) * row_bytes);

        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
        bool ok = true;
        uLong adler = adler32(0, nullptr, 0);
        if (stripe->first_row > 0) Samples(image, stripe->first_row - 1, bpp, prev.data());
        for (int y = stripe->first_row; ok && y < stripe->end_row;) {
            const int rows = std::min(rows_per_piece, stripe->end_row - y);
            for (int r = 0; r < rows; ++r, ++y) {
                Samples(image, y, bpp, cur.data());
                FilterRow(cur.data(), prev.data(), length, static_cast<size_t>(bpp), piece.data() + static_cast<size_t>(r) * row_bytes);
                cur.swap(prev);
            }
            const size_t size = static_cast<size_t>(rows) * row_bytes;
            adler = adler32(adler, piece.data(), static_cast<uInt>(size));
            stripe->raw_length += static_cast<uLong>(size);
            zs.next_in = piece.data();
            zs.avail_in = static_cast<uInt>(size);
            const bool end = y == stripe->end_row;
            ok = DeflateInto(&zs, end ? (stripe->last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH, &stripe->deflated);
        }
        stripe->deflated.resize(zs.total_out);
        deflateEnd(&zs);
        stripe->adler = adler;
        stripe->ok = ok;
    } catch (const std::bad_alloc&) {
        stripe->ok = false;
    }
}

void Put32(QByteArray* out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out->append(bytes, 4);
}

// Length, type, data and the CRC over type and data; `data` may be split in parts.
void PutChunk(QByteArray* out, const char* type, const std::vector<std::pair<const char*, size_t>>& parts) {
    size_t total = 0;
    for (const auto& part : parts) total += part.second;
    Put32(out, static_cast<uint32_t>(total));
    out->append(type, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    for (const auto& part : parts) {
        out->append(part.first, static_cast<int>(part.second));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(part.first), static_cast<uInt>(part.second));
    }
    Put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

bool EncodePng(const QImage& source, int level, QByteArray* out, int threads) {
    out->clear();
    if (source.isNull()) return false;
    level = std::max(1, std::min(9, level));
    const bool alpha = source.hasAlphaChannel();
    const QImage::Format format = alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    // Shares the pixels when the image already has the format (a screen grab usually does).
    const QImage image = source.format() == format ? source : source.convertToFormat(format);
    if (image.isNull()) return false;
    const int bpp = alpha ? 4 : 3;
    const int width = image.width();
    const int height = image.height();
    // A PNG row must fit in the 31 bits zlib's counters and the chunk lengths allow.
    if (static_cast<uint64_t>(width) * bpp + 1 > (1u << 30) / 4) return false;

    if (threads <= 0) threads = PngEncoderThreads();
    const int count = std::max(1, std::min(threads, height / kMinRowsPerStripe));
    std::vector<Stripe> stripes(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        stripes[i].first_row = static_cast<int>(static_cast<int64_t>(height) * i / count);
        stripes[i].end_row = static_cast<int>(static_cast<int64_t>(height) * (i + 1) / count);
        stripes[i].last = i == count - 1;
    }
    std::vector<std::thread> workers;
    try {
        for (int i = 1; i < count; ++i) workers.emplace_back(EncodeStripe, std::cref(image), bpp, level, &stripes[i]);
    } catch (const std::system_error&) {
        // No thread to spare: the remaining stripes are encoded here.
    }
    EncodeStripe(image, bpp, level, &stripes[0]);
    for (auto& worker : workers) worker.join();
    for (size_t i = workers.size() + 1; i < stripes.size(); ++i) EncodeStripe(image, bpp, level, &stripes[i]);

    uLong adler = stripes[0].adler;
    size_t deflated = 0;
    for (size_t i = 0; i < stripes.size(); ++i) {
        if (!stripes[i].ok) return false;
        if (i > 0) adler = adler32_combine(adler, stripes[i].adler, static_cast<z_off_t>(stripes[i].raw_length));
        deflated += stripes[i].deflated.size();
    }
    if (deflated + 6 > 0x7fffffffu) return false;

    try {
        out->reserve(static_cast<int>(deflated + 128));
        out->append("\x89PNG\r\n\x1a\n", 8);
        char header[13];
        const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
        const uint8_t fields[13] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16),
                                    static_cast<uint8_t>(w >> 8),  static_cast<uint8_t>(w),
                                    static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
                                    static_cast<uint8_t>(h >> 8),  static_cast<uint8_t>(h),
                                    8,  // bits per sample
                                    static_cast<uint8_t>(alpha ? 6 : 2),  // RGBA or RGB
                                    0, 0, 0};  // deflate, adaptive filters, no interlace
        std::memcpy(header, fields, sizeof header);
        PutChunk(out, "IHDR", {{header, sizeof header}});
        if (image.dotsPerMeterX() > 0 && image.dotsPerMeterY() > 0) {
            const uint32_t x = static_cast<uint32_t>(image.dotsPerMeterX());
            const uint32_t y = static_cast<uint32_t>(image.dotsPerMeterY());
            const char phys[9] = {static_cast<char>(x >> 24), static_cast<char>(x >> 16), static_cast<char>(x >> 8),
                                  static_cast<char>(x),       static_cast<char>(y >> 24), static_cast<char>(y >> 16),
                                  static_cast<char>(y >> 8),  static_cast<char>(y),       1};  // per metre
            PutChunk(out, "pHYs", {{phys, sizeof phys}});
        }
        // The zlib header names the level class; its check bits make the first two bytes a
        // multiple of 31.
        const int level_class = level == 1 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
        const unsigned cmf = 0x78;
        unsigned flg = static_cast<unsigned>(level_class) << 6;
        flg += (31 - (cmf * 256 + flg) % 31) % 31;
        const char zheader[2] = {static_cast<char>(cmf), static_cast<char>(flg)};
        const char ztrailer[4] = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                                  static_cast<char>(adler >> 8), static_cast<char>(adler)};
        std::vector<std::pair<const char*, size_t>> parts;
        parts.emplace_back(zheader, 2);
        for (const Stripe& stripe : stripes) parts.emplace_back(stripe.deflated.data(), stripe.deflated.size());
        parts.emplace_back(ztrailer, 4);
        PutChunk(out, "IDAT", parts);
        PutChunk(out, "IEND", {});
    } catch (const std::bad_alloc&) {
        out->clear();
        return false;
    }
    return true;
}

int PngEncoderThreads() {
    int cores = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = CPU_COUNT(&allowed);
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, std::min(kMaxThreads, cores));
}
