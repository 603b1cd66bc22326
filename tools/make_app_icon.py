#!/usr/bin/env python3
"""Draws the application icon: the brand green in a rounded square with a dark four-point star.

Writes resources/icons/com.taloma.desktop.png (32 x 32, for icon themes and desktop entries)
and src/shell/app_icon_pixels.inc (the same pixels as raw RGBA, for the window icon).
Run from the repository root: python3 tools/make_app_icon.py
"""
import math
import struct
import zlib
from pathlib import Path

SIZE = 32
SAMPLES = 4
GREEN = (0x1F, 0xE9, 0x96)
DARK = (0x0B, 0x2A, 0x1E)
RADIUS = 7.0
MARGIN = 1.0


def in_rounded_square(x, y):
    lo, hi = MARGIN + RADIUS, SIZE - MARGIN - RADIUS
    cx, cy = min(max(x, lo), hi), min(max(y, lo), hi)
    return math.hypot(x - cx, y - cy) <= RADIUS


def in_star(x, y):
    # A four-point star: |dx|^p + |dy|^p below 1 with p < 1 gives concave sides.
    c = SIZE / 2
    dx, dy = abs(x - c) / 10.5, abs(y - c) / 10.5
    return dx ** 0.55 + dy ** 0.55 <= 1.0


def pixel(px, py):
    square = star = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x, y = px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES
            if in_rounded_square(x, y):
                square += 1
                star += in_star(x, y)
    n = SAMPLES * SAMPLES
    if square == 0:
        return (0, 0, 0, 0)
    t = star / square
    rgb = tuple(round(g * (1 - t) + d * t) for g, d in zip(GREEN, DARK))
    return rgb + (round(255 * square / n),)


def png(rows):
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    Path("resources/icons/com.taloma.desktop.png").write_bytes(png(rows))
    flat = [v for row in rows for p in row for v in p]
    lines = [", ".join("0x%02x" % v for v in flat[i:i + 16]) + "," for i in range(0, len(flat), 16)]
    Path("src/shell/app_icon_pixels.inc").write_text(
        "// Drawn by tools/make_app_icon.py; 32 x 32 RGBA, rows top to bottom.\n" + "\n".join(lines) + "\n")


main()
