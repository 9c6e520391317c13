#!/usr/bin/env python3
"""Draws the application's toolbar and verdict images (64 x 64 PNG) into
the folder given: plain shapes, computed per pixel. The names are those the
windows and the signer records use; a ".icns" name holds a PNG too (Qt reads
an image by its content)."""
import math
import struct
import sys
import zlib

N = 64


def png(path, pixel):
    rows = b""
    for y in range(N):
        rows += b"\0" + b"".join(bytes(pixel(x + 0.5, y + 0.5)) for x in range(N))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0)))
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


out = sys.argv[1] if len(sys.argv) > 1 else "."
for name, draw in {"checkGreen.png": check_green, "crossRed.png": cross_red, "sign1.png": pen,
                   "sign1.icns": pen, "mark.icns": clock, "signAndMark.png": pen_and_clock,
                   "save.icns": disk}.items():
    png(f"{out}/{name}", draw)
