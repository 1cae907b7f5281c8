#include "common/linux/ScreenGrabNative.h"

#include "common/Logger.h"
#include "common/linux/HugePages.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <QX11Info>

#include <malloc.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace utils {

namespace {

// Free segments are handed back this long after the last grab: a series of captures reuses them,
// a program idle in the tray holds no frame.
const int kReleaseAfterMs = 10000;
// More free segments than this (beyond those in use) are handed back at once.
const size_t kMaxFreeSegments = 4;
// A grab through the socket asks for the area in bands of about this many bytes: each answer then
// fits a heap block that the next band reuses, instead of a fresh frame-sized one.
const size_t kBandBytes = 512 * 1024;

// A frame grabbed through the socket, in memory of its own; the image made from it unmaps it.
struct OwnFrame {
    uint8_t* data = nullptr;
    size_t capacity = 0;
};

void ReleaseOwnFrame(void* holder) {
    auto* frame = static_cast<OwnFrame*>(holder);
    munmap(frame->data, frame->capacity);
    delete frame;
}

// This process's mapping of a segment; the last holder (the grabber or an image made from it)
// unmaps it. The segment itself is marked for removal as soon as the server has attached it, so it
// disappears with its last mapping, also when the process dies.
struct Mapping {
    void* address = nullptr;
    size_t size = 0;
    ~Mapping() {
        if (address) shmdt(address);
    }
};

struct Segment {
    xcb_shm_seg_t id = 0;
    std::shared_ptr<Mapping> mapping;
    // Only the grabber holds it: no image shows its pixels any more.
    bool Free() const { return mapping.use_count() == 1; }
};

void ReleaseImageMapping(void* holder) { delete static_cast<std::shared_ptr<Mapping>*>(holder); }


class SharedGrabber : public QObject {
public:
    explicit SharedGrabber(QObject* parent) : QObject(parent) {
        release_timer_.setSingleShot(true);
        release_timer_.setInterval(kReleaseAfterMs);
        connect(&release_timer_, &QTimer::timeout, this, [this] {
            // A prime's own hold on the segments it warmed (dropped at the next grab otherwise)
            // would keep them from going when no capture follows.
            FinishTouching();
            ReleaseFree(0);
            // The heap goes back with them: what a capture's pictures took from it (an area
            // overlay's still and its darkened copy among them) stays mapped otherwise, since the
            // allocator keeps up to 64 MB of free heap (ImageLoader's setting).
            malloc_trim(0);
        });
    }
    // The connection may already be closed when the application object goes: the server drops
    // its side of every segment with the connection, so only this process's mappings are undone.
    ~SharedGrabber() override { FinishTouching(); }

    bool Available() {
        Probe();
        return usable_;
    }

    QImage Grab(const QRect& area) {
        if (!Available() || area.isEmpty() || !root_area_.contains(area)) return QImage();
        FinishTouching();
        const size_t bytes = static_cast<size_t>(area.width()) * static_cast<size_t>(area.height()) * 4;
        Segment* segment = FreeSegment(bytes);
        if (!segment) {
            // A new segment costs a page fault per 4 KiB on both sides, the server's fill and
            // this process's first touch: 50-60 ms at 1920x1080 and 200 ms at 3840x2160 on a
            // virtual machine, where the socket in bands into huge pages takes 8 and 17 ms. So
            // the first grab of a series goes through the socket, and Prime makes the segment for
            // the next one once the capture is done.
            QImage image = SocketGrab(area, bytes);
            if (!image.isNull()) release_timer_.start();
            if (!image.isNull() && std::find(wanted_.begin(), wanted_.end(), area.size()) == wanted_.end() &&
                wanted_.size() < kMaxFreeSegments) {
                wanted_.push_back(area.size());
            }
            return image;
        }

        xcb_generic_error_t* error = nullptr;
        std::unique_ptr<xcb_shm_get_image_reply_t, decltype(&std::free)> reply(
            xcb_shm_get_image_reply(connection_,
                                    xcb_shm_get_image(connection_, root_, static_cast<int16_t>(area.x()),
                                                      static_cast<int16_t>(area.y()),
                                                      static_cast<uint16_t>(area.width()),
                                                      static_cast<uint16_t>(area.height()), ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0),
                                    &error),
            &std::free);
        if (error || !reply || reply->size < bytes) {
            LOG_WARNING << "Shared-memory grab failed (error "
                        << (error ? static_cast<int>(error->error_code) : 0) << "); grabbing through the socket.";
            std::free(error);
            return QImage();
        }
        release_timer_.start();

        // The fourth byte of each pixel is whatever the server left there; the image's format
        // promises it opaque. That is the only conversion the frame needs.
        MakeOpaque(static_cast<uint32_t*>(segment->mapping->address), bytes / 4);

        auto* holder = new std::shared_ptr<Mapping>(segment->mapping);
        QImage image(static_cast<uchar*>(segment->mapping->address), area.width(), area.height(), area.width() * 4,
                     QImage::Format_RGB32, &ReleaseImageMapping, holder);
        if (image.isNull()) delete holder;
        return image;
    }

