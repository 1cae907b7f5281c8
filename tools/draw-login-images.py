#!/usr/bin/env python3
"""Draws the pictures of the sign-in dialogs (logo, warning marks, settings mark, check box, spinner frames).

Plain geometry, supersampled for smooth edges, written as RGBA PNG with the standard library only.
Run it from anywhere; it writes into assets/login/ of the repository.
"""

import math
import os
import struct
import zlib

SS = 4  # supersampling factor per axis
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "login")


def write_png(path, width, height, pixels):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixels[y * width + x])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def render(width, height, shapes):
    """shapes: list of (inside(x, y) -> bool, (r, g, b, a)); later shapes paint over earlier ones."""
    pixels = []
    for py in range(height):
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x = px + (sx + 0.5) / SS
                    y = py + (sy + 0.5) / SS
                    colour = (0, 0, 0, 0)
                    for inside, c in shapes:
                        if inside(x, y):
                            colour = c
                    a = colour[3] / 255.0
                    acc[0] += colour[0] * a
                    acc[1] += colour[1] * a
                    acc[2] += colour[2] * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [min(255, int(round(acc[i] / acc[3]))) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            pixels.append(bytes(rgb + [int(round(alpha * 255))]))
    return pixels


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_in, r_out):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def triangle(ax, ay, bx, by, cx, cy):
    def side(px, py, qx, qy, x, y):
        return (qx - px) * (y - py) - (qy - py) * (x - px)

    def inside(x, y):
        d1 = side(ax, ay, bx, by, x, y)
        d2 = side(bx, by, cx, cy, x, y)
        d3 = side(cx, cy, ax, ay, x, y)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)

    return inside


def warning_mark(width, height, fill, mark):
    w, h = float(width), float(height)
    bar = max(1.6, w * 0.13)
    return render(width, height, [
        (triangle(w / 2, 0.3, w - 0.3, h - 0.3, 0.3, h - 0.3), fill),
        (rect(w / 2 - bar / 2, h * 0.33, w / 2 + bar / 2, h * 0.68), mark),
        (rect(w / 2 - bar / 2, h * 0.76, w / 2 + bar / 2, h * 0.76 + bar), mark),
    ])


def gear(size):
    c = size / 2.0
    teeth = 8
    r_body, r_tooth, r_hole = size * 0.30, size * 0.45, size * 0.13

    def inside(x, y):
        dx, dy = x - c, y - c
        d = math.hypot(dx, dy)
        if d <= r_hole:
            return False
        if d <= r_body:
            return True
        if d <= r_tooth:
            angle = (math.atan2(dy, dx) / (2 * math.pi) * teeth) % 1.0
            return 0.25 <= angle <= 0.75
        return False

    return render(size, size, [(inside, (255, 255, 255, 255))])


# Letters of the logo on a 5 x 7 grid ("#" is ink).
GLYPHS = {
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "V": ["#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "X": ["#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"],
    " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
}


def logo(width, height):
    white = (255, 255, 255, 255)
    cell = 3
    # The drawing runs from the cloud's left edge (x 5) to the last letter's right edge; it is
    # shifted so that it sits in the middle of the picture.
    letters_x = 48
    right = letters_x + 5 * 6 * cell + 5 * cell
    dx = (width - (right - 5)) / 2.0 - 5
    shapes = []
    # A small cloud on the left.
    shapes += [(disc(dx + 12, 17, 7), white), (disc(dx + 21, 12, 9), white), (disc(dx + 30, 17, 7), white),
               (rect(dx + 12, 17, dx + 30, 24), white)]
    x0, y0 = dx + letters_x, (height - 7 * cell) // 2
    for i, ch in enumerate("TALVEX"):
        for gy, row in enumerate(GLYPHS[ch]):
            for gx, v in enumerate(row):
                if v == "#":
                    left = x0 + i * 6 * cell + gx * cell
                    top = y0 + gy * cell
                    shapes.append((rect(left, top, left + cell, top + cell), white))
    return render(width, height, shapes)


def segment(ax, ay, bx, by, half_width):
    """A thick line from a to b with round ends."""
    def inside(x, y):
        vx, vy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
        return math.hypot(x - (ax + t * vx), y - (ay + t * vy)) <= half_width

    return inside


def rounded_box(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return inside


def check_box(size, ticked):
    """The terms check box on the blue dialog: a white box, ticked in the dialog's dark blue."""
    shapes = [(rounded_box(0, 0, size, size, 2.5), (255, 255, 255, 255))]
    if ticked:
        ink = (0, 92, 170, 255)
        shapes += [(segment(3.4, 7.6, 6.2, 10.6, 1.3), ink), (segment(6.2, 10.6, 11.6, 4.2, 1.3), ink)]
    return render(size, size, shapes)


def spinner_frame(index, count=11, size=16):
    c = size / 2.0
    shapes = []
    for k in range(count):
        angle = 2 * math.pi * k / count - math.pi / 2
        # The brightest dot moves one place per frame; the others fade behind it.
        age = (index - k) % count
        alpha = max(40, 255 - age * 22)
        shapes.append((disc(c + math.cos(angle) * 5.6, c + math.sin(angle) * 5.6, 1.45), (255, 255, 255, alpha)))
    return render(size, size, shapes)


def main():
    os.makedirs(OUT, exist_ok=True)
    write_png(os.path.join(OUT, "logo.png"), 316, 29, logo(316, 29))
    write_png(os.path.join(OUT, "login_warning_icon.png"), 16, 15,
              warning_mark(16, 15, (255, 196, 0, 255), (51, 51, 51, 255)))
    write_png(os.path.join(OUT, "login_edit_warning.png"), 15, 13,
              warning_mark(15, 13, (244, 78, 78, 255), (255, 255, 255, 255)))
    write_png(os.path.join(OUT, "login_settings_icon.png"), 22, 22, gear(22))
    write_png(os.path.join(OUT, "checkbox_unchecked.png"), 15, 15, check_box(15, False))
    write_png(os.path.join(OUT, "checkbox_checked.png"), 15, 15, check_box(15, True))
    for n in range(1, 12):
        write_png(os.path.join(OUT, "spinner_%d.png" % n), 16, 16, spinner_frame(n - 1))


if __name__ == "__main__":
    main()
