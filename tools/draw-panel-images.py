#!/usr/bin/env python3
"""Draws the pictures of the editor's tool panel: tool icons, button backgrounds, the slider handle,
the share targets' marks and the split "Done" button.

Every picture is plain geometry in logical pixels, drawn once at scale 1 and once at scale 2 (the
"@2x" file), supersampled for smooth edges and written as RGBA PNG with the standard library only.
Light style: thin dark strokes on transparent ground, a pale blue for the active tool. Run it from
anywhere; it writes into dudaruvovivo/assets/dudaruvovivo/ of the repository and the resource list
beside the pictures.
"""

import importlib.util
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "dudaruvovivo", "assets", "dudaruvovivo")
QRC = "dudaruvovivo_panel.qrc"
SS = 4  # supersampling factor per axis

_spec = importlib.util.spec_from_file_location("login_images", os.path.join(HERE, "draw-login-images.py"))
_login = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_login)
write_png = _login.write_png

INK = (51, 51, 51, 255)
GREY = (184, 184, 184, 255)
WHITE = (255, 255, 255, 255)
BLUE = (22, 141, 226, 255)
BLUE_DARK = (15, 112, 184, 255)


# ---- shapes: inside(x, y) in logical pixels -------------------------------------------------------

def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_in, r_out):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def ellipse_ring(cx, cy, rx, ry, width):
    def inside(x, y):
        outer = ((x - cx) / (rx + width / 2)) ** 2 + ((y - cy) / (ry + width / 2)) ** 2 <= 1
        inner = ((x - cx) / (rx - width / 2)) ** 2 + ((y - cy) / (ry - width / 2)) ** 2 < 1
        return outer and not inner

    return inside


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1


def arc(cx, cy, r, width, a0, a1):
    """A stroke along the circle from angle a0 to a1 (degrees, counter-clockwise on screen)."""
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if abs(d - r) > width / 2:
            return False
        a = math.degrees(math.atan2(cy - y, x - cx)) % 360
        lo, hi = a0 % 360, a1 % 360
        return lo <= a <= hi if lo <= hi else (a >= lo or a <= hi)

    return inside


def capsule(ax, ay, bx, by, width):
    """A straight stroke with round ends."""
    r = width / 2.0
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy or 1e-9

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= r * r

    return inside


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result

    return inside


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return inside


def rounded_frame(x0, y0, x1, y1, r, width):
    outer = rounded_rect(x0, y0, x1, y1, r)
    inner = rounded_rect(x0 + width, y0 + width, x1 - width, y1 - width, max(0.0, r - width))
    return lambda x, y: outer(x, y) and not inner(x, y)


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def arrow_head(tip_x, tip_y, dir_x, dir_y, length, half_width):
    n = math.hypot(dir_x, dir_y)
    ux, uy = dir_x / n, dir_y / n
    bx, by = tip_x - ux * length, tip_y - uy * length
    return polygon([(tip_x, tip_y), (bx - uy * half_width, by + ux * half_width),
                    (bx + uy * half_width, by - ux * half_width)])


# ---- rendering ------------------------------------------------------------------------------------

def render(width, height, scale, shapes):
    """width x height logical pixels at the given scale; later shapes paint over earlier ones."""
    pw, ph = int(round(width * scale)), int(round(height * scale))
    pixels = []
    n = SS * SS
    for py in range(ph):
        for px in range(pw):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    x = (px + (sx + 0.5) / SS) / scale
                    y = (py + (sy + 0.5) / SS) / scale
                    colour = None
                    for inside, c in shapes:
                        if inside(x, y):
                            colour = c
                    if colour is None:
                        continue
                    a = colour[3] / 255.0
                    acc[0] += colour[0] * a
                    acc[1] += colour[1] * a
                    acc[2] += colour[2] * a
                    acc[3] += a
            alpha = acc[3] / n
            rgb = [min(255, int(round(acc[i] / acc[3]))) for i in range(3)] if alpha > 0 else [0, 0, 0]
            pixels.append(bytes(rgb + [int(round(alpha * 255))]))
    return pw, ph, pixels


WRITTEN = []


