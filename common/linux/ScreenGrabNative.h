#pragma once

// Grabs of the root window through the X server's shared-memory extension: the server writes the
// pixels straight into memory this process maps, instead of sending them through the socket and
// having them copied and converted on the way. The segments are kept between captures, so that a
// series of captures neither allocates nor page-faults a new frame each time; a few seconds after
// the last grab the ones no image holds any more are handed back. A grab that finds no free
// segment (the first of a series) goes through the socket in bands into huge pages, which costs
// far less than a new segment's page faults, and PrimeSharedGrab makes the segment afterwards.
// GUI thread only.

#include <QImage>
#include <QRect>

#include <cstddef>
#include <cstdint>

namespace utils {

// The rectangle of the root window (device pixels) as a Format_RGB32 image, or a null image when
// this process's display offers no usable shared-memory grab (a display on another machine, a
// server without the extension, a screen other than 24 bits in 32) or the request fails: the
// caller then grabs another way. The image lives in a kept segment (or, grabbed through the socket,
// in memory of its own) until its last copy goes; no later grab writes into a segment that an image
// still shows.
QImage GrabRootAreaShared(const QRect& area);

// Makes the segments that the grabs since the last call fetched through the socket for want of a
// free one, so that the next capture of the series finds them. Call it when a capture is done: the
// server spends the new pages' faults then.
void PrimeSharedGrab();

// Whether this process's display offers a usable shared-memory grab (asked once per process).
bool SharedGrabAvailable();

// False makes every shared grab answer null, as on a display without the extension; for tests
// that compare both ways of grabbing.
void SetSharedGrabEnabled(bool enabled);

// How many segments are kept now, in use or free; for tests.
int SharedGrabSegmentCount();

// Sets the fourth byte of each of `count` pixels, as the format the grabs answer promises; a large
// frame in parts on several threads. Any thread.
void MakeOpaque(uint32_t* pixels, size_t count);

}  // namespace utils
