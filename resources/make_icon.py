#!/usr/bin/env python3
"""Draws the application icon: a teal tile with a white arrow into a device.

The 32 x 32 picture is drawn pixel by pixel, so that it stays crisp where it is used the
most (the window's title bar); it is committed beside this script as korvane.png. The other
sizes of the desktop's icon theme are drawn from the same shapes as areas of a 32-unit
square, with each pixel shaded by how much of it they cover, and the scalable icon is the
same shapes as SVG. The build makes those.

Usage: make_icon.py OUTPUT.png [SIZE]     (SIZE in pixels, 32 by default)
       make_icon.py OUTPUT.svg
       make_icon.py OUTPUT.ico              (Windows: 16, 32, 48 and 256 px in one file)
"""
import struct
import sys
import zlib

GRID = 32
TEAL = (0, 157, 161)
WHITE = (255, 255, 255)

# The shapes on the 32-unit square, in units: the tile's corner radius, the arrow's shaft
# and head, and the device (a flat box with two pins).
TILE_RADIUS = 6.5
SHAFT = (14, 5, 18, 16)                 # left, top, right, bottom
HEAD = ((10, 16), (22, 16), (16, 22))   # a triangle pointing down
BOX = (6, 23, 26, 27)
PINS = ((9, 27, 11, 28), (21, 27, 23, 28))


# The 32 x 32 picture, pixel by pixel.
def inside_tile(x, y):
    # A square with rounded corners of radius 6.
    r = 6
    cx = min(max(x, r), GRID - 1 - r)
    cy = min(max(y, r), GRID - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_arrow(x, y):
    if 14 <= x <= 17 and 5 <= y <= 15:          # shaft
        return True
    if 16 <= y <= 21 and abs(x - 15.5) <= 21 - y + 0.5:  # head
        return True
    return False


def on_device(x, y):
    if 23 <= y <= 26 and 6 <= x <= 25:
        return True
    return y == 27 and (x in (9, 10, 21, 22))


def pixel32(x, y):
    if not inside_tile(x, y):
        return (0, 0, 0, 0)
    if on_arrow(x, y) or on_device(x, y):
        return WHITE + (255,)
    return TEAL + (255,)


# The shapes as areas, for the other sizes.
def in_rect(rect, u, v):
    left, top, right, bottom = rect
    return left <= u < right and top <= v < bottom


def in_tile_area(u, v):
    r = TILE_RADIUS
    cx = min(max(u, r), GRID - r)
    cy = min(max(v, r), GRID - r)
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r


def in_head(u, v):
    (x0, y0), (x1, _), (xa, ya) = HEAD
    if not y0 <= v < ya:
        return False
    t = (v - y0) / (ya - y0)
    return x0 + (xa - x0) * t <= u < x1 + (xa - x1) * t


def in_white(u, v):
    return (in_rect(SHAFT, u, v) or in_head(u, v) or in_rect(BOX, u, v)
            or any(in_rect(p, u, v) for p in PINS))


def pixel_scaled(size, x, y, samples=4):
    tile = white = 0
    step = GRID / size
    for i in range(samples):
        for j in range(samples):
            u = (x + (i + 0.5) / samples) * step
            v = (y + (j + 0.5) / samples) * step
            if in_tile_area(u, v):
                tile += 1
                if in_white(u, v):
                    white += 1
    if tile == 0:
        return (0, 0, 0, 0)
    # The colour of the covered part, its coverage as the alpha.
    colour = tuple(round((t * (tile - white) + w * white) / tile) for t, w in zip(TEAL, WHITE))
    return colour + (round(255 * tile / (samples * samples)),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def svg():
    def rect(r):
        left, top, right, bottom = r
        return f'<rect x="{left}" y="{top}" width="{right - left}" height="{bottom - top}"/>'

    head = " ".join(f"{x},{y}" for x, y in HEAD)
    teal = "#%02X%02X%02X" % TEAL
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{GRID}" height="{GRID}" '
            f'viewBox="0 0 {GRID} {GRID}">\n'
            f'<rect width="{GRID}" height="{GRID}" rx="{TILE_RADIUS}" fill="{teal}"/>\n'
            f'<g fill="#FFFFFF">{rect(SHAFT)}<polygon points="{head}"/>{rect(BOX)}'
            f'{"".join(rect(p) for p in PINS)}</g>\n'
            '</svg>\n')


def picture(size):
    """The icon at SIZE pixels as PNG bytes; 32 px is the pixel-by-pixel drawing."""
    if size == GRID:
        rows = [[pixel32(x, y) for x in range(GRID)] for y in range(GRID)]
    else:
        rows = [[pixel_scaled(size, x, y) for x in range(size)] for y in range(size)]
    return png(size, size, rows)


def ico(sizes):
    """A Windows icon file holding one PNG a size (read so since Windows Vista)."""
    pictures = [picture(size) for size in sizes]
    header = struct.pack("<HHH", 0, 1, len(sizes))
    offset = len(header) + 16 * len(sizes)
    entries = b""
    for size, data in zip(sizes, pictures):
        # Width and height 0 stand for 256; no palette; 1 plane, 32 bits a pixel.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(pictures)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    output = sys.argv[1]
    if output.endswith(".ico"):
        if len(sys.argv) != 2:
            sys.exit(__doc__)
        with open(output, "wb") as out:
            out.write(ico([16, 32, 48, 256]))
        return
    if output.endswith(".svg"):
        if len(sys.argv) != 2:
            sys.exit(__doc__)
        with open(output, "w", encoding="ascii") as out:
            out.write(svg())
        return
    size = int(sys.argv[2]) if len(sys.argv) == 3 else GRID
    if size < 1:
        sys.exit("make_icon.py: the size must be at least 1 pixel")
    with open(output, "wb") as out:
        out.write(picture(size))


if __name__ == "__main__":
    main()
