"""Small pictures drawn at run time: the captcha (digits in a 5x7 font) and avatars
(a coloured disc). Encoded as PNG with zlib; no image library needed."""

import hashlib
import random
import struct
import zlib

# 5x7 digits, one string of five bits per row.
DIGITS = {
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11111", "00010", "00100", "00010", "00001", "10001", "01110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
}


def encode_png(width, height, rows):
    """rows: one bytes object of width*3 RGB bytes per row."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def captcha(text, width=160, height=56, scale=5):
    rng = random.Random(text)
    pixels = [bytearray(b"\xf4\xf6\xfa" * width) for _ in range(height)]
    # A few light lines so the picture is not plain.
    for _ in range(6):
        y, slope = rng.randrange(height), rng.uniform(-0.3, 0.3)
        for x in range(width):
            yy = int(y + slope * x)
            if 0 <= yy < height:
                pixels[yy][3 * x:3 * x + 3] = b"\xb8\xc4\xd8"
    glyph_w = 5 * scale + scale
    left = max(2, (width - glyph_w * len(text)) // 2)
    top = (height - 7 * scale) // 2
    for index, char in enumerate(text):
        rows = DIGITS.get(char)
        if rows is None:
            continue
        x0 = left + index * glyph_w
        y0 = top + rng.randrange(-3, 4)
        for gy, bits in enumerate(rows):
            for gx, bit in enumerate(bits):
                if bit != "1":
                    continue
                for dy in range(scale):
                    for dx in range(scale):
                        x, y = x0 + gx * scale + dx, y0 + gy * scale + dy
                        if 0 <= x < width and 0 <= y < height:
                            pixels[y][3 * x:3 * x + 3] = b"\x1c\x2a\x4a"
    return encode_png(width, height, pixels)


def avatar(email, size=180):
    digest = hashlib.sha1(email.lower().encode("utf-8")).digest()
    colour = bytes((64 + digest[0] % 160, 64 + digest[1] % 160, 64 + digest[2] % 160))
    background = b"\xff\xff\xff"
    radius = size / 2.0
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            inside = (x + 0.5 - radius) ** 2 + (y + 0.5 - radius) ** 2 <= radius * radius
            row += colour if inside else background
        rows.append(row)
    return encode_png(size, size, rows)


def sniff_type(data):
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "image/png"
    if data.startswith(b"\xff\xd8\xff"):
        return "image/jpeg"
    return "application/octet-stream"
