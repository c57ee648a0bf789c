#!/usr/bin/env python3
"""Draws assets/skelvardyn_icon.png: an amber follow-spot reticle on the
video background colour. Run by hand after changing the mark."""
import math
import os
import struct
import zlib

SIZE = 256
SUPER = 4
BACKGROUND = (0x09, 0x0D, 0x14)
AMBER = (0xFF, 0xB3, 0x47)
RING = (0x5E, 0xA8, 0xFF)


def coverage(x, y):
    """Colour of one sample point in a 0..1 square, or None for background."""
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    if r < 0.11:
        return AMBER
    if 0.30 < r < 0.345:
        return RING
    # Four reticle ticks crossing the ring.
    if (abs(dx) < 0.018 and 0.2 < abs(dy) < 0.44) or (abs(dy) < 0.018 and 0.2 < abs(dx) < 0.44):
        return RING
    return None


def render():
    rows = []
    n = SUPER * SUPER
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            acc = [0, 0, 0]
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = coverage((px + (sx + 0.5) / SUPER) / SIZE, (py + (sy + 0.5) / SUPER) / SIZE)
                    c = c or BACKGROUND
                    for i in range(3):
                        acc[i] += c[i]
            row += bytes(round(a / n) for a in acc)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)  # 8-bit RGB
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(), 9)) + chunk(b"IEND", b"")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "assets", "skelvardyn_icon.png")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
