#include "common/linux/ScreenGrabNative.h"

#include "common/Logger.h"
#include "common/linux/HugePages.h"
#include "common/linux/XConnectionProbe.h"

#include <QCoreApplication>
#include <QObject>
#include <QPoint>
#include <QRegion>
#include <QThread>
#include <QTimer>
#include <QX11Info>

#include <malloc.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
// After the toolkit's headers: Xlib's macros would clash with them.
#include <X11/Xlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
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
// A new segment is faulted in on the server's side in bands of this many bytes, one per turn of
// the event loop: a band's faults keep the server from its other clients for well under a
// millisecond.
const size_t kFillBandBytes = 128 * 1024;

// A frame grabbed through the socket, in memory of its own; the image made from it unmaps it.
struct OwnFrame {
    uint8_t* data = nullptr;
    size_t capacity = 0;
};

// Frames grabbed through the socket that an image still shows, and how many were grabbed so.
int g_live_own_frames = 0;
int g_own_frames_grabbed = 0;

void ReleaseOwnFrame(void* holder) {
    --g_live_own_frames;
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
            filling_.clear();
            ReleaseFree(0);
            // The heap goes back with them: what a capture's pictures took from it (an area
            // overlay's still and its darkened copy among them) stays mapped otherwise, since the
            // allocator keeps up to 64 MB of free heap (ImageLoader's setting).
            malloc_trim(0);
        });
        fill_timer_.setSingleShot(true);
        fill_timer_.setInterval(0);
        connect(&fill_timer_, &QTimer::timeout, this, [this] {
            if (FillBand()) fill_timer_.start();
        });
    }

    bool Available() {
        Probe();
        return usable_;
    }

    QImage Grab(const QRect& area, bool opaque) {
        if (!Available() || area.isEmpty()) return QImage();
        // The screen may have grown since (RandR): the root's size is read again before saying no.
        if (!root_area_.contains(area) && (!ReadRootArea() || !root_area_.contains(area))) return QImage();
        FinishFilling();
        const size_t bytes = static_cast<size_t>(area.width()) * static_cast<size_t>(area.height()) * 4;
        Segment* segment = FreeSegment(bytes);
        if (!segment) {
            // A new segment's pages are faulted in by the server while it fills them, and every
            // other client waits meanwhile (0.5-2.4 s at 3840x2160 on a virtual machine). So a
            // grab that finds no free segment goes through the socket in bands, each of which the
            // server answers in a moment, and Prime makes the segment afterwards, band by band.
            QImage image = SocketGrab(area, bytes);
            if (!image.isNull()) {
                release_timer_.start();
                Want(area.size());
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

        // The fourth byte of each pixel is whatever the server left there. An encoder of RGB
        // never reads it; a picture that is painted over one with alpha needs it opaque.
        if (opaque) {
            auto* pixels = static_cast<uint32_t*>(segment->mapping->address);
            for (size_t i = 0, n = bytes / 4; i < n; ++i) pixels[i] |= 0xff000000u;
        }

        auto* holder = new std::shared_ptr<Mapping>(segment->mapping);
        QImage image(static_cast<uchar*>(segment->mapping->address), area.width(), area.height(), area.width() * 4,
                     QImage::Format_RGB32, &ReleaseImageMapping, holder);
        if (image.isNull()) delete holder;
        return image;
    }

    int SegmentCount() const { return static_cast<int>(segments_.size()); }

    // Makes a segment for each grab since the last call that found none free (two heads grabbed
    // into two), and has both sides fault its pages in from the event loop, one band per turn:
    // this process by populating the band, the server by a grab into it that is waited for before
    // the next is asked. No other client then waits on more than one band's faults.
    void Prime() {
        std::vector<QSize> wanted;
        wanted.swap(wanted_);
        if (!usable_ || wanted.empty()) return;
        std::sort(wanted.begin(), wanted.end(),
                  [](const QSize& a, const QSize& b) { return a.width() * a.height() > b.width() * b.height(); });
        // Room for the new ones among the free segments kept, the oldest going first.
        ReleaseFree(kMaxFreeSegments - std::min(kMaxFreeSegments, wanted.size()));
        std::vector<xcb_shm_seg_t> claimed;
        for (const QSize& size : wanted) {
            const size_t bytes = static_cast<size_t>(size.width()) * static_cast<size_t>(size.height()) * 4;
            const auto found = std::find_if(segments_.begin(), segments_.end(), [&](const Segment& segment) {
                return segment.Free() && segment.mapping->size >= bytes &&
                       std::find(claimed.begin(), claimed.end(), segment.id) == claimed.end();
            });
            if (found != segments_.end()) {
                claimed.push_back(found->id);
                continue;
            }
            Segment* segment = NewSegment(bytes);
            if (!segment) break;
            claimed.push_back(segment->id);
            filling_.push_back(Filling{segment->id, segment->mapping, size, 0});
        }
        release_timer_.start();
        if (!filling_.empty()) fill_timer_.start();
    }

private:
    // As many segments as frames were held at once (the heads of one capture), each of the
    // largest size grabbed.
    void Want(const QSize& size) {
        const auto bytes = [](const QSize& s) { return static_cast<int64_t>(s.width()) * s.height(); };
        if (wanted_.size() < std::min<size_t>(kMaxFreeSegments, static_cast<size_t>(g_live_own_frames))) {
            wanted_.push_back(size);
            return;
        }
        auto smallest = std::min_element(wanted_.begin(), wanted_.end(),
                                         [&](const QSize& a, const QSize& b) { return bytes(a) < bytes(b); });
        if (smallest != wanted_.end() && bytes(*smallest) < bytes(size)) *smallest = size;
    }

    // A new segment being faulted in, band by band; it counts as held until then.
    struct Filling {
        xcb_shm_seg_t id;
        std::shared_ptr<Mapping> mapping;
        QSize size;
        int next_row;
    };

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
        uint8_t depth = 0;
        if (!ReadRootArea(&depth)) return;
        if (!RootHasRgb32Pixels(depth)) {
            LOG_INFO << "The screen's pixel format is not 24-bit colour in 32 bits; screens are grabbed through the socket.";
            return;
        }
        // A segment the server cannot attach (a display on another machine) shows here, once.
        if (!NewSegment(4096)) return;
        ReleaseFree(0);
        usable_ = true;
    }

    bool ReadRootArea(uint8_t* depth = nullptr) {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr), &std::free);
        if (!geometry) return false;
        root_area_ = QRect(0, 0, geometry->width, geometry->height);
        if (depth) *depth = geometry->depth;
        return true;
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

    // One band of the oldest segment being filled; false when none is left.
    bool FillBand() {
        if (filling_.empty()) return false;
        Filling& filling = filling_.front();
        const size_t row_bytes = static_cast<size_t>(filling.size.width()) * 4;
        const int band_rows = static_cast<int>(std::max<size_t>(1, kFillBandBytes / row_bytes));
        const int rows = std::min(band_rows, filling.size.height() - filling.next_row);
        const size_t offset = static_cast<size_t>(filling.next_row) * row_bytes;
        auto* band = static_cast<uint8_t*>(filling.mapping->address) + offset;
        // This side first: the server's faults then find the pages made.
        PopulatePages(band, static_cast<size_t>(rows) * row_bytes);
        if (filling.size.width() <= root_area_.width() && filling.next_row + rows <= root_area_.height()) {
            std::free(xcb_shm_get_image_reply(
                connection_,
                xcb_shm_get_image(connection_, root_, 0, static_cast<int16_t>(filling.next_row),
                                  static_cast<uint16_t>(filling.size.width()), static_cast<uint16_t>(rows), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, filling.id, static_cast<uint32_t>(offset)),
                nullptr));
        }
        filling.next_row += rows;
        if (filling.next_row >= filling.size.height()) filling_.erase(filling_.begin());
        return !filling_.empty();
    }

    // A grab wants every segment whole: what is left of the filling is done now.
    void FinishFilling() {
        fill_timer_.stop();
        while (FillBand()) {
        }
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

    // The grab's own connection, or null when the server does not take one. The server's refusal
    // is asked first without libxcb, which would write the server's reason to standard error at
    // every grab: the log says it once, and the grabs go over the toolkit's connection from then.
    xcb_connection_t* OpenOwnConnection() {
        if (own_connection_refused_) return nullptr;
        const char* display = XDisplayString(QX11Info::display());
        if (!own_connection_probed_) {
            own_connection_probed_ = true;
            std::string reason;
            if (x_connection_probe::Probe(display, &reason) == x_connection_probe::Answer::Refused) {
                own_connection_refused_ = true;
                LOG_WARNING << "The X server refused the screen grab a connection of its own (" << reason
                            << "): the grabs go over the toolkit's connection.";
                return nullptr;
            }
        }
        xcb_connection_t* own = xcb_connect(display, nullptr);
        if (own && xcb_connection_has_error(own)) {
            xcb_disconnect(own);
            own_connection_refused_ = true;
            LOG_WARNING << "The X server refused the screen grab a connection of its own: the grabs go over the "
                           "toolkit's connection.";
            return nullptr;
        }
        return own;
    }

    // The area through the socket, in bands, into memory of its own; null when the server refuses
    // a band.
    //
    // The bands come over a connection of the grab's own: on the toolkit's connection its event
    // thread reads every answer and hands it over, which made a first capture's grab half as long
    // again (3840x2160: 270-340 ms against 200-215). Where no connection can be opened, the
    // toolkit's serves.
    QImage SocketGrab(const QRect& area, size_t bytes) {
        const size_t capacity = bytes;
        void* mapped = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return QImage();
        auto* data = static_cast<uint8_t*>(mapped);
        xcb_connection_t* own = OpenOwnConnection();
        const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> closer(own, &xcb_disconnect);
        xcb_connection_t* connection = own ? own : connection_;
        const size_t row_bytes = static_cast<size_t>(area.width()) * 4;
        const int band_rows = static_cast<int>(std::max<size_t>(1, kBandBytes / row_bytes));
        // Two bands on their way at a time: the next one's answer comes while this one is copied,
        // and no more than two answers are ever held (all at once would again be a frame of
        // fresh heap pages).
        const int bands = (area.height() + band_rows - 1) / band_rows;
        auto ask = [&](int band) {
            const int y = band * band_rows;
            const int rows = std::min(band_rows, area.height() - y);
            return xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(area.x()),
                                 static_cast<int16_t>(area.y() + y), static_cast<uint16_t>(area.width()),
                                 static_cast<uint16_t>(rows), ~0u);
        };
        std::vector<xcb_get_image_cookie_t> cookies;
        cookies.reserve(static_cast<size_t>(bands));
        for (int band = 0; band < std::min(bands, 2); ++band) cookies.push_back(ask(band));
        // The memory's pages are made in one call while the server answers the first bands: a
        // fault per 4 KiB as the bands are copied cost this virtual machine 40-80 ms more at
        // 3840x2160.
        xcb_flush(connection);
        PopulatePages(data, capacity);
        bool complete = true;
        for (int band = 0; band < bands; ++band) {
            xcb_generic_error_t* error = nullptr;
            std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
                xcb_get_image_reply(connection, cookies[static_cast<size_t>(band)], &error), &std::free);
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
        ++g_live_own_frames;
        ++g_own_frames_grabbed;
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
    // Whether the server was asked about a connection of the grab's own, and refused one.
    bool own_connection_probed_ = false;
    bool own_connection_refused_ = false;
    xcb_window_t root_ = 0;
    QRect root_area_;
    std::vector<Segment> segments_;
    // The sizes grabbed through the socket since the last Prime, one per grab.
    std::vector<QSize> wanted_;
    // The segments Prime made whose pages are still being faulted in.
    std::vector<Filling> filling_;
    QTimer fill_timer_;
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

QImage GrabRootAreaShared(const QRect& area, bool opaque) {
    SharedGrabber* grabber = g_enabled ? Grabber() : nullptr;
    return grabber ? grabber->Grab(area, opaque) : QImage();
}

bool SharedGrabAvailable() {
    SharedGrabber* grabber = Grabber();
    return grabber && grabber->Available();
}

void SetSharedGrabEnabled(bool enabled) { g_enabled = enabled; }

int SharedGrabSegmentCount() { return g_grabber ? g_grabber->SegmentCount() : 0; }

int SharedGrabsThroughSocket() { return g_own_frames_grabbed; }

void PrimeSharedGrab() {
    if (g_grabber) g_grabber->Prime();
}

namespace {

// The longest wait for what a hidden window covered to be drawn again: other programs' windows
// draw what was covered when the server tells them, a few frames at most. A test on a slow
// machine lengthens it. A toolkit's first drawing of what it uncovered is often only its clear to
// the background, the content coming on its next turn, and nothing the server reports tells which
// turn is the last: a wait that went on once the windows had drawn and stayed quiet for 40 ms
// missed content drawn 45 and 60 ms after the clear, which this bound shows. So a window of another
// program under the area is given the whole bound; the grab goes on at once only where nothing
// under the area draws itself.
long long g_repaint_bound_ms = 80;
// More windows than this over the area (frames, their clients and their parts), or deeper nesting,
// and the grab just waits the whole bound.
constexpr int kMaxWatchedWindows = 64;
constexpr int kMaxDepth = 6;

// What the walk under the area needs to know.
struct WatchedTree {
    xcb_connection_t* connection;
    // The windows that go down.
    std::vector<xcb_window_t> hidden;
    // The ids of this process's own windows (the toolkit's connection's): the thread that hides the
    // balloon paints them itself before the grab, so they need no wait.
    uint32_t own_base, own_mask;
};

// Who shows what of `area` (root coordinates) once the windows `hidden` are down, from `window`
// (whose inside begins at `origin`) down: each part belongs to the deepest window that shows it.
// A window of another client that wants its exposures draws its part again when it is uncovered,
// and sets `*found`; a part of a window nobody draws (the root with its background, a frame's
// inside) the server fills itself. `exposures`: whether some client wants `window`'s. False when
// the tree is too large or too deep to tell.
bool FindRedrawers(const WatchedTree& tree_of, xcb_window_t window, const QPoint& origin, bool exposures,
                   QRegion area, int depth, bool* found, int* seen) {
    xcb_connection_t* connection = tree_of.connection;
    const std::vector<xcb_window_t>& hidden = tree_of.hidden;
    if (depth > kMaxDepth) return false;
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr), &free);
    // Gone meanwhile: it shows nothing.
    if (!tree) return true;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (int i = 0; i < count; ++i) {
        attributes.push_back(xcb_get_window_attributes(connection, children[i]));
        geometries.push_back(xcb_get_geometry(connection, children[i]));
    }
    struct Child {
        xcb_window_t window;
        QRect outer, inside;
        bool exposures;
    };
    std::vector<Child> shown;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> a(
            xcb_get_window_attributes_reply(connection, attributes[i], nullptr), &free);
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> g(
            xcb_get_geometry_reply(connection, geometries[i], nullptr), &free);
        if (!a || !g) continue;
        if (a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
        if (std::find(hidden.begin(), hidden.end(), children[i]) != hidden.end()) continue;
        const QPoint corner = origin + QPoint(g->x, g->y);
        const int border = g->border_width;
        shown.push_back({children[i], QRect(corner, QSize(g->width + 2 * border, g->height + 2 * border)),
                         QRect(corner + QPoint(border, border), QSize(g->width, g->height)),
                         (a->all_event_masks & XCB_EVENT_MASK_EXPOSURE) != 0});
    }
    // The children come bottom first: the topmost takes its part first. A border is drawn by the
    // server.
    for (auto it = shown.rbegin(); it != shown.rend() && !area.isEmpty(); ++it) {
        const QRegion part = area.intersected(it->outer);
        if (part.isEmpty()) continue;
        // Only the windows that show some of the area count: a desktop keeps many unmapped ones.
        if (++*seen > kMaxWatchedWindows) return false;
        area -= part;
        if (!FindRedrawers(tree_of, it->window, it->inside.topLeft(), it->exposures, part.intersected(it->inside),
                           depth + 1, found, seen))
            return false;
    }
    const bool own = (window & ~tree_of.own_mask) == tree_of.own_base;
    if (exposures && !own && !area.isEmpty()) *found = true;
    return true;
}

