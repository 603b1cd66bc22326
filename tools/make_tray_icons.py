#!/usr/bin/env python3
"""Draws the eight tray icons (mode x on/off) as monochrome PNGs with alpha.

Off: a ring with the mode's mark inside. On: a filled disc with the mark cut out.
Run from the repository root: python3 tools/make_tray_icons.py
"""
import math
import struct
import zlib
from pathlib import Path

SIZE = 44
SAMPLES = 4
CENTER = SIZE / 2


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_polygon(px, py, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def strokes(segments, width):
    return lambda x, y: any(seg_dist(x, y, *s) <= width / 2 for s in segments)


c = CENTER
MARKS = {
    # A straight arrow to the right.
    "direct": strokes([(c - 9, c, c + 8, c), (c + 8, c, c + 3, c - 5), (c + 8, c, c + 3, c + 5)], 3.2),
    # One path forking in two.
    "split": strokes([(c - 9, c, c - 1, c), (c - 1, c, c + 8, c - 7), (c - 1, c, c + 8, c + 7)], 3.2),
    # A four-pointed spark.
    "smart": lambda x, y: in_polygon(
        x, y,
        [(c + r * math.cos(a), c + r * math.sin(a))
         for k in range(8)
         for r, a in [((10.5 if k % 2 == 0 else 3.2), math.pi / 4 * k - math.pi / 2)]]),
    # A globe: outline, equator and one meridian.
    "global": lambda x, y: (abs(math.hypot(x - c, y - c) - 9) <= 1.5
                            or (abs(y - c) <= 1.3 and abs(x - c) <= 9)
                            or abs(math.hypot((x - c) * 2.2, y - c) - 9) <= 1.5 * 1.6),
}


def coverage(fn, x, y):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            if fn(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES):
                hits += 1
    return hits / (SAMPLES * SAMPLES)


def shape(mode, on):
    mark = MARKS[mode]
    if on:
        return lambda x, y: math.hypot(x - c, y - c) <= 20 and not mark(x, y)
    return lambda x, y: abs(math.hypot(x - c, y - c) - 18.5) <= 1.75 or mark(x, y)


def png(width, height, rgba_rows):
    raw = b"".join(b"\x00" + row for row in rgba_rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = Path("resources/tray")
    out.mkdir(parents=True, exist_ok=True)
    for mode in MARKS:
        for on in (True, False):
            fn = shape(mode, on)
            rows = []
            for y in range(SIZE):
                row = bytearray()
                for x in range(SIZE):
                    a = round(255 * coverage(fn, x, y))
                    row += bytes((0, 0, 0, a))
                rows.append(bytes(row))
            (out / f"mode.{mode}.{'on' if on else 'off'}.png").write_bytes(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
