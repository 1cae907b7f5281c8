#!/usr/bin/env python3
"""Draws the default avatar of the settings dialog's account page: a grey disc with a head and
shoulders in white. Standard library only; writes into assets/settings/ of the repository."""

import importlib.util
import os

# The PNG writer of the sign-in pictures' script.
_found = importlib.util.spec_from_file_location(
    "draw_login_images", os.path.join(os.path.dirname(os.path.abspath(__file__)), "draw-login-images.py"))
_login = importlib.util.module_from_spec(_found)
_found.loader.exec_module(_login)
write_png = _login.write_png

SS = 4
SIZE = 144
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "settings")


def shade(x, y):
    """Colour of one point of the unit square (0..1), or None outside the disc."""
    cx = cy = 0.5
    if (x - cx) ** 2 + (y - cy) ** 2 > 0.25:
        return None
    head = (x - 0.5) ** 2 + (y - 0.40) ** 2 < 0.16 ** 2
    shoulders = ((x - 0.5) / 0.30) ** 2 + ((y - 0.92) / 0.30) ** 2 < 1.0
    if head or shoulders:
        return (255, 255, 255, 255)
    return (176, 184, 196, 255)


def main():
    os.makedirs(OUT, exist_ok=True)
    pixels = []
    for py in range(SIZE):
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = shade((px + (sx + 0.5) / SS) / SIZE, (py + (sy + 0.5) / SS) / SIZE)
                    if c:
                        for i in range(3):
                            acc[i] += c[i] * c[3]
                        acc[3] += c[3]
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                pixels.append((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(a)))
            else:
                pixels.append((0, 0, 0, 0))
    write_png(os.path.join(OUT, "ic_avatar_default.png"), SIZE, SIZE, pixels)


if __name__ == "__main__":
    main()