// A connection of its own, kept for the process, on which the windows under the area are looked up:
// the toolkit's connection hands every answer and event to the toolkit.
class RedrawWatch {
public:
    // Hides what `hide` hides (windows `hidden` of this process over `area`, root coordinates) and
    // returns once what they covered can be grabbed: at once where nothing under the area draws
    // itself, after the bound otherwise or where that cannot be told.
    void HideAndSettle(const QRect& area, const std::vector<xcb_window_t>& hidden, const std::function<void()>& hide) {
        bool redrawn = false;
        const bool told = Usable() && Watch(area, hidden, &redrawn);
        hide();
        // The toolkit's connection carries the unmap (and the program's own windows' painting); its
        // answer to a round trip comes after them.
        XSync(QX11Info::display(), False);
        if (!told || redrawn) QThread::msleep(static_cast<unsigned long>(g_repaint_bound_ms));
    }

private:
    bool Usable() {
        if (probed_) return connection_ != nullptr;
        probed_ = true;
        const char* display = XDisplayString(QX11Info::display());
        std::string reason;
        if (x_connection_probe::Probe(display, &reason) == x_connection_probe::Answer::Refused) {
            LOG_WARNING << "The X server refused the balloon's watch a connection of its own (" << reason
                        << "): a grab after a balloon waits " << g_repaint_bound_ms << " ms.";
            return false;
        }
        xcb_connection_t* connection = xcb_connect(display, nullptr);
        if (connection && !xcb_connection_has_error(connection)) {
            connection_ = connection;
            root_ = static_cast<xcb_window_t>(QX11Info::appRootWindow());
            return true;
        }
        if (connection) xcb_disconnect(connection);
        LOG_INFO << "No connection for the balloon's watch: a grab after a balloon waits " << g_repaint_bound_ms
                 << " ms.";
        return false;
    }

