/* Time from starting a command until a full-screen window is mapped and until the overlay is
 * painted: EVERY probe square of the root shows something else than before the command (one
 * changed corner is not an overlay on the screen). Then Escape (via xdotool), and the time until
 * the command exits. A drop-in for the peers' watcher, which counts the first probe that changes.
 *
 * Build: gcc -O2 overlaywatch.c -o overlaywatch -lX11
 * Usage: overlaywatch [--timeout-ms N] [--no-escape] -- CMD [ARGS...]
 * The probes (32x32) sit on the lines through OVERLAY_PROBE_AT="X Y" (default: the middle of the
 * screen), where a crosshair through the mouse shows and a darkened screen shows too: left and
 * right on the horizontal line, above and below on the vertical one, and at the crossing.
 * Output (one line): map_ms=.. paint_ms=.. esc_ms=.. exit_ms=.. win=0x.. pid=.. rc=..   ("NA" when
 * not seen; all times from just before fork) */
#define _DEFAULT_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define NPROBE 5
#define PS 32

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int ignore_errors(Display *d, XErrorEvent *e) { (void)d; (void)e; return 0; }

static void probe(Display *d, Window root, const int xy[NPROBE][2], unsigned char *out)
{
    for (int i = 0; i < NPROBE; ++i) {
        XImage *im = XGetImage(d, root, xy[i][0], xy[i][1], PS, PS, AllPlanes, ZPixmap);
        if (!im) { memset(out + i * PS * PS * 4, 0, PS * PS * 4); continue; }
        for (int y = 0; y < PS; ++y)
            for (int x = 0; x < PS; ++x) {
                unsigned long p = XGetPixel(im, x, y);
                memcpy(out + ((i * PS + y) * PS + x) * 4, &p, 4);
            }
        XDestroyImage(im);
    }
}

/* Whether every probe differs from the reference. */
static int all_changed(const unsigned char *ref, const unsigned char *cur)
{
    for (int i = 0; i < NPROBE; ++i)
        if (!memcmp(ref + i * PS * PS * 4, cur + i * PS * PS * 4, PS * PS * 4)) return 0;
    return 1;
}

static long window_pid(Display *d, Window w)
{
    Atom a = XInternAtom(d, "_NET_WM_PID", True), type;
    int fmt;
    unsigned long n, after;
    unsigned char *data = NULL;
    long pid = -1;
    if (a != None && XGetWindowProperty(d, w, a, 0, 1, False, XA_CARDINAL, &type, &fmt, &n, &after, &data) == Success
        && data && n == 1)
        pid = *(long *)data;
    if (data) XFree(data);
    return pid;
}

static int run_wait(char *const argv[])
{
    pid_t p = fork();
    if (p == 0) { execvp(argv[0], argv); _exit(127); }
    int st = 0;
    waitpid(p, &st, 0);
    return st;
}

static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

int main(int argc, char **argv)
{
    int timeout_ms = 10000, escape = 1, i = 1;
    for (; i < argc; ++i) {
        if (!strcmp(argv[i], "--timeout-ms") && i + 1 < argc) timeout_ms = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--no-escape")) escape = 0;
        else if (!strcmp(argv[i], "--")) { ++i; break; }
        else break;
    }
    if (i >= argc) { fprintf(stderr, "usage: overlaywatch [--timeout-ms N] [--no-escape] -- CMD [ARGS...]\n"); return 2; }
    char **cmd = argv + i;

    Display *d = XOpenDisplay(NULL);
    if (!d) { fprintf(stderr, "cannot open display\n"); return 1; }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(d);
    int W = DisplayWidth(d, DefaultScreen(d)), H = DisplayHeight(d, DefaultScreen(d));
    int cx = W / 2, cy = H / 2;
    const char *at = getenv("OVERLAY_PROBE_AT");
    if (at) sscanf(at, "%d %d", &cx, &cy);
    const int px = clamp(cx - PS / 2, 0, W - PS), py = clamp(cy - PS / 2, 0, H - PS);
    const int xy[NPROBE][2] = {{W / 8, py}, {W * 7 / 8 - PS, py}, {px, H / 8}, {px, H * 7 / 8 - PS}, {px, py}};
    static unsigned char ref[NPROBE * PS * PS * 4], cur[NPROBE * PS * PS * 4];
    probe(d, root, xy, ref);
    XSelectInput(d, root, SubstructureNotifyMask);
    XSync(d, False);

    double t0 = now_ms(), t_map = -1, t_paint = -1, t_exit = -1;
    Window win = 0;
    pid_t child = fork();
    if (child == 0) { execvp(cmd[0], cmd); _exit(127); }
    int status = 0, exited = 0;

    while (now_ms() - t0 < timeout_ms && t_paint < 0) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && t_map < 0) {
                XWindowAttributes wa;
                if (XGetWindowAttributes(d, ev.xmap.window, &wa) && wa.width * 10 >= W * 9 && wa.height * 10 >= H * 9) {
                    t_map = now_ms() - t0;
                    win = ev.xmap.window;
                }
            }
        }
        if (!exited && waitpid(child, &status, WNOHANG) == child) { exited = 1; t_exit = now_ms() - t0; }
        if (t_map >= 0) {
            probe(d, root, xy, cur);
            if (all_changed(ref, cur)) { t_paint = now_ms() - t0; break; }
            usleep(1000);
        } else {
            struct pollfd pf = {ConnectionNumber(d), POLLIN, 0};
            poll(&pf, 1, 1);
        }
    }
    long wpid = win ? window_pid(d, win) : -1;

    double t_esc = -1;
    if (t_paint >= 0 && escape) {
        usleep(300000);  /* let it settle, then close the overlay */
        char *esc[] = {"xdotool", "key", "Escape", NULL};
        t_esc = now_ms() - t0;
        run_wait(esc);
    }
    double deadline = now_ms() + 5000;
    while (!exited && now_ms() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) { exited = 1; t_exit = now_ms() - t0; break; }
        usleep(2000);
    }
    if (!exited) { kill(child, SIGTERM); waitpid(child, &status, 0); }

    char a[32], b[32], c[32], e[32];
    snprintf(e, sizeof e, t_esc >= 0 ? "%.1f" : "NA", t_esc);
    snprintf(a, sizeof a, t_map >= 0 ? "%.1f" : "NA", t_map);
    snprintf(b, sizeof b, t_paint >= 0 ? "%.1f" : "NA", t_paint);
    snprintf(c, sizeof c, exited ? "%.1f" : "NA", t_exit);
    printf("map_ms=%s paint_ms=%s esc_ms=%s exit_ms=%s win=0x%lx pid=%ld rc=%d\n", a, b, e, c, (unsigned long)win, wpid,
           exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    XCloseDisplay(d);
    return t_paint >= 0 ? 0 : 1;
}