def save(name, width, height, shapes, scales=(1, 2)):
    for scale in scales:
        file_name = name + ("" if scale == 1 else "@%dx" % scale) + ".png"
        pw, ph, pixels = render(width, height, scale, shapes(scale) if callable(shapes) else shapes)
        write_png(os.path.join(OUT, file_name), pw, ph, pixels)
        WRITTEN.append(file_name)


# ---- tool icons (16 x 16) -------------------------------------------------------------------------

S = 1.5  # stroke width of the tool icons


def undo_icon(colour, mirror=False):
    # A hook around the right side of a circle: the upper end runs into a head pointing left,
    # the lower end into a short tail. Redo is the mirror image.
    def m(x):
        return 16 - x if mirror else x

    lo, hi = (90, 270) if mirror else (270, 90)
    return [
        (arc(m(9.5), 8.5, 4.0, S, lo, hi), colour),
        (capsule(m(9.5), 4.5, m(5.5), 4.5, S), colour),
        (arrow_head(m(1.8), 4.5, 1 if mirror else -1, 0, 4.2, 3.0), colour),
        (capsule(m(9.5), 12.5, m(4.5), 12.5, S), colour),
    ]


def pencil_icon():
    # A pencil lying from the lower left to the upper right: tip, body, eraser band.
    d = (1 / math.sqrt(2), -1 / math.sqrt(2))
    n = (-d[1], d[0])
    tip = (2.2, 13.8)
    half = 2.0

    def at(t, s):
        return (tip[0] + d[0] * t + n[0] * s, tip[1] + d[1] * t + n[1] * s)

    body = polygon([at(4.2, -half), at(14.0, -half), at(14.0, half), at(4.2, half)])
    inner = polygon([at(4.2 + S * 0.8, -half + S), at(14.0 - S, -half + S), at(14.0 - S, half - S),
                     at(4.2 + S * 0.8, half - S)])
    lead = polygon([at(0, 0), at(4.2, -half), at(4.2, half)])
    band = polygon([at(11.4, -half), at(11.4 + S * 0.7, -half), at(11.4 + S * 0.7, half), at(11.4, half)])
    return [(minus(body, inner), INK), (lead, INK), (band, INK)]


def arrow_icon():
    return [(capsule(2.5, 13.5, 11.0, 5.0, S), INK), (arrow_head(14.0, 2.0, 1, -1, 5.6, 3.0), INK)]


def ellipse_icon():
    return [(ellipse_ring(8, 8, 6.3, 4.8, S), INK)]


def rectangle_icon():
    return [(rounded_frame(1.8, 3.3, 14.2, 12.7, 1.0, S), INK)]


def line_icon():
    return [(capsule(2.3, 13.7, 13.7, 2.3, S), INK)]


def text_icon():
    return [(rect(2.5, 2.2, 13.5, 4.0), INK), (rect(7.1, 2.2, 8.9, 13.8), INK),
            (rect(5.2, 12.2, 10.8, 13.8), INK)]


def numbers_icon():
    # A filled disc with a white "1".
    return [(disc(8, 8, 6.6), INK),
            (rect(7.9, 4.4, 9.5, 11.8), WHITE),
            (polygon([(9.5, 4.4), (9.5, 6.1), (5.9, 7.6), (5.9, 5.9)]), WHITE)]


def blur_icon():
    # A soft square of dots whose ink thins towards the edge.
    shapes = [(rounded_frame(1.5, 1.5, 14.5, 14.5, 2.0, 1.2), INK)]
    for gy in range(4):
        for gx in range(4):
            cx, cy = 3.9 + gx * 2.75, 3.9 + gy * 2.75
            edge = min(gx, 3 - gx, gy, 3 - gy)
            shapes.append((disc(cx, cy, 0.75 + 0.35 * edge), (51, 51, 51, 140 + 115 * edge)))
    return shapes


def delete_icon(colour):
    # A bin: lid with handle, body with two grooves.
    return [
        (rect(2.2, 3.6, 13.8, 5.1), colour),
        (minus(rounded_rect(6.0, 1.6, 10.0, 4.2, 0.8), rect(7.3, 2.9, 8.7, 4.2)), colour),
        (minus(polygon([(3.6, 5.0), (12.4, 5.0), (11.6, 14.6), (4.4, 14.6)]),
               polygon([(5.1, 5.0), (10.9, 5.0), (10.3, 13.1), (5.7, 13.1)])), colour),
        (rect(7.3, 6.8, 8.7, 11.6), colour),
    ]


