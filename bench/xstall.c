/* How long another X client waits on the server while a command runs: a client of its own that
 * sends one round trip after another (XSync) on the display and times each.
 *
 *   xstall [--after-ms N] [--timeout-ms N] [--clip] -- CMD [ARGS...]
 *       Starts the loop, then CMD as its child. The mark is the moment CMD has ended or, with
 *       --clip, the moment the owner of the CLIPBOARD selection changed (XFixes; seen by this same
 *       client between two round trips); the loop goes on until CMD has ended and N ms (default
 *       3000) after the mark, so that what a program does once its result is out is measured too. The
 *       clipboard's mark is the server's own time of the change (the event's timestamp: Xvfb and
 *       Xorg stamp events with CLOCK_MONOTONIC in ms), since a client that the server holds up
 *       right after the change hears of it only once the hold is over.
 *   xstall --ms N
 *       The loop alone for N ms: the round trips of an idle server on a busy machine, the noise.
 * Prints one line:
 *   syncs=.. max_ms=.. p99_ms=.. median_ms=.. mark_ms=.. before_max_ms=.. after_max_ms=.. max_at_ms=.. clip_ms=.. rc=..
 * where a round trip that spans the mark counts with its part before the mark as before and with
 * its part after as after (the wait that a client starting at the mark would have had at most);
 * max_at_ms is when the longest began (from the loop's start). mark_ms is NA (and after_max_ms the loop's longest after CMD ended)
 * when --clip saw no new owner before the timeout (default 60000 ms); clip_ms is the clipboard's
 * change (-1: none seen); rc is CMD's exit status.
 *
 * Build: cc -O2 xstall.c -o xstall -lXfixes -lX11 */
#define _DEFAULT_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <signal.h>
#include <stdint.h>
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

static int by_value(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* One round trip's start (from the loop's start) and length. */
struct sync_time {
    double start, length;
};

int main(int argc, char **argv)
{
    double after_ms = 3000, timeout_ms = 60000, alone_ms = -1;
    int clip_mark = 0, i = 1;
    for (; i < argc; ++i) {
        if (!strcmp(argv[i], "--after-ms") && i + 1 < argc) after_ms = atof(argv[++i]);
        else if (!strcmp(argv[i], "--timeout-ms") && i + 1 < argc) timeout_ms = atof(argv[++i]);
        else if (!strcmp(argv[i], "--ms") && i + 1 < argc) alone_ms = atof(argv[++i]);
        else if (!strcmp(argv[i], "--clip")) clip_mark = 1;
        else if (!strcmp(argv[i], "--")) { ++i; break; }
        else goto usage;
    }
    if ((alone_ms < 0) == (i >= argc)) goto usage;

    Display *d = XOpenDisplay(NULL);
    if (!d) { fprintf(stderr, "xstall: cannot open display\n"); return 2; }
    int fx_event = 0, fx_error = 0;
    Atom clip = XInternAtom(d, "CLIPBOARD", False);
    if (clip_mark) {
        if (!XFixesQueryExtension(d, &fx_event, &fx_error)) { fprintf(stderr, "xstall: no XFixes\n"); return 2; }
        int major = 5, minor = 0;  /* a client must name its XFixes version before using it */
        XFixesQueryVersion(d, &major, &minor);
        XFixesSelectSelectionInput(d, DefaultRootWindow(d), clip, XFixesSetSelectionOwnerNotifyMask);
    }
    XSync(d, False);

    size_t cap = 1 << 20, n = 0;
    struct sync_time *t = malloc(cap * sizeof *t);
    if (!t) return 2;
    const double t0 = now_ms();
    pid_t child = 0;
    if (alone_ms < 0) {
        child = fork();
        if (child < 0) { perror("xstall: fork"); return 2; }
        if (child == 0) {
            close(ConnectionNumber(d));
            execvp(argv[i], argv + i);
            _exit(127);
        }
    }
    int status = 0, child_done = alone_ms >= 0;
    double clip_at = -1, end_at = alone_ms >= 0 ? alone_ms : -1;
    for (;;) {
        const double s = now_ms();
        XSync(d, False);
        const double e = now_ms();
        if (n == cap) {
            struct sync_time *more = realloc(t, 2 * cap * sizeof *t);
            if (!more) break;
            t = more, cap *= 2;
        }
        t[n].start = s - t0, t[n].length = e - s, ++n;
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (clip_mark && clip_at < 0 && ev.type == fx_event + XFixesSelectionNotify &&
                ((XFixesSelectionNotifyEvent *)&ev)->selection == clip)
            {
                /* How long ago the server made the change, by its clock; a stamp off that clock
                 * (older than the loop, or ahead of now) leaves the moment it was seen. */
                const uint32_t ago = (uint32_t)(uint64_t)e - ((XFixesSelectionNotifyEvent *)&ev)->timestamp;
                clip_at = ago <= e - t0 ? e - t0 - ago : e - t0;
            }
        }
        if (!child_done && waitpid(child, &status, WNOHANG) == child) {
            child_done = 1;
            end_at = e - t0;
        }
        if (end_at < 0 && e - t0 > timeout_ms) {  /* the command hangs: end it, measured as far as it went */
            kill(child, SIGTERM);
            waitpid(child, &status, 0);
            child_done = 1;
            end_at = e - t0;
        }
        if (child_done && (!clip_mark || clip_at >= 0 || e - t0 > timeout_ms)) {
            const double mark = clip_at >= 0 ? clip_at : end_at;
            if (e - t0 >= (alone_ms >= 0 ? alone_ms : mark + after_ms)) break;
        }
    }
    XCloseDisplay(d);

    const double mark = alone_ms >= 0 ? alone_ms : clip_at >= 0 ? clip_at : end_at;
    double before = 0, after = 0, longest = 0, longest_at = 0;
    double *lengths = malloc(n * sizeof *lengths);
    if (!lengths) return 2;
    for (size_t k = 0; k < n; ++k) {
        lengths[k] = t[k].length;
        const double end = t[k].start + t[k].length;
        const double part_before = (end < mark ? end : mark) - t[k].start;
        const double part_after = end - (t[k].start > mark ? t[k].start : mark);
        if (part_before > before) before = part_before;
        if (part_after > after) after = part_after;
        if (t[k].length > longest) longest = t[k].length, longest_at = t[k].start;
    }
    qsort(lengths, n, sizeof *lengths, by_value);
    char mark_text[32];
    if (clip_mark && clip_at < 0) snprintf(mark_text, sizeof mark_text, "NA");
    else snprintf(mark_text, sizeof mark_text, "%.1f", mark);
    printf("syncs=%zu max_ms=%.2f p99_ms=%.3f median_ms=%.3f mark_ms=%s before_max_ms=%.2f after_max_ms=%.2f "
           "max_at_ms=%.1f clip_ms=%.1f rc=%d\n",
           n, longest, lengths[(size_t)(0.99 * (n - 1))], lengths[n / 2], mark_text, before, after, longest_at, clip_at,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    free(lengths);
    free(t);
    return 0;
usage:
    fprintf(stderr, "usage: xstall [--after-ms N] [--timeout-ms N] [--clip] -- CMD [ARGS...]\n"
                    "       xstall --ms N\n");
    return 2;
}
