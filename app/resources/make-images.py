#!/usr/bin/env python3
"""Draws the application's images into the folder given: the toolbar and
verdict images (64 x 64), the main window's backgrounds and its menu icons,
each with its hover picture ("B" appended), each also at twice the
resolution ("@2x" before the extension). Plain shapes, computed per
pixel. The names are those the windows and the signer records use; a ".icns"
name holds a PNG too (Qt reads an image by its content)."""
import math
import struct
import sys
import zlib

N = 64


def png(path, pixel, w=N, h=N):
    """Writes the picture at its size and, as "<name>@2x.<ext>", at twice its
    resolution for screens scaled by 2 (the shapes are drawn again, finer)."""
    write_png(path, pixel, w, h, 1)
    stem, dot, ext = path.rpartition(".")
    write_png(f"{stem}@2x.{ext}", pixel, w, h, 2)


def write_png(path, pixel, w, h, scale):
    rows = b""
    for y in range(h * scale):
        rows += b"\0" + b"".join(bytes(pixel((x + 0.5) / scale, (y + 0.5) / scale))
                                 for x in range(w * scale))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w * scale, h * scale, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 9)))
        f.write(chunk(b"IEND", b""))


def near_segment(x, y, a, b, width):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy) <= width


def disc(x, y, r=28):
    return math.hypot(x - 32, y - 32) <= r


CLEAR = (0, 0, 0, 0)
WHITE = (255, 255, 255, 255)


def check_green(x, y):
    if not disc(x, y):
        return CLEAR
    if near_segment(x, y, (18, 33), (28, 44), 4) or near_segment(x, y, (28, 44), (47, 21), 4):
        return WHITE
    return (40, 160, 60, 255)


def cross_red(x, y):
    if not disc(x, y):
        return CLEAR
    if near_segment(x, y, (21, 21), (43, 43), 4) or near_segment(x, y, (43, 21), (21, 43), 4):
        return WHITE
    return (200, 40, 40, 255)


def pending_grey(x, y):
    """The neutral mark of a verdict still being checked: three dots on grey."""
    if not disc(x, y):
        return CLEAR
    if any(math.hypot(x - cx, y - 32) <= 4.5 for cx in (20, 32, 44)):
        return WHITE
    return (120, 125, 135, 255)


def pen(x, y):
    if near_segment(x, y, (14, 50), (48, 16), 6):
        return (30, 70, 160, 255)
    if near_segment(x, y, (8, 58), (30, 58), 1.5):
        return (30, 30, 30, 255)
    return CLEAR


def clock(x, y):
    d = math.hypot(x - 32, y - 32)
    if d > 28:
        return CLEAR
    if near_segment(x, y, (32, 32), (32, 14), 2.5) or near_segment(x, y, (32, 32), (45, 38), 2.5):
        return (30, 30, 30, 255)
    return (240, 160, 30, 255) if d > 24 else (255, 240, 210, 255)


def pen_and_clock(x, y):
    c = clock((x - 20) * 1.6 + 32, (y - 44) * 1.6 + 32) if x < 40 and y > 24 else CLEAR
    return c if c != CLEAR else pen(x, y)


def disk(x, y):
    if not (10 <= x <= 54 and 10 <= y <= 54):
        return CLEAR
    if 18 <= x <= 46 and 10 <= y <= 26:
        return (220, 220, 220, 255)
    if 16 <= x <= 48 and 34 <= y <= 54:
        return WHITE
    return (60, 90, 140, 255)



def panel(w, h, top, bottom, radius=18):
    def draw(x, y):
        cx = min(max(x, radius), w - radius)
        cy = min(max(y, radius), h - radius)
        if math.hypot(x - cx, y - cy) > radius:
            return CLEAR
        t = y / h
        return tuple(int(a + (b - a) * t) for a, b in zip(top, bottom)) + (235,)
    return draw


def icon(colour, glyph, hover):
    def draw(x, y):
        d = math.hypot(x - 32, y - 32)
        if d > 28:
            return CLEAR
        if hover and d > 25:
            return WHITE
        if glyph(x, y):
            return WHITE
        return tuple(min(255, c + (50 if hover else 0)) for c in colour) + (255,)
    return draw


def card(x, y):
    return 16 <= x <= 48 and 20 <= y <= 44 and not (18 <= x <= 46 and 22 <= y <= 42) or \
        20 <= x <= 28 and 26 <= y <= 32


def keyhole(x, y):
    return math.hypot(x - 32, y - 26) <= 6 or (29 <= x <= 35 and 26 <= y <= 44)


def page(x, y):
    return 20 <= x <= 44 and 14 <= y <= 50 and not (22 <= x <= 42 and 16 <= y <= 48) or \
        (24 <= x <= 40 and y in (24.5, 30.5, 36.5))


def lock(x, y):
    return (20 <= x <= 44 and 30 <= y <= 48) or (abs(math.hypot(x - 32, y - 30) - 9) <= 2 and y <= 30)


def globe(x, y):
    d = math.hypot(x - 32, y - 32)
    return abs(d - 16) <= 1.5 or abs(x - 32) <= 1 or abs(y - 32) <= 1


def info(x, y):
    return math.hypot(x - 32, y - 20) <= 3 or (30 <= x <= 34 and 27 <= y <= 46)


def logo(x, y):
    return abs(math.hypot(x - 32, y - 32) - 14) <= 3


def padlock(open_):
    def draw(x, y):
        if 16 <= x <= 48 and 30 <= y <= 54:
            return (230, 230, 230, 255)
        shift = 10 if open_ else 0
        if abs(math.hypot(x - 32 - shift, y - 28) - 10) <= 2.5 and y <= 30:
            return (230, 230, 230, 255)
        return CLEAR
    return draw


out = sys.argv[1] if len(sys.argv) > 1 else "."
for name, draw in {"checkGreen.png": check_green, "crossRed.png": cross_red,
                   "inVerifica.png": pending_grey, "sign1.png": pen,
                   "sign1.icns": pen, "mark.icns": clock, "signAndMark.png": pen_and_clock,
                   "save.icns": disk}.items():
    png(f"{out}/{name}", draw)
png(f"{out}/sfondo780x290.png", panel(780, 290, (40, 60, 100), (15, 25, 45)), 780, 290)
png(f"{out}/sfondo780x150.png", panel(780, 150, (70, 80, 95), (35, 40, 50), 12), 780, 150)
icons = {"3_1": ((40, 110, 180), card), "3_2": ((60, 150, 90), keyhole),
         "3_3": ((190, 130, 40), lock), "3_4": ((150, 70, 160), keyhole),
         "3_5": ((70, 120, 140), info), "4_2": ((190, 50, 50), page),
         "4_3": ((40, 130, 120), lock), "4_4": ((120, 120, 40), page),
         "6_5": ((50, 100, 190), globe), "orvo": ((200, 120, 30), logo),
         "back_1": ((90, 90, 160), page), "back_2": ((50, 100, 190), globe),
         "back_3": ((120, 100, 60), page)}
for name, (colour, glyph) in icons.items():
    png(f"{out}/{name}.png", icon(colour, glyph, False))
    png(f"{out}/{name}B.png", icon(colour, glyph, True))
png(f"{out}/blocca-finestra.png", padlock(True))
png(f"{out}/sblocca-finestra.png", padlock(False))
