/* Timer for the whole road, from the X server's side, with nothing polled in between:
 *
 *   keyclip key [--timeout-ms N] KEYS
 *       Presses KEYS (e.g. ctrl+shift+5) through XTEST and times from the press of the last key until
 *       the owner of the CLIPBOARD selection changes (XFixes), then reads the clipboard's text (not timed).
 *       Prints: ms=<float> text=<clipboard text>      (ms=NA and exit status 1 on a timeout)
 *
 *   keyclip dock [--timeout-ms N] --out FILE CLASS -- CMD [ARGS...]
 *       Runs CMD as its child and times from just before the fork until a small window of WM_CLASS
 *       CLASS is reparented into a tray. Writes "pid=<CMD's PID>" to FILE at once, then "ms=<float>"
 *       (or "ms=NA"), and ends when CMD ends, passing SIGTERM and SIGINT on to it.
 *
 *   keyclip root FILE.ppm
 *       Makes the binary PPM (P6, maxval 255) the root window's background: the pixels go into a
 *       server pixmap of the root's depth in bands that fit the largest request, the pixmap becomes
 *       the background and the root is cleared so that it repaints; ends after the server has done
 *       all of it. Takes under a second at 7680x4320, where `display -window root` of the same
 *       picture as a PNG takes about 5 s. Needs a TrueColor root visual of 24 or 32 bits per pixel.
 *       Prints nothing; exit status 1 with a message on a bad file or when the server refuses.
 *
 * Build: cc -O2 keyclip.c -o keyclip -lXtst -lXfixes -lX11 */
#define _DEFAULT_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <errno.h>
#include <signal.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int ignore_errors(Display *d, XErrorEvent *e) { (void)d; (void)e; return 0; }

/* Waits for the next event until the deadline; 0 on a timeout. */
static int next_event(Display *d, XEvent *ev, double deadline)
{
    for (;;) {
        if (XPending(d)) { XNextEvent(d, ev); return 1; }
        double left = deadline - now_ms();
        if (left <= 0) return 0;
        struct pollfd pf = {ConnectionNumber(d), POLLIN, 0};
        poll(&pf, 1, left > 1000 ? 1000 : (int)left + 1);
    }
}

static KeyCode keycode_of(Display *d, const char *name)
{
    KeySym sym;
    if (!strcmp(name, "ctrl")) sym = XK_Control_L;
    else if (!strcmp(name, "shift")) sym = XK_Shift_L;
    else if (!strcmp(name, "alt")) sym = XK_Alt_L;
    else if (!strcmp(name, "super")) sym = XK_Super_L;
    else sym = XStringToKeysym(name);
    return sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
}

static void print_clipboard_text(Display *d, double deadline)
{
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clip = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom prop = XInternAtom(d, "KEYCLIP_TEXT", False);
    XConvertSelection(d, clip, utf8, prop, w, CurrentTime);
    XEvent ev;
    while (next_event(d, &ev, deadline)) {
        if (ev.type != SelectionNotify || ev.xselection.requestor != w) continue;
        Atom type;
        int fmt;
        unsigned long n = 0, after = 0;
        unsigned char *data = NULL;
        if (ev.xselection.property != None &&
            XGetWindowProperty(d, w, prop, 0, 1 << 16, True, AnyPropertyType, &type, &fmt, &n, &after, &data) == Success &&
            data && fmt == 8)
            fwrite(data, 1, n, stdout);
        if (data) XFree(data);
        break;
    }
    XDestroyWindow(d, w);
}

