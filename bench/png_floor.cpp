// The floor of any capture of the screen of $DISPLAY that ends in a PNG: what any client must
// spend on the frame itself, measured warm (after one untimed round), REPS rounds:
//   - grab: XShmGetImage of the root into a segment kept between rounds, on a connection of its own;
//   - encode: the fastest standard PNG encoder at hand with THREADS threads (default: the
//     program's own count), the minimum of the medians of
//       libdeflate: the program's striped encoder (rows filtered adaptively, libdeflate level 3);
//       ISA-L: rows filtered Up, ISA-L level 1 in THREADS stripes joined by sync flushes;
//   - Qt's own PNG encoding (zlib level 6, one thread): the size reference, and the old floor.
// Prints one line per measurement and a last line
//   floor WxH grab_ms=.. encode_ms=.. encoder=.. threads=.. qt_ms=.. bytes=.. qt_bytes=..
//
//   bench_png_floor [--reps N] [--threads N] [--floor-only]
// --floor-only leaves out Qt's encoding and the decode check (the floor needs neither): measured
// between captures it must end well within the time the program keeps its frame buffers.

#include "common/dudaruvovivo/PngEncoder.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <isa-l/igzip_lib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t half = v.size() / 2;
    return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
}

double TimeMs(const std::function<void()>& work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e6;
}

// XShmGetImage of the whole root window into one kept segment.
class ShmGrab {
public:
    bool Open() {
        display_ = XOpenDisplay(nullptr);
        if (!display_ || !XShmQueryExtension(display_)) return false;
        const int screen = DefaultScreen(display_);
        image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), ZPixmap,
                                 nullptr, &info_, DisplayWidth(display_, screen), DisplayHeight(display_, screen));
        if (!image_) return false;
        info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (info_.shmid < 0) return false;
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        info_.readOnly = False;
        const bool attached = XShmAttach(display_, &info_);
        XSync(display_, False);
        shmctl(info_.shmid, IPC_RMID, nullptr);
        return attached;
    }
    bool Grab() { return XShmGetImage(display_, DefaultRootWindow(display_), image_, 0, 0, AllPlanes); }
    // The frame as the program's image format (the fourth byte made opaque, as the program does).
    QImage Image() const {
        QImage image(reinterpret_cast<const uchar*>(image_->data), image_->width, image_->height, image_->bytes_per_line,
                     QImage::Format_RGB32);
        QImage copy = image.copy();
        for (int y = 0; y < copy.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(copy.scanLine(y));
            for (int x = 0; x < copy.width(); ++x) row[x] |= 0xff000000u;
        }
        return copy;
    }

private:
    Display* display_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{};
};

// A PNG by ISA-L: RGB rows filtered Up, deflated at level 1 in stripes, one per thread, the stripes
// joined by sync flushes into one zlib stream. Buffers are kept between rounds.
class IsalPng {
public:
    QByteArray Encode(const QImage& image, int threads) {
        const int width = image.width(), height = image.height();
        const size_t row = static_cast<size_t>(width) * 3 + 1;
        const int count = std::max(1, std::min(threads, height / 64));
        stripes_.resize(static_cast<size_t>(count));
        auto work = [&](int i) {
            Stripe& s = stripes_[static_cast<size_t>(i)];
            const int y0 = static_cast<int>(static_cast<int64_t>(height) * i / count);
            const int y1 = static_cast<int>(static_cast<int64_t>(height) * (i + 1) / count);
            s.raw.resize(static_cast<size_t>(y1 - y0) * row);
            std::vector<uint8_t> prev(row - 1, 0), cur(row - 1);
            auto samples = [&](int y, uint8_t* out) {
                const QRgb* p = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                for (int x = 0; x < width; ++x, out += 3) {
                    out[0] = static_cast<uint8_t>(qRed(p[x]));
                    out[1] = static_cast<uint8_t>(qGreen(p[x]));
                    out[2] = static_cast<uint8_t>(qBlue(p[x]));
                }
            };
            if (y0 > 0) samples(y0 - 1, prev.data());
            for (int y = y0; y < y1; ++y) {
                samples(y, cur.data());
                uint8_t* out = s.raw.data() + static_cast<size_t>(y - y0) * row;
                out[0] = 2;
                for (size_t k = 0; k + 1 < row; ++k) out[k + 1] = static_cast<uint8_t>(cur[k] - prev[k]);
                cur.swap(prev);
            }
            s.out.resize(s.raw.size() + s.raw.size() / 8 + 4096);
            s.level_buf.resize(ISAL_DEF_LVL1_DEFAULT);
            isal_zstream z;
            isal_deflate_init(&z);
            z.level = 1;
            z.level_buf = s.level_buf.data();
            z.level_buf_size = static_cast<uint32_t>(s.level_buf.size());
            z.flush = SYNC_FLUSH;
            z.end_of_stream = i == count - 1;
            z.next_in = s.raw.data();
            z.avail_in = static_cast<uint32_t>(s.raw.size());
            z.next_out = s.out.data();
            z.avail_out = static_cast<uint32_t>(s.out.size());
            s.ok = isal_deflate(&z) == COMP_OK && z.avail_in == 0;
            s.size = z.total_out;
            s.adler = adler32(1, s.raw.data(), static_cast<uInt>(s.raw.size()));
        };
        std::vector<std::thread> workers;
        for (int i = 1; i < count; ++i) workers.emplace_back(work, i);
        work(0);
        for (auto& w : workers) w.join();

        uLong adler = stripes_[0].adler;
        for (size_t i = 1; i < stripes_.size(); ++i) {
            adler = adler32_combine(adler, stripes_[i].adler, static_cast<z_off_t>(stripes_[i].raw.size()));
        }
        QByteArray idat("\x78\x01", 2);
        for (const Stripe& s : stripes_) {
            if (!s.ok) return QByteArray();
            idat.append(reinterpret_cast<const char*>(s.out.data()), static_cast<int>(s.size));
        }
        const char trailer[4] = {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
                                 static_cast<char>(adler >> 8), static_cast<char>(adler)};
        idat.append(trailer, 4);
        QByteArray png("\x89PNG\r\n\x1a\n", 8);
        const uint8_t header[13] = {static_cast<uint8_t>(width >> 24), static_cast<uint8_t>(width >> 16),
                                    static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                                    static_cast<uint8_t>(height >> 24), static_cast<uint8_t>(height >> 16),
                                    static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), 8, 2, 0, 0, 0};
        Chunk(&png, "IHDR", QByteArray(reinterpret_cast<const char*>(header), 13));
        Chunk(&png, "IDAT", idat);
        Chunk(&png, "IEND", QByteArray());
        return png;
    }