    int SegmentCount() const { return static_cast<int>(segments_.size()); }

    // Makes a segment, ready to grab into, for each size that the last grabs had to fetch through
    // the socket. Both sides' pages are faulted in here: this process's in one call, the
    // server's by a grab into it whose answer nobody waits for (the server spends the faults'
    // time then, once per series, instead of within the next capture).
    void Prime() {
        std::vector<QSize> wanted;
        wanted.swap(wanted_);
        if (!usable_ || wanted.empty()) return;
        std::sort(wanted.begin(), wanted.end(),
                  [](const QSize& a, const QSize& b) { return a.width() * a.height() > b.width() * b.height(); });
        FinishTouching();
        for (const QSize& size : wanted) {
            const size_t bytes = static_cast<size_t>(size.width()) * static_cast<size_t>(size.height()) * 4;
            // One new segment serves every smaller size too.
            const bool served = std::any_of(touched_.begin(), touched_.end(),
                                            [bytes](const std::shared_ptr<Mapping>& m) { return m->size >= bytes; });
            if (served || HasFreeSegment(bytes)) continue;
            ReleaseFree(kMaxFreeSegments - 1);
            Segment* segment = NewSegment(bytes);
            if (!segment) break;
            touched_.push_back(segment->mapping);
            const xcb_shm_get_image_cookie_t cookie = xcb_shm_get_image(
                connection_, root_, 0, 0, static_cast<uint16_t>(size.width()), static_cast<uint16_t>(size.height()),
                ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->id, 0);
            xcb_discard_reply(connection_, cookie.sequence);
        }
        xcb_flush(connection_);
        release_timer_.start();
        // This process's side on threads of their own (13 ms at 1920x1080 on a virtual machine on
        // one); the mappings are held meanwhile, and the next grab waits for them.
        for (const auto& mapping : touched_) toucher_.Start(mapping->address, mapping->size);
    }

private:
    // Whether the display is local, has the extension, and shows 24-bit colour in 32-bit pixels
    // with red, green and blue where Format_RGB32 has them.
    void Probe() {
        if (probed_) return;
        probed_ = true;
        if (!QX11Info::isPlatformX11()) return;
        connection_ = QX11Info::connection();
        root_ = static_cast<xcb_window_t>(QX11Info::appRootWindow());
        if (!connection_ || xcb_connection_has_error(connection_) || !root_) return;
        const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_shm_id);
        if (!extension || !extension->present) {
            LOG_INFO << "The X server has no shared-memory extension; screens are grabbed through the socket.";
            return;
        }
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr), &std::free);
        if (!geometry) return;
        root_area_ = QRect(0, 0, geometry->width, geometry->height);
        if (!RootHasRgb32Pixels(geometry->depth)) {
            LOG_INFO << "The screen's pixel format is not 24-bit colour in 32 bits; screens are grabbed through the socket.";
            return;
        }
        // A segment the server cannot attach (a display on another machine) shows here, once.
        if (!NewSegment(4096)) return;
        ReleaseFree(0);
        usable_ = true;
    }

    bool RootHasRgb32Pixels(uint8_t depth) const {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        if (depth != 24 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
        bool bits_ok = false;
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
            if (it.data->depth == 24) bits_ok = it.data->bits_per_pixel == 32;
        }
        if (!bits_ok) return false;
        for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
            if (screens.data->root != root_) continue;
            for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths)) {
                for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
                     xcb_visualtype_next(&visuals)) {
                    if (visuals.data->visual_id != screens.data->root_visual) continue;
                    return visuals.data->red_mask == 0xff0000u && visuals.data->green_mask == 0xff00u &&
                           visuals.data->blue_mask == 0xffu;
                }
            }
        }
        return false;
    }

    void FinishTouching() {
        toucher_.Wait();
        touched_.clear();
    }

    // The smallest kept segment that no image holds and that has room for `bytes`, or null.
    Segment* FreeSegment(size_t bytes) {
        Segment* best = nullptr;
        for (Segment& segment : segments_) {
            if (!segment.Free() || segment.mapping->size < bytes) continue;
            if (!best || segment.mapping->size < best->mapping->size) best = &segment;
        }
        return best;
    }
    bool HasFreeSegment(size_t bytes) { return FreeSegment(bytes) != nullptr; }

    // The area through the socket, in bands, into memory of its own; null when the server refuses
    // a band.
    QImage SocketGrab(const QRect& area, size_t bytes) {
        const size_t capacity = (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
        uint8_t* data = MapHugePages(capacity);
        if (!data) return QImage();
        const size_t row_bytes = static_cast<size_t>(area.width()) * 4;
        const int band_rows = static_cast<int>(std::max<size_t>(1, kBandBytes / row_bytes));
        // Two bands on their way at a time: the next one's answer comes while this one is copied,
        // and no more than two answers are ever held (all at once would again be a frame of
        // fresh heap pages).
        const int bands = (area.height() + band_rows - 1) / band_rows;
        auto ask = [&](int band) {
            const int y = band * band_rows;
            const int rows = std::min(band_rows, area.height() - y);
            return xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(area.x()),
                                 static_cast<int16_t>(area.y() + y), static_cast<uint16_t>(area.width()),
                                 static_cast<uint16_t>(rows), ~0u);
        };
        std::vector<xcb_get_image_cookie_t> cookies;
        cookies.reserve(static_cast<size_t>(bands));
        for (int band = 0; band < std::min(bands, 2); ++band) cookies.push_back(ask(band));
        bool complete = true;
        for (int band = 0; band < bands; ++band) {
            xcb_generic_error_t* error = nullptr;
            std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
                xcb_get_image_reply(connection_, cookies[static_cast<size_t>(band)], &error), &std::free);
            if (band + 2 < bands) cookies.push_back(ask(band + 2));
            const size_t y = static_cast<size_t>(band) * static_cast<size_t>(band_rows);
            const size_t rows = std::min<size_t>(static_cast<size_t>(band_rows), static_cast<size_t>(area.height()) - y);
            const size_t wanted = rows * row_bytes;
            if (error || !reply || static_cast<size_t>(xcb_get_image_data_length(reply.get())) < wanted) {
                std::free(error);
                complete = false;
                continue;
            }
            // The fourth byte of each pixel is whatever the server left there; the image's format
            // promises it opaque.
            const auto* from = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply.get()));
            auto* to = reinterpret_cast<uint32_t*>(data + y * row_bytes);
            for (size_t k = 0; k < wanted / 4; ++k) to[k] = from[k] | 0xff000000u;
        }
        if (!complete) {
            munmap(data, capacity);
            LOG_WARNING << "Socket grab of the screen failed; grabbing through the toolkit.";
            return QImage();
        }
        auto* holder = new OwnFrame{data, capacity};
        QImage image(data, area.width(), area.height(), static_cast<int>(row_bytes), QImage::Format_RGB32,
                     &ReleaseOwnFrame, holder);
        if (image.isNull()) ReleaseOwnFrame(holder);
        return image;
    }

    Segment* NewSegment(size_t bytes) {
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) {
            LOG_WARNING << "No shared memory segment of " << bytes << " bytes: " << errno << ".";
            return nullptr;
        }
        auto mapping = std::make_shared<Mapping>();
        void* address = shmat(id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return nullptr;
        }
        mapping->address = address;
        mapping->size = bytes;
        const xcb_shm_seg_t seg = xcb_generate_id(connection_);
        xcb_generic_error_t* error =
            xcb_request_check(connection_, xcb_shm_attach_checked(connection_, seg, static_cast<uint32_t>(id), 0));
        // Attached by the server or refused: either way nobody else will attach it, so it goes
        // with the last mapping.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            std::free(error);
            LOG_INFO << "The X server cannot attach this process's shared memory; screens are grabbed through the socket.";
            return nullptr;
        }
        segments_.push_back(Segment{seg, std::move(mapping)});
        return &segments_.back();
    }

    // Hands back free segments until at most `keep` free ones remain, the oldest first.
    void ReleaseFree(size_t keep) {
        size_t free_count = 0;
        for (const Segment& segment : segments_) free_count += segment.Free() ? 1 : 0;
        for (auto it = segments_.begin(); it != segments_.end() && free_count > keep;) {
            if (!it->Free()) {
                ++it;
                continue;
            }
            xcb_shm_detach(connection_, it->id);
            it = segments_.erase(it);
            --free_count;
        }
        xcb_flush(connection_);
        // A segment still held by an image is looked at again later.
        if (keep == 0 && !segments_.empty()) release_timer_.start();
    }

    bool probed_ = false;
    bool usable_ = false;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    QRect root_area_;
    std::vector<Segment> segments_;
    // The sizes grabbed through the socket since the last Prime.
    std::vector<QSize> wanted_;
    // Maps new segments' pages into this process after Prime; the segments stay mapped until it
    // has finished.
    PageWarmer toucher_;
    std::vector<std::shared_ptr<Mapping>> touched_;
    QTimer release_timer_;
};

