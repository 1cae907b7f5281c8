#pragma once

// Grabs of the default screen's root window through the X server's shared-memory extension: the
// server writes the pixels straight into memory this process maps, instead of sending them through
// the socket. The segments are kept between captures, so that a series of captures neither
// allocates nor page-faults a new frame each time; a few seconds after the last grab the ones no
// image holds any more are handed back. A grab that finds no free segment (the first of a series)
// goes through the socket in bands into huge pages, which costs far less than a new segment's page
// faults, and PrimeSharedGrab makes the segment afterwards, a band at a time, so that the server
// never spends more than a moment on it at once. GUI thread only.

#include <QImage>
#include <QRect>

#include <chrono>
#include <functional>
#include <vector>

namespace utils {

// The rectangle of the default screen's root window (device pixels) as a Format_RGB32 image, or a null image when
// this process's display offers no usable shared-memory grab (a display on another machine, a
// server without the extension, a screen other than 24 bits in 32) or the request fails: the
// caller then grabs another way. The image lives in a kept segment (or, grabbed through the socket,
// in memory of its own) until its last copy goes; no later grab writes into a segment that an image
// still shows. `opaque` sets the fourth byte of each pixel, which the server leaves as it pleases:
// a picture that is only encoded as RGB can do without.
QImage GrabRootAreaShared(const QRect& area, bool opaque = true);

// Makes the segments that the grabs since the last call fetched through the socket for want of a
// free one, so that the next capture of the series finds them. Call it when a capture is done: the
// new pages are faulted in from the event loop afterwards, one small band per turn.
void PrimeSharedGrab();

// Hides windows of this process through `hide` (`hidden`: their X windows, over `area`, root
// coordinates in device pixels) and returns once the X server has taken them down and what they
// covered can be grabbed as its owners draw it: at once where nothing under the area draws itself
// (the parts the server fills, such as the root's background), after the repaint bound (80 ms)
// where a window of another client under the area draws itself when uncovered, or where that
// cannot be told. This process's own windows are `hide`'s to paint: the thread that would paint
// them waits here.
void SettleHiddenWindows(const QRect& area, const std::vector<unsigned long>& hidden, const std::function<void()>& hide);

// The longest SettleHiddenWindows waits after the hide (80 ms unless a test on a slow machine
// lengthens it). GUI thread only.
void SetRepaintBound(std::chrono::milliseconds bound);
std::chrono::milliseconds RepaintBound();

// Whether this process's display offers a usable shared-memory grab (asked once per process).
bool SharedGrabAvailable();

// False makes every shared grab answer null, as on a display without the extension; for tests
// that compare both ways of grabbing.
void SetSharedGrabEnabled(bool enabled);

// How many segments are kept now, in use or free; for tests.
int SharedGrabSegmentCount();

// How many grabs so far found no free segment and went through the socket; for tests.
int SharedGrabsThroughSocket();

}  // namespace utils