static int key_mode(int timeout_ms, char *keys)
{
    Display *d = XOpenDisplay(NULL);
    if (!d) { fprintf(stderr, "keyclip: cannot open display\n"); return 2; }
    int ev_base, err_base, xt_ev, xt_err, xt_major, xt_minor;
    if (!XFixesQueryExtension(d, &ev_base, &err_base) || !XTestQueryExtension(d, &xt_ev, &xt_err, &xt_major, &xt_minor)) {
        fprintf(stderr, "keyclip: the X server lacks XFixes or XTEST\n");
        return 2;
    }
    int fx_major = 5, fx_minor = 0;  /* a client must name its XFixes version before using it */
    XFixesQueryVersion(d, &fx_major, &fx_minor);
    Atom clip = XInternAtom(d, "CLIPBOARD", False);
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), clip, XFixesSetSelectionOwnerNotifyMask);

    KeyCode codes[8];
    int n = 0;
    for (char *tok = strtok(keys, "+"); tok && n < 8; tok = strtok(NULL, "+")) {
        codes[n] = keycode_of(d, tok);
        if (!codes[n]) { fprintf(stderr, "keyclip: unknown key \"%s\"\n", tok); return 2; }
        ++n;
    }
    if (!n) { fprintf(stderr, "keyclip: no keys\n"); return 2; }
    for (int i = 0; i < n - 1; ++i) XTestFakeKeyEvent(d, codes[i], True, CurrentTime);
    XSync(d, False);
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);  /* the press on the wall clock, beside other logs */
    const double t0 = now_ms();
    XTestFakeKeyEvent(d, codes[n - 1], True, CurrentTime);
    XFlush(d);
    for (int i = n - 1; i >= 0; --i) XTestFakeKeyEvent(d, codes[i], False, CurrentTime);
    XFlush(d);

    double t = -1;
    const double deadline = t0 + timeout_ms;
    XEvent ev;
    while (next_event(d, &ev, deadline)) {
        if (ev.type == ev_base + XFixesSelectionNotify &&
            ((XFixesSelectionNotifyEvent *)&ev)->selection == clip) { t = now_ms() - t0; break; }
    }
    if (t < 0) { printf("ms=NA text=\n"); XCloseDisplay(d); return 1; }
    printf("ms=%.1f wall=%.3f text=", t, wall.tv_sec + wall.tv_nsec / 1e9);
    print_clipboard_text(d, now_ms() + 5000);
    printf("\n");
    XCloseDisplay(d);
    return 0;
}

/* Reads a PPM header token: a decimal number after whitespace and comments; -1 when there is none. */
static long ppm_number(FILE *f)
{
    int c = getc(f);
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = getc(f);
        if (c != '#') break;
        while (c != '\n' && c != EOF) c = getc(f);
    }
    if (c < '0' || c > '9') return -1;
    long v = 0;
    for (; c >= '0' && c <= '9'; c = getc(f)) {
        v = v * 10 + (c - '0');
        if (v > 1000000) return -1;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return -1; /* one whitespace ends the header */
    return v;
}

static int mask_shift(unsigned long m) { int s = 0; while (m && !(m & 1)) { m >>= 1; ++s; } return s; }
static int mask_bits(unsigned long m) { int b = 0; for (; m; m >>= 1) b += m & 1; return b; }

static int g_x_error = 0;
static int note_error(Display *d, XErrorEvent *e)
{
    char text[160];
    XGetErrorText(d, e->error_code, text, sizeof text);
    fprintf(stderr, "keyclip: the X server refused request %d: %s\n", e->request_code, text);
    g_x_error = 1;
    return 0;
}

