#!/usr/bin/env python3
"""Draws the window's logo, src/desktop_app/qml/assets/vorlenfile-logo.png: a rounded violet
square carrying a white "V" made of two strokes, anti-aliased by supersampling. Standard
library only, so the artwork can be re-made anywhere: python3 draw_logo.py OUTPUT.png"""
import math
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4
BACKGROUND = (0x51, 0x46, 0xE5)
MARK = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y, inset=8.0, radius=56.0):
    lo, hi = inset, SIZE - inset
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_mark(x, y, half_width=17.0):
    bottom = (128.0, 192.0)
    return (distance_to_segment(x, y, 72.0, 70.0, *bottom) <= half_width
            or distance_to_segment(x, y, 184.0, 70.0, *bottom) <= half_width)


def pixel(x, y):
    red = green = blue = alpha = 0.0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES
            py = y + (sy + 0.5) / SAMPLES
            if not in_rounded_square(px, py):
                continue
            colour = MARK if in_mark(px, py) else BACKGROUND
            red += colour[0]
            green += colour[1]
            blue += colour[2]
            alpha += 1.0
    if alpha == 0:
        return (0, 0, 0, 0)
    count = SAMPLES * SAMPLES
    return (round(red / alpha), round(green / alpha), round(blue / alpha),
            round(255 * alpha / count))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
           + chunk(b"IEND", b""))
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
