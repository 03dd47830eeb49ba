#!/usr/bin/env python3
"""Draws the 32 x 32 application icon: a teal tile with a white arrow into a device.

Run it once after changing the drawing; the PNG it writes is committed beside it.
Usage: make_icon.py OUTPUT.png
"""
import struct
import sys
import zlib

SIZE = 32
TEAL = (0, 157, 161, 255)
WHITE = (255, 255, 255, 255)
NONE = (0, 0, 0, 0)


def inside_tile(x, y):
    # A square with rounded corners of radius 6.
    r = 6
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_arrow(x, y):
    if 14 <= x <= 17 and 5 <= y <= 15:          # shaft
        return True
    if 16 <= y <= 21 and abs(x - 15.5) <= 21 - y + 0.5:  # head
        return True
    return False


def on_device(x, y):
    # A flat box with two pins, what the firmware goes into.
    if 23 <= y <= 26 and 6 <= x <= 25:
        return True
    return y == 27 and (x in (9, 10, 21, 22))


def pixel(x, y):
    if not inside_tile(x, y):
        return NONE
    if on_arrow(x, y) or on_device(x, y):
        return WHITE
    return TEAL


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as out:
        out.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