private:
    struct Stripe {
        std::vector<uint8_t> raw, out, level_buf;
        size_t size = 0;
        uLong adler = 1;
        bool ok = false;
    };
    static void Chunk(QByteArray* png, const char* type, const QByteArray& data) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)};
        png->append(length, 4);
        png->append(type, 4);
        png->append(data);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size()));
        const char c[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                           static_cast<char>(crc)};
        png->append(c, 4);
    }
    std::vector<Stripe> stripes_;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    int reps = 7;
    int threads = PngEncoderThreads();
    bool floor_only = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--floor-only") floor_only = true;
        else if (i + 1 < args.size() && args[i] == "--reps") reps = std::max(1, args[++i].toInt());
        else if (i + 1 < args.size() && args[i] == "--threads") threads = std::max(1, args[++i].toInt());
    }
    ShmGrab grab;
    if (!grab.Open() || !grab.Grab()) {
        std::fprintf(stderr, "no shared-memory grab of the display\n");
        return 1;
    }
    const QImage image = grab.Image();
    IsalPng isal;
    std::vector<double> grabs, ours, isal_ms, qt;
    qint64 ours_bytes = 0, isal_bytes = 0, qt_bytes = 0;
    bool decoded_ok = true;
    for (int r = 0; r <= reps; ++r) {
        // The first round warms every path up (the image plugin, the kept buffers); it is not counted.
        const double g = TimeMs([&] { grab.Grab(); });
        QByteArray a, b, c;
        const double e1 = TimeMs([&] { EncodePng(image, 3, &a, threads); });
        const double e2 = TimeMs([&] { b = isal.Encode(image, threads); });
        const double e3 = floor_only ? 0 : TimeMs([&] {
            QBuffer buffer(&c);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
        });
        if (r == 0) {
            for (const QByteArray* png : {&a, &b}) {
                if (floor_only) break;
                QImage back;
                decoded_ok = decoded_ok && back.loadFromData(*png, "PNG") &&
                             back.convertToFormat(QImage::Format_RGB32) == image;
            }
            continue;
        }
        grabs.push_back(g), ours.push_back(e1), isal_ms.push_back(e2), qt.push_back(e3);
        ours_bytes = a.size(), isal_bytes = b.size(), qt_bytes = c.size();
    }
    const double ours_med = Median(ours), isal_med = Median(isal_ms);
    const bool isal_fastest = isal_med < ours_med;
    std::printf("grab XShmGetImage %dx%d median_ms=%.2f min_ms=%.2f\n", image.width(), image.height(), Median(grabs),
                *std::min_element(grabs.begin(), grabs.end()));
    std::printf("encode libdeflate-striped threads=%d median_ms=%.1f bytes=%lld (%.3f of Qt)\n", threads, ours_med,
                static_cast<long long>(ours_bytes), qt_bytes ? double(ours_bytes) / qt_bytes : 0.0);
    std::printf("encode isal-striped threads=%d median_ms=%.1f bytes=%lld (%.3f of Qt)\n", threads, isal_med,
                static_cast<long long>(isal_bytes), qt_bytes ? double(isal_bytes) / qt_bytes : 0.0);
    std::printf("encode qt median_ms=%.1f bytes=%lld\n", Median(qt), static_cast<long long>(qt_bytes));
    if (!decoded_ok) std::printf("WARNING: an encoder's PNG does not decode to the frame\n");
    std::printf("floor %dx%d grab_ms=%.2f encode_ms=%.1f encoder=%s threads=%d qt_ms=%.1f bytes=%lld qt_bytes=%lld\n",
                image.width(), image.height(), Median(grabs), std::min(ours_med, isal_med),
                isal_fastest ? "isal" : "libdeflate", threads, Median(qt),
                static_cast<long long>(isal_fastest ? isal_bytes : ours_bytes), static_cast<long long>(qt_bytes));
    return 0;
}