static int root_mode(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) { fprintf(stderr, "keyclip: cannot open %s: %s\n", path, strerror(errno)); return 1; }
    if (getc(f) != 'P' || getc(f) != '6') {
        fprintf(stderr, "keyclip: %s is not a binary PPM (it must start with P6)\n", path);
        fclose(f);
        return 1;
    }
    const long w = ppm_number(f), h = ppm_number(f), maxval = ppm_number(f);
    if (w <= 0 || h <= 0 || maxval < 0 || w > 32767 || h > 32767) {
        fprintf(stderr, "keyclip: %s has no valid PPM header (width, height and maxval, each at most 32767 "
                        "pixels)\n", path);
        fclose(f);
        return 1;
    }
    if (maxval != 255) {
        fprintf(stderr, "keyclip: %s has maxval %ld; only 8-bit PPM (maxval 255) is read\n", path, maxval);
        fclose(f);
        return 1;
    }

    Display *d = XOpenDisplay(NULL);
    if (!d) { fprintf(stderr, "keyclip: cannot open display\n"); fclose(f); return 2; }
    XSetErrorHandler(note_error);
    const int scr = DefaultScreen(d), depth = DefaultDepth(d, scr);
    Visual *vis = DefaultVisual(d, scr);
    int bpp = 0, nformats = 0;
    XPixmapFormatValues *formats = XListPixmapFormats(d, &nformats);
    for (int i = 0; i < nformats; ++i)
        if (formats[i].depth == depth) bpp = formats[i].bits_per_pixel;
    if (formats) XFree(formats);
    if (vis->class != TrueColor || (bpp != 24 && bpp != 32)) {
        fprintf(stderr, "keyclip: the root visual is not TrueColor at 24 or 32 bits per pixel (depth %d, %d bpp)\n",
                depth, bpp);
        XCloseDisplay(d);
        fclose(f);
        return 2;
    }

    /* A band of whole rows in the server's own pixel layout, so that Xlib sends it as it is. */
    XImage img;
    memset(&img, 0, sizeof img);
    img.width = (int)w;
    img.height = (int)h;
    img.format = ZPixmap;
    img.byte_order = ImageByteOrder(d);
    img.bitmap_unit = BitmapUnit(d);
    img.bitmap_bit_order = BitmapBitOrder(d);
    img.bitmap_pad = 32;
    img.depth = depth;
    img.bits_per_pixel = bpp;
    img.red_mask = vis->red_mask;
    img.green_mask = vis->green_mask;
    img.blue_mask = vis->blue_mask;
    if (!XInitImage(&img)) { fprintf(stderr, "keyclip: Xlib refused the image layout\n"); XCloseDisplay(d); fclose(f); return 2; }
    const long stride = img.bytes_per_line;
    long max_bytes = (XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d)) * 4;
    long band = (max_bytes - 64) / stride;
    if (band < 1) band = 1;
    if (band > h) band = h;
    unsigned char *rgb = malloc((size_t)w * 3 * band), *px = malloc((size_t)stride * band);
    if (!rgb || !px) { fprintf(stderr, "keyclip: out of memory\n"); XCloseDisplay(d); fclose(f); return 2; }
    img.data = (char *)px;

    const unsigned long masks[3] = {vis->red_mask, vis->green_mask, vis->blue_mask};
    int shift[3], bits[3];
    for (int c = 0; c < 3; ++c) shift[c] = mask_shift(masks[c]), bits[c] = mask_bits(masks[c]);
    const int msb = img.byte_order == MSBFirst, nbytes = bpp / 8;

    Window root = RootWindow(d, scr);
    Pixmap pm = XCreatePixmap(d, root, (unsigned)w, (unsigned)h, (unsigned)depth);
    GC gc = XCreateGC(d, pm, 0, NULL);
    int status = 0;
    for (long y = 0; y < h && !status; y += band) {
        const long rows = h - y < band ? h - y : band;
        const size_t want = (size_t)w * 3 * rows, got = fread(rgb, 1, want, f);
        if (got != want) {
            fprintf(stderr, "keyclip: %s ends early: %ld x %ld pixels need %ld bytes after the header, it has %ld\n",
                    path, w, h, w * h * 3, (long)(y * w * 3 + got));
            status = 1;
            break;
        }
        for (long r = 0; r < rows; ++r) {
            const unsigned char *s = rgb + r * w * 3;
            unsigned char *o = px + r * stride;
            for (long x = 0; x < w; ++x, s += 3, o += nbytes) {
                unsigned long v = 0;
                for (int c = 0; c < 3; ++c) {
                    const unsigned long top = (1UL << bits[c]) - 1;
                    v |= (bits[c] == 8 ? s[c] : (s[c] * top + 127) / 255) << shift[c];
                }
                for (int b = 0; b < nbytes; ++b) o[b] = (unsigned char)(v >> (8 * (msb ? nbytes - 1 - b : b)));
            }
        }
        img.height = (int)rows;
        XPutImage(d, pm, gc, &img, 0, 0, 0, (int)y, (unsigned)w, (unsigned)rows);
    }
    free(rgb);
    free(px);
    fclose(f);
    if (!status) {
        XSetWindowBackgroundPixmap(d, root, pm);
        XClearWindow(d, root);
    }
    XFreeGC(d, gc);
    XFreePixmap(d, pm);  /* the root keeps its background; the server frees it with the next one */
    XSync(d, False);
    if (g_x_error) status = 1;
    XCloseDisplay(d);
    return status;
}

