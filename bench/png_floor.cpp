// The floor of any capture of the screen of $DISPLAY that ends in a PNG: what any client must
// spend on the frame itself, measured warm (after one untimed round), REPS rounds:
//   - grab: XShmGetImage of the root into a segment kept between rounds, on a connection of its own;
//   - encode: the fastest standard PNG encoder at hand with THREADS threads (default: the
//     program's own count) whose file is at most 3 % larger than Qt's default PNG of the same
//     frame, the minimum of the medians of
//       libdeflate-N: the program's striped encoder (rows filtered adaptively) at libdeflate level
//         N = 1, 2, 3, 6, 7 (the program's own level among them);
//       isal-N: rows filtered Up, ISA-L level N = 1, 3 in THREADS stripes joined by sync flushes
//         (level 1 is the fastest standard encoder regardless of size, printed as a reference);
//   - Qt's own PNG encoding (zlib level 6, one thread): the size reference.
// Prints one line per measurement and a last line
//   floor WxH grab_ms=.. encode_ms=.. encoder=.. threads=.. qt_ms=.. bytes=.. qt_bytes=..
//
//   bench_png_floor [--reps N] [--threads N] [--floor-only] [--encoder NAME] [--image FILE] [--levels L,L,..]
//   bench_png_floor --cold --encoder NAME [--cold-grab socket|shm]
// --floor-only encodes with Qt once (its size and one time) and checks no decodes: measured between captures it must end well within the time the program keeps its frame
// buffers. --encoder NAME (with --floor-only) times only that candidate, the floor's encoder of an
// earlier run on a like frame, and leaves Qt out (qt_ms=0 qt_bytes=0): at 7680x4320 Qt's encode
// and the other candidates take seconds. --image measures a picture file instead of the screen
// (grab_ms is then 0). --levels sets the libdeflate levels measured (bench/png_levels.sh compares
// them over the desktops the whole road draws).
// --cold times what a fresh client spends on its first capture, once, with nothing warmed but
// its connection: the grab into fresh memory (socket: in bands into fresh pages, the default;
// shm: a segment made, attached and grabbed into), then the first encode with NAME (its buffers
// made). Run in a new process after the machine idled, it prints
//   cold WxH grab=WAY grab_ms=.. encode_ms=.. encoder=.. bytes=..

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
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    bool Connect() {
        display_ = XOpenDisplay(nullptr);
        return display_ && XShmQueryExtension(display_);
    }
    bool Open() {
        if (!display_ && !Connect()) return false;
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

// The root through the socket in bands of about 512 KiB, two on their way at a time, into fresh
// memory of its own, each pixel made opaque as it is copied: the cheapest first
// grab of a fresh client, where a new shared segment costs a page fault per 4 KiB on both sides.
// Written apart from the program's own first grab, which does the same, so that a fault of the
// program's never passes into the floor it is measured against.
class SocketGrab {
public:
    ~SocketGrab() {
        if (data_) munmap(data_, capacity_);
        if (connection_) xcb_disconnect(connection_);
    }
    bool Connect() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (!connection_ || xcb_connection_has_error(connection_)) return false;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        return screen_ && screen_->root_depth == 24;
    }
    bool Grab() {
        const int width = screen_->width_in_pixels, height = screen_->height_in_pixels;
        const size_t row_bytes = static_cast<size_t>(width) * 4;
        const size_t bytes = row_bytes * static_cast<size_t>(height);
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return false;
        capacity_ = bytes;
        data_ = static_cast<uint8_t*>(mapped);
        const int band_rows = static_cast<int>(std::max<size_t>(1, 512 * 1024 / row_bytes));
        const int bands = (height + band_rows - 1) / band_rows;
        auto ask = [&](int band) {
            const int y = band * band_rows;
            return xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, static_cast<int16_t>(y),
                                 static_cast<uint16_t>(width), static_cast<uint16_t>(std::min(band_rows, height - y)),
                                 ~0u);
        };
        std::vector<xcb_get_image_cookie_t> cookies;
        for (int band = 0; band < std::min(bands, 2); ++band) cookies.push_back(ask(band));
        bool ok = true;
        for (int band = 0; band < bands; ++band) {
            std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
                xcb_get_image_reply(connection_, cookies[static_cast<size_t>(band)], nullptr), &std::free);
            if (band + 2 < bands) cookies.push_back(ask(band + 2));
            const size_t y = static_cast<size_t>(band) * static_cast<size_t>(band_rows);
            const size_t wanted = std::min<size_t>(band_rows, static_cast<size_t>(height) - y) * row_bytes;
            if (!reply || static_cast<size_t>(xcb_get_image_data_length(reply.get())) < wanted) {
                ok = false;
                continue;
            }
            const auto* from = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply.get()));
            auto* to = reinterpret_cast<uint32_t*>(data_ + y * row_bytes);
            for (size_t k = 0; k < wanted / 4; ++k) to[k] = from[k] | 0xff000000u;
        }
        return ok;
    }
    // The frame itself, as the program encodes from its grab.
    QImage Image() const {
        return QImage(data_, screen_->width_in_pixels, screen_->height_in_pixels, screen_->width_in_pixels * 4,
                      QImage::Format_RGB32);
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

// A PNG by ISA-L: RGB rows filtered Up, deflated at the given level in stripes, one per thread, the stripes
// joined by sync flushes into one zlib stream. Buffers are kept between rounds.
class IsalPng {
public:
    explicit IsalPng(int level) : level_(level) {}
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
            s.level_buf.resize(level_ == 3 ? ISAL_DEF_LVL3_DEFAULT : level_ == 2 ? ISAL_DEF_LVL2_DEFAULT
                                                                                  : ISAL_DEF_LVL1_DEFAULT);
            isal_zstream z;
            isal_deflate_init(&z);
            z.level = static_cast<uint32_t>(level_);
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
    int level_;
    std::vector<Stripe> stripes_;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    int reps = 7;
    int threads = PngEncoderThreads();
    bool floor_only = false;
    bool cold = false;
    std::string cold_grab = "socket";
    QString image_file;
    std::string only;
    std::vector<int> levels = {1, 2, 3, 6, 7};
    bool levels_given = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--floor-only") floor_only = true;
        else if (args[i] == "--cold") cold = true;
        else if (i + 1 < args.size() && args[i] == "--cold-grab") cold_grab = args[++i].toStdString();
        else if (i + 1 < args.size() && args[i] == "--reps") reps = std::max(1, args[++i].toInt());
        else if (i + 1 < args.size() && args[i] == "--threads") threads = std::max(1, args[++i].toInt());
        else if (i + 1 < args.size() && args[i] == "--image") image_file = args[++i];
        else if (i + 1 < args.size() && args[i] == "--encoder") only = args[++i].toStdString();
        else if (i + 1 < args.size() && args[i] == "--levels") {
            levels.clear();
            levels_given = true;
            for (const QString& level : args[++i].split(',', Qt::SkipEmptyParts)) {
                const int n = level.toInt();
                if (n < 1 || n > 12) {
                    std::fprintf(stderr, "--levels takes libdeflate levels 1..12, comma-separated\n");
                    return 2;
                }
                levels.push_back(n);
            }
        }
    }
    if (levels_given && levels.empty()) {
        std::fprintf(stderr, "--levels takes libdeflate levels 1..12, comma-separated\n");
        return 2;
    }
    if (cold && (only.empty() || only == "qt" || !image_file.isEmpty() || (cold_grab != "socket" && cold_grab != "shm"))) {
        std::fprintf(stderr, "--cold takes --encoder NAME (a candidate), the screen, and --cold-grab socket or shm\n");
        return 2;
    }
    ShmGrab grab;
    SocketGrab socket_grab;
    QImage image;
    double cold_grab_ms = 0;
    if (image_file.isEmpty() && cold && cold_grab == "socket") {
        bool grabbed = socket_grab.Connect();
        if (grabbed) cold_grab_ms = TimeMs([&] { grabbed = socket_grab.Grab(); });
        if (!grabbed) {
            std::fprintf(stderr, "no grab of the display through the socket\n");
            return 1;
        }
        image = socket_grab.Image();
    } else if (image_file.isEmpty()) {
        // The connection is not timed: the program's is open long before a capture.
        bool grabbed = grab.Connect();
        if (grabbed) cold_grab_ms = TimeMs([&] { grabbed = grab.Open() && grab.Grab(); });
        if (!grabbed) {
            std::fprintf(stderr, "no shared-memory grab of the display\n");
            return 1;
        }
        image = grab.Image();
    } else {
        image = QImage(image_file).convertToFormat(QImage::Format_RGB32);
        if (image.isNull()) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(image_file));
            return 1;
        }
    }

    struct Candidate {
        std::string name;
        std::function<QByteArray()> encode;
        std::vector<double> ms;
        qint64 bytes = 0;
    };
    std::vector<Candidate> candidates;
    if (!levels_given && std::find(levels.begin(), levels.end(), kScreenshotPngLevel) == levels.end())
        levels.push_back(kScreenshotPngLevel);
    for (const int level : levels) {
        candidates.push_back({"libdeflate-" + std::to_string(level),
                              [&image, threads, level] {
                                  QByteArray png;
                                  EncodePng(image, level, &png, threads);
                                  return png;
                              },
                              {}});
    }
    IsalPng isal1(1), isal3(3);
    candidates.push_back({"isal-1", [&] { return isal1.Encode(image, threads); }, {}});
    candidates.push_back({"isal-3", [&] { return isal3.Encode(image, threads); }, {}});
    if (!only.empty()) {
        if (!(floor_only || cold) || only == "qt") {
            std::fprintf(stderr, "--encoder takes one of the candidates, with --floor-only or --cold\n");
            return 2;
        }
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&only](const Candidate& c) { return c.name != only; }),
                         candidates.end());
        if (candidates.empty()) {
            std::fprintf(stderr, "no encoder named %s\n", only.c_str());
            return 2;
        }
    }

    if (cold) {
        QByteArray png;
        const double ms = TimeMs([&] { png = candidates.front().encode(); });
        std::printf("cold %dx%d grab=%s grab_ms=%.2f encode_ms=%.1f encoder=%s bytes=%lld\n", image.width(),
                    image.height(), cold_grab.c_str(), cold_grab_ms, ms, candidates.front().name.c_str(),
                    static_cast<long long>(png.size()));
        return png.isEmpty() ? 1 : 0;
    }

    std::vector<double> grabs, qt;
    qint64 qt_bytes = 0;
    bool decoded_ok = true;
    for (int r = 0; r <= reps; ++r) {
        // The first round warms every path up (the image plugin, the kept buffers) and takes Qt's
        // size; it is not counted.
        const double g = image_file.isEmpty() ? TimeMs([&] { grab.Grab(); }) : 0.0;
        // Each round starts at the next candidate: the one right after Qt's long single-threaded
        // encode (or the grab) meets caches and cores in another state than the others.
        for (size_t k = 0; k < candidates.size(); ++k) {
            Candidate& c = candidates[(k + static_cast<size_t>(r)) % candidates.size()];
            QByteArray png;
            const double ms = TimeMs([&] { png = c.encode(); });
            c.bytes = png.size();
            if (r > 0) c.ms.push_back(ms);
            if (r == 0 && !floor_only) {
                QImage back;
                const bool same = back.loadFromData(png, "PNG") && back.convertToFormat(QImage::Format_RGB32) == image;
                if (!same) std::printf("WARNING: %s's PNG does not decode to the frame\n", c.name.c_str());
                decoded_ok = decoded_ok && same;
            }
        }
        if (only.empty() && (r == 0 || !floor_only)) {
            QByteArray reference;
            const double ms = TimeMs([&] {
                QBuffer buffer(&reference);
                buffer.open(QIODevice::WriteOnly);
                image.save(&buffer, "PNG");
            });
            qt_bytes = reference.size();
            if (r > 0 || floor_only) qt.push_back(ms);
        }
        if (r > 0) grabs.push_back(g);
    }
    std::printf("grab XShmGetImage %dx%d median_ms=%.2f min_ms=%.2f\n", image.width(), image.height(), Median(grabs),
                *std::min_element(grabs.begin(), grabs.end()));
    const Candidate* floor = nullptr;
    const Candidate* fastest = nullptr;
    for (const Candidate& c : candidates) {
        const double ratio = qt_bytes ? double(c.bytes) / double(qt_bytes) : 0.0;
        const bool small_enough = c.bytes <= qt_bytes * 103 / 100;
        std::printf("encode %s threads=%d min_ms=%.1f median_ms=%.1f bytes=%lld (%.3f of Qt%s)\n", c.name.c_str(),
                    threads, *std::min_element(c.ms.begin(), c.ms.end()), Median(c.ms),
                    static_cast<long long>(c.bytes), ratio,
                    !qt_bytes ? ", not compared" : small_enough ? "" : ", over 1.03");
        if (!fastest || Median(c.ms) < Median(fastest->ms)) fastest = &c;
        if (small_enough && (!floor || Median(c.ms) < Median(floor->ms))) floor = &c;
    }
    if (!only.empty()) {
        // The named encoder is the floor's: its size was checked against Qt's in the earlier run.
        std::printf("floor %dx%d grab_ms=%.2f encode_ms=%.1f encoder=%s threads=%d qt_ms=0 bytes=%lld qt_bytes=0\n",
                    image.width(), image.height(), Median(grabs), Median(candidates.front().ms),
                    candidates.front().name.c_str(), threads, static_cast<long long>(candidates.front().bytes));
        return 0;
    }
    std::printf("encode qt median_ms=%.1f bytes=%lld\n", Median(qt), static_cast<long long>(qt_bytes));
    std::printf("fastest regardless of size: %s median_ms=%.1f bytes=%lld\n", fastest->name.c_str(),
                Median(fastest->ms), static_cast<long long>(fastest->bytes));
    if (!decoded_ok) std::printf("WARNING: an encoder's PNG does not decode to the frame\n");
    // Qt's own file meets the size rule by definition: the floor when no faster one does.
    const bool qt_floor = !floor || Median(qt) < Median(floor->ms);
    std::printf("floor %dx%d grab_ms=%.2f encode_ms=%.1f encoder=%s threads=%d qt_ms=%.1f bytes=%lld qt_bytes=%lld\n",
                image.width(), image.height(), Median(grabs), qt_floor ? Median(qt) : Median(floor->ms),
                qt_floor ? "qt" : floor->name.c_str(), qt_floor ? 1 : threads, Median(qt),
                static_cast<long long>(qt_floor ? qt_bytes : floor->bytes), static_cast<long long>(qt_bytes));
    return 0;
}
