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
    if (!strcmp(argv[1], "dock") && out && i + 2 < argc && !strcmp(argv[i + 1], "--"))
        return dock_mode(timeout_ms, out, argv[i], argv + i + 2);
usage:
    fprintf(stderr, "usage: keyclip key [--timeout-ms N] KEYS\n"
                    "       keyclip dock [--timeout-ms N] --out FILE CLASS -- CMD [ARGS...]\n");
    return 2;
}