static int has_class(Display *d, Window w, const char *cls)
{
    XClassHint hint = {NULL, NULL};
    int found = 0;
    if (XGetClassHint(d, w, &hint)) {
        found = (hint.res_name && !strcmp(hint.res_name, cls)) || (hint.res_class && !strcmp(hint.res_class, cls));
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    return found;
}

static volatile sig_atomic_t g_child = 0;
static void forward_signal(int sig)
{
    if (g_child > 0) kill(g_child, sig);
}

/* Starts CMD as a child and stays its parent: writes "pid=N" to FILE at once, then "ms=.." when the
 * icon is docked (or "ms=NA" after the timeout), and ends with CMD, passing on SIGTERM and SIGINT. */
static int dock_mode(int timeout_ms, const char *out, const char *cls, char **cmd)
{
    Display *d = XOpenDisplay(NULL);
    if (!d) { fprintf(stderr, "keyclip: cannot open display\n"); return 2; }
    XSetErrorHandler(ignore_errors);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    const double t0 = now_ms();
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        close(ConnectionNumber(d));
        execvp(cmd[0], cmd);
        _exit(127);
    }
    g_child = child;
    FILE *f = fopen(out, "w");
    if (!f) return 2;
    fprintf(f, "pid=%ld\n", (long)child);
    fflush(f);

    double t = -1;
    XEvent ev;
    while (next_event(d, &ev, t0 + timeout_ms)) {
        if (ev.type != ReparentNotify || ev.xreparent.parent == DefaultRootWindow(d)) continue;
        const double seen = now_ms();
        XWindowAttributes wa;
        if (XGetWindowAttributes(d, ev.xreparent.window, &wa) && wa.width <= 64 && wa.height <= 64 &&
            has_class(d, ev.xreparent.window, cls)) { t = seen - t0; break; }
    }
    if (t >= 0) fprintf(f, "ms=%.1f\n", t); else fprintf(f, "ms=NA\n");
    fclose(f);
    XCloseDisplay(d);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char **argv)
{
    if (argc < 2) goto usage;
    int timeout_ms = 30000, i = 2;
    const char *out = NULL;
    for (; i < argc; ++i) {
        if (!strcmp(argv[i], "--timeout-ms") && i + 1 < argc) timeout_ms = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
        else break;
    }
    if (!strcmp(argv[1], "key") && i + 1 == argc) return key_mode(timeout_ms, argv[i]);
    if (!strcmp(argv[1], "root") && argc == 3) return root_mode(argv[2]);
    if (!strcmp(argv[1], "dock") && out && i + 2 < argc && !strcmp(argv[i + 1], "--"))
        return dock_mode(timeout_ms, out, argv[i], argv + i + 2);
usage:
    fprintf(stderr, "usage: keyclip key [--timeout-ms N] KEYS\n"
                    "       keyclip dock [--timeout-ms N] --out FILE CLASS -- CMD [ARGS...]\n"
                    "       keyclip root FILE.ppm\n");
    return 2;
}