    // Tells whether a window of another client will draw under the area once the hidden ones are
    // down; false when that cannot be told.
    bool Watch(const QRect& area, const std::vector<xcb_window_t>& hidden, bool* redrawn) {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> root(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, root_), nullptr),
            &free);
        const xcb_setup_t* own = xcb_get_setup(QX11Info::connection());
        const WatchedTree tree = {connection_, hidden, own->resource_id_base, own->resource_id_mask};
        int seen = 0;
        // A desktop program may draw on the root itself.
        return root && FindRedrawers(tree, root_, QPoint(0, 0), (root->all_event_masks & XCB_EVENT_MASK_EXPOSURE) != 0,
                                     QRegion(area), 0, redrawn, &seen);
    }

    bool probed_ = false;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
};

}  // namespace

void SettleHiddenWindows(const QRect& area, const std::vector<unsigned long>& hidden, const std::function<void()>& hide) {
    if (!QX11Info::isPlatformX11()) return hide();
    // Kept for the process, as the grabber's segments are.
    static RedrawWatch* watch = new RedrawWatch;
    watch->HideAndSettle(area, std::vector<xcb_window_t>(hidden.begin(), hidden.end()), hide);
}

void SetRepaintBound(std::chrono::milliseconds bound) { g_repaint_bound_ms = bound.count(); }
std::chrono::milliseconds RepaintBound() { return std::chrono::milliseconds(g_repaint_bound_ms); }

}  // namespace utils