bool g_enabled = true;
SharedGrabber* g_grabber = nullptr;

SharedGrabber* Grabber() {
    if (!g_grabber && QCoreApplication::instance()) {
        g_grabber = new SharedGrabber(QCoreApplication::instance());
        QObject::connect(g_grabber, &QObject::destroyed, [] { g_grabber = nullptr; });
    }
    return g_grabber;
}

}  // namespace

// One core does 8 MiB in 0.7-0.9 ms and a 7680x4320 frame in about 15, all of it on the capture's
// road. A thread costs some 0.1-0.3 ms to start and reach its core on a virtual machine, so a
// 1920x1080 frame is done on the calling thread (four threads took longer) and a larger one in up
// to four parts, one per 8 MiB begun.
void MakeOpaque(uint32_t* pixels, size_t count) {
    const auto opaque = [](uint32_t* from, size_t n) {
        for (size_t i = 0; i < n; ++i) from[i] |= 0xff000000u;
    };
    const size_t per_part = (8u << 20) / 4;
    const size_t parts = std::max<size_t>(1, std::min({(count + per_part - 1) / per_part, AllowedCores(), size_t{4}}));
    const size_t part = (count + parts - 1) / parts;
    std::vector<std::thread> threads;
    size_t done = part;  // the first part is this thread's
    for (; done < count; done += part) {
        try {
            threads.emplace_back(opaque, pixels + done, std::min(part, count - done));
        } catch (const std::system_error&) {
            break;  // No thread to spare: this thread does the rest.
        }
    }
    opaque(pixels, std::min(part, count));
    if (done < count) opaque(pixels + done, count - done);
    for (std::thread& thread : threads) thread.join();
}

QImage GrabRootAreaShared(const QRect& area) {
    SharedGrabber* grabber = g_enabled ? Grabber() : nullptr;
    return grabber ? grabber->Grab(area) : QImage();
}

bool SharedGrabAvailable() {
    SharedGrabber* grabber = Grabber();
    return grabber && grabber->Available();
}

void SetSharedGrabEnabled(bool enabled) { g_enabled = enabled; }

int SharedGrabSegmentCount() { return g_grabber ? g_grabber->SegmentCount() : 0; }

void PrimeSharedGrab() {
    if (g_grabber) g_grabber->Prime();
}

}  // namespace utils