def share_icon():
    # Three joined nodes.
    return [
        (capsule(4.0, 8.0, 12.0, 3.6, 1.3), INK),
        (capsule(4.0, 8.0, 12.0, 12.4, 1.3), INK),
        (disc(4.0, 8.0, 2.3), INK),
        (disc(12.0, 3.6, 2.3), INK),
        (disc(12.0, 12.4, 2.3), INK),
    ]


# ---- backgrounds and handle -----------------------------------------------------------------------

def backgrounds():
    active = (227, 241, 252, 255)
    hover = (240, 240, 240, 255)
    for prefix, w in (("button", 40), ("dropdownbutton", 55)):
        save("ic_%s_active" % prefix, w, 40, [(rounded_rect(1, 1, w - 1, 39, 3), active)])
        save("ic_%s_hover" % prefix, w, 40, [(rounded_rect(1, 1, w - 1, 39, 3), hover)])
        save("ic_%s_focus" % prefix, w, 40, [(rounded_frame(1, 1, w - 1, 39, 3, 1.5), BLUE)])
    save("ic_dropdown_black", 16, 16, [(polygon([(4.5, 6.5), (11.5, 6.5), (8.0, 10.5)]), INK)])
    save("ic_slider", 18, 18, [(disc(9, 9, 7.5), (170, 170, 170, 255)), (disc(9, 9, 6.5), WHITE),
                               (disc(9, 9, 2.2), INK)])
    save("ic_slider_focus", 18, 18, [(disc(9, 9, 8.2), BLUE), (disc(9, 9, 6.5), WHITE), (disc(9, 9, 2.2), BLUE)])


def split_button():
    # The main part carries no letters: the button writes its translated label over it, so one
    # picture serves every language (the "eng_" files are the same picture).
    # The parts leave a 2 px rim free, where the focus frame beneath them shows.
    main = [(rounded_rect(2, 2, 84, 38, 3), BLUE), (rect(80, 2, 84, 38), BLUE)]
    main_active = [(rounded_rect(2, 2, 84, 38, 3), BLUE_DARK), (rect(80, 2, 84, 38), BLUE_DARK)]
    for prefix in ("", "eng_"):
        save("ic_savebutton_%snormal" % prefix, 84, 40, main)
        save("ic_savebutton_%sactive" % prefix, 84, 40, main_active)
    chevron = polygon([(11.5, 18.0), (22.5, 18.0), (17.0, 23.5)])
    divider = (rect(0, 9, 1, 31), (255, 255, 255, 120))
    save("ic_savebutton_dropdown_normal", 36, 40,
         [(rounded_rect(0, 2, 34, 38, 3), BLUE), (rect(0, 2, 4, 38), BLUE), divider, (chevron, WHITE)])
    save("ic_savebutton_dropdown_active", 36, 40,
         [(rounded_rect(0, 2, 34, 38, 3), BLUE_DARK), (rect(0, 2, 4, 38), BLUE_DARK), divider, (chevron, WHITE)])
    save("ic_savebutton_focus", 120, 40, [(rounded_frame(0, 0, 120, 40, 4, 2), (10, 70, 120, 255))])


# ---- share targets (16 x 16): simple flat marks ---------------------------------------------------

