#include "common/linux/DudaruvovivoUtilsNative.h"

#include "common/Logger.h"

#include <QImage>
#include <QPixmap>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <type_traits>

static_assert(std::is_same<Window, utils::XWindowId>::value, "XWindowId must be Xlib's Window");
static_assert(std::is_same<Display, _XDisplay>::value, "Display must be struct _XDisplay");

namespace utils {

namespace {

// Catches the X protocol errors of one display connection while it lives, so that a window that
// vanished between two requests, or any other failed request, makes the grab fail instead of
// letting Xlib's default handler end the process. Errors of other connections go on to the
// handler that was in force before. GUI thread only, like every user of Xlib in this program.
class XErrorTrap {
public:
    explicit XErrorTrap(Display* display) : display_(display) {
        if (active_display_ == display) return;  // an outer trap of the same call already listens
        owner_ = true;
        active_display_ = display;
        error_code_ = 0;
        previous_ = XSetErrorHandler(&XErrorTrap::Handle);
    }
    ~XErrorTrap() {
        if (!owner_) return;
        XSync(display_, False);
        XSetErrorHandler(previous_);
        active_display_ = nullptr;
        previous_ = nullptr;
    }
    // Waits for the answers of every request sent so far; true when one of them failed.
    bool Failed() {
        XSync(display_, False);
        return error_code_ != 0;
    }
    int ErrorCode() const { return error_code_; }

    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

private:
    static int Handle(Display* display, XErrorEvent* event) {
        if (display == active_display_) {
            if (error_code_ == 0) error_code_ = event->error_code;
            return 0;
        }
        return previous_ ? previous_(display, event) : 0;
    }

    Display* display_;
    bool owner_ = false;
    static Display* active_display_;
    static int error_code_;
    static XErrorHandler previous_;
};

Display* XErrorTrap::active_display_ = nullptr;
int XErrorTrap::error_code_ = 0;
XErrorHandler XErrorTrap::previous_ = nullptr;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};

int MaskShift(unsigned long mask) { return mask ? __builtin_ctzl(mask) : 0; }

int Channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    const int shift = MaskShift(mask);
    const unsigned long max = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
}

// Copies the X image into a QImage. The common case, 32 bits per pixel in this machine's byte
// order, is copied row by row; a depth-24 visual carries no alpha, so its pixels are made opaque
// (the padding byte would otherwise read as fully transparent). Only a depth-32 visual with real
// alpha is read as premultiplied ARGB. Other true-colour layouts go through XGetPixel.
QImage ToQImage(XImage* image) {
    const bool native_order = (image->byte_order == LSBFirst) == (Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    const bool rgb888 =
        image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff;
    const int width = image->width;
    const int height = image->height;
    if (image->bits_per_pixel == 32 && native_order && rgb888) {
        const auto* data = reinterpret_cast<const uchar*>(image->data);
        if (image->depth == 32) {
            return QImage(data, width, height, image->bytes_per_line, QImage::Format_ARGB32_Premultiplied).copy();
        }
        QImage out = QImage(data, width, height, image->bytes_per_line, QImage::Format_RGB32).copy();
        for (int y = 0; y < height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < width; ++x) line[x] |= 0xff000000u;
        }
        return out;
    }
    if (!image->red_mask || !image->green_mask || !image->blue_mask) {
        LOG_ERROR << "Unsupported pixel format of x image (depth " << image->depth << ", " << image->bits_per_pixel
                  << " bits per pixel).";
        return QImage();
    }
    QImage out(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            line[x] = qRgb(Channel(pixel, image->red_mask), Channel(pixel, image->green_mask),
                           Channel(pixel, image->blue_mask));
        }
    }
    return out;
}

}  // namespace

QRect ClipWindowToScreen(const QRect& window, int screen_width, int screen_height) {
    // Widen before adding, so that absurd attributes from the server cannot overflow.
    long long x = window.x(), y = window.y(), width = window.width(), height = window.height();
    if (x < 0) {
        width += x;
        x = 0;
    }
    if (y < 0) {
        height += y;
        y = 0;
    }
    if (x + width >= screen_width) width = screen_width - x;
    if (y + height >= screen_height) height = screen_height - y;
    if (width <= 0 || height <= 0) return QRect();
    return QRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height));
}

bool GetTopLevelWindow(_XDisplay* display, XWindowId* window) {
    XErrorTrap trap(display);
    Window current = *window;
    // Real trees are a few levels deep; the bound only keeps a broken server from looping us.
    for (int depth = 0; depth < 4096; ++depth) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        const Status status = XQueryTree(display, current, &root, &parent, &children, &count);
        if (children) XFree(children);
        if (!status || trap.Failed()) return false;
        if (parent == root) {
            *window = current;
            return true;
        }
        if (parent == None) return false;
        current = parent;
    }
    return false;
}

bool GetFocusedTopLevelWindow(_XDisplay* display, XWindowId* window) {
    Window focus = None;
    int revert_to = 0;
    XGetInputFocus(display, &focus, &revert_to);
    // PointerRoot means the keyboard follows the pointer: no window has been given the focus.
    if (focus == None || focus == PointerRoot) {
        LOG_ERROR << "Failed to get input focus.";
        return false;
    }
    Window top = focus;
    if (!GetTopLevelWindow(display, &top)) {
        LOG_ERROR << "Failed to get top window.";
        return false;
    }
    *window = top;
    return true;
}

bool GetActiveWindowPixmapNative(QPixmap* pixmap) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
    if (!display) {
        LOG_ERROR << "Failed to get display.";
        return false;
    }
    XErrorTrap trap(display.get());
    const auto report_x_error = [&trap]() {
        if (trap.ErrorCode() != 0) LOG_ERROR << "X error " << trap.ErrorCode() << " while grabbing the active window.";
    };

    Window window = None;
    if (!GetFocusedTopLevelWindow(display.get(), &window)) {
        report_x_error();
        LOG_ERROR << "Failed to get active window.";
        return false;
    }

    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display.get(), window, &attributes) || trap.Failed()) {
        report_x_error();
        LOG_ERROR << "Failed to get xwindow attributes.";
        return false;
    }

    // The window's own X screen: on a display of several, the focus may be on any of them, and
    // each has its own root and size.
    Screen* screen = attributes.screen ? attributes.screen : DefaultScreenOfDisplay(display.get());
    if (!screen) {
        LOG_ERROR << "Failed to get screen size.";
        return false;
    }

    const QRect area = ClipWindowToScreen(QRect(attributes.x, attributes.y, attributes.width, attributes.height),
                                          WidthOfScreen(screen), HeightOfScreen(screen));
    if (area.isEmpty()) {
        LOG_ERROR << "Active window is outside the screen (" << attributes.x << ", " << attributes.y << ", "
                  << attributes.width << "x" << attributes.height << ").";
        return false;
    }

    // The screen's content, not the window's own: the frame and whatever overlaps the window show
    // as the user sees them.
    std::unique_ptr<XImage, ImageDestroyer> image(XGetImage(display.get(), RootWindowOfScreen(screen), area.x(),
                                                            area.y(), static_cast<unsigned>(area.width()),
                                                            static_cast<unsigned>(area.height()), AllPlanes, ZPixmap));
    if (!image || trap.Failed()) {
        report_x_error();
        LOG_ERROR << "Failed to get x image of window.";
        return false;
    }

    const QImage converted = ToQImage(image.get());
    if (converted.isNull()) return false;
    *pixmap = QPixmap::fromImage(converted);
    return true;
}

}  // namespace utils