def share_targets():
    # E-mail: an envelope.
    save("ic_share_email", 16, 16, [
        (rounded_rect(1.0, 3.0, 15.0, 13.0, 1.5), (90, 90, 90, 255)),
        (rounded_rect(2.2, 4.2, 13.8, 11.8, 0.6), WHITE),
        (capsule(2.6, 4.8, 8.0, 9.0, 1.2), (90, 90, 90, 255)),
        (capsule(13.4, 4.8, 8.0, 9.0, 1.2), (90, 90, 90, 255)),
    ])
    # Telegram: a paper plane on a light blue disc.
    save("ic_share_telegram", 16, 16, [
        (disc(8, 8, 7.5), (42, 160, 218, 255)),
        (polygon([(3.4, 7.9), (12.4, 4.2), (10.9, 12.2), (8.3, 10.3), (6.9, 11.8), (6.6, 9.3)]), WHITE),
        (polygon([(6.6, 9.3), (11.2, 5.6), (7.4, 9.8)]), (200, 230, 245, 255)),
    ])
    # WhatsApp: a speech bubble with a telephone handset on green.
    save("ic_share_whatsapp", 16, 16, [
        (disc(8, 8, 7.5), (55, 190, 90, 255)),
        (disc(8, 7.8, 4.9), WHITE),
        (polygon([(3.6, 12.9), (4.4, 9.6), (6.6, 11.8)]), WHITE),
        (disc(8, 7.8, 3.7), (55, 190, 90, 255)),
        (capsule(6.5, 6.4, 9.6, 9.3, 1.5), WHITE),
    ])
    # LinkedIn: "in" on a blue tile.
    save("ic_share_linkedin", 16, 16, [
        (rounded_rect(1.0, 1.0, 15.0, 15.0, 2.5), (10, 102, 194, 255)),
        (rect(3.7, 6.6, 5.6, 12.6), WHITE),
        (disc(4.65, 4.5, 1.1), WHITE),
        (rect(7.2, 6.6, 9.0, 12.6), WHITE),
        (arc(10.3, 9.4, 1.9, 1.8, 0, 180), WHITE),
        (rect(11.3, 9.4, 13.1, 12.6), WHITE),
    ])
    # Facebook: "f" on a blue disc.
    save("ic_share_facebook", 16, 16, [
        (disc(8, 8, 7.5), (24, 119, 242, 255)),
        (rect(7.4, 6.0, 9.3, 15.4), WHITE),
        (rect(5.8, 7.6, 10.9, 9.3), WHITE),
        (arc(10.4, 6.0, 2.0, 1.9, 90, 180), WHITE),
        (rect(10.3, 3.05, 11.6, 4.95), WHITE),
    ])
    # Reddit: a round face with an antenna on orange.
    save("ic_share_reddit", 16, 16, [
        (disc(8, 8, 7.5), (255, 69, 0, 255)),
        (ellipse(8, 9.6, 4.4, 3.0), WHITE),
        (disc(4.4, 8.0, 1.1), WHITE),
        (disc(11.6, 8.0, 1.1), WHITE),
        (capsule(8.0, 7.4, 9.0, 3.6, 0.8), WHITE),
        (disc(10.9, 3.9, 1.0), WHITE),
        (disc(6.8, 9.3, 0.65), (255, 69, 0, 255)),
        (disc(9.2, 9.3, 0.65), (255, 69, 0, 255)),
    ])


def write_qrc():
    lines = ['<!DOCTYPE RCC>', '<RCC version="1.0">', '  <qresource prefix="/dudaruvovivo/assets/dudaruvovivo">']
    for name in sorted(set(WRITTEN)):
        lines.append('    <file>%s</file>' % name)
    lines += ['  </qresource>', '</RCC>', '']
    with open(os.path.join(OUT, QRC), "w") as f:
        f.write("\n".join(lines))


def main():
    os.makedirs(OUT, exist_ok=True)
    save("ic_tools_undo", 16, 16, undo_icon(INK))
    save("ic_tools_undo_disabled", 16, 16, undo_icon(GREY))
    save("ic_tools_redo", 16, 16, undo_icon(INK, mirror=True))
    save("ic_tools_redo_disabled", 16, 16, undo_icon(GREY, mirror=True))
    save("ic_tools_pencil", 16, 16, pencil_icon())
    save("ic_tools_arrow", 16, 16, arrow_icon())
    save("ic_tools_ellipse", 16, 16, ellipse_icon())
    save("ic_tools_rectangle", 16, 16, rectangle_icon())
    save("ic_tools_line", 16, 16, line_icon())
    save("ic_tools_text", 16, 16, text_icon())
    save("ic_tools_numbers", 16, 16, numbers_icon())
    save("ic_tools_blur", 16, 16, blur_icon())
    save("ic_tools_delete", 16, 16, delete_icon(INK))
    save("ic_tools_delete_disabled", 16, 16, delete_icon(GREY))
    save("ic_tools_share", 16, 16, share_icon())
    backgrounds()
    split_button()
    share_targets()
    write_qrc()


if __name__ == "__main__":
    main()
