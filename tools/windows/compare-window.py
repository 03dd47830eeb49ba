#!/usr/bin/env python3
"""Compares the window of two builds from korvane-screenshot's picture and --layout file.

    compare-window.py REFERENCE OTHER

where REFERENCE.png, REFERENCE.txt, OTHER.png and OTHER.txt exist (the Linux window is the
reference). The layouts must list the same controls at the same places and sizes with the
same fonts; the pictures must have the window's size and agree pixel by pixel over most of
the window and of each control, which leaves room for the native style's frames and arrows and
for the glyphs' rasterising, but not for a control that moved, is missing or has other
colours. Prints both layouts side by side and the agreement; exits 1 on a difference.
"""
import subprocess
import sys

# A pixel agrees when no channel differs by more than this.
TOLERANCE = 48
# The share of agreeing pixels asked of the whole window and of each control.
WINDOW_AGREEMENT = 0.90
CONTROL_AGREEMENT = 0.50


def read_layout(path):
    controls = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\r\n").split(" ")
            name, x, y, w, h = fields[0], *map(int, fields[1:5])
            font = " ".join(fields[5:])
            controls.append((name, (x, y, w, h), font))
    return controls


def read_picture(path):
    """(width, height, bytes of RGB triples) of a PNG, through netpbm's pngtopnm."""
    data = subprocess.run(["pngtopnm", path], check=True, capture_output=True).stdout
    fields, pos = [], 0
    while len(fields) < 4:  # P6 width height maxval, then one whitespace byte
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"{path}: not an 8-bit RGB picture")
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def agreement(a, b, width, rect):
    x0, y0, w, h = rect
    same = 0
    for y in range(y0, y0 + h):
        for x in range(x0, x0 + w):
            i = 3 * (y * width + x)
            if max(abs(a[i + k] - b[i + k]) for k in range(3)) <= TOLERANCE:
                same += 1
    return same / (w * h) if w * h else 1.0


def main(reference, other):
    faults = []
    ref_layout, other_layout = read_layout(reference + ".txt"), read_layout(other + ".txt")
    print(f"{'control':<16}{'reference':<34}{'other':<34}")
    for i in range(max(len(ref_layout), len(other_layout))):
        r = ref_layout[i] if i < len(ref_layout) else ("-", (), "")
        o = other_layout[i] if i < len(other_layout) else ("-", (), "")
        left = f"{' '.join(map(str, r[1]))} {r[2]}"
        right = f"{' '.join(map(str, o[1]))} {o[2]}"
        print(f"{r[0]:<16}{left:<34}{right:<34}{'' if r == o else '<- differs'}")
        if r != o:
            faults.append(f"{r[0]} / {o[0]}: place, size or font differs")

    ref_w, ref_h, ref_px = read_picture(reference + ".png")
    w, h, px = read_picture(other + ".png")
    window = ref_layout[0][1] if ref_layout else (0, 0, 0, 0)
    if (ref_w, ref_h) != (w, h) or (w, h) != window[2:]:
        faults.append(f"picture sizes {ref_w}x{ref_h} and {w}x{h}, window {window[2]}x{window[3]}")
    else:
        share = agreement(ref_px, px, w, (0, 0, w, h))
        print(f"whole window: {share:.1%} of the pixels agree (at least {WINDOW_AGREEMENT:.0%} asked)")
        if share < WINDOW_AGREEMENT:
            faults.append(f"the pictures agree in {share:.1%} of the pixels only")
        for name, rect, _ in ref_layout[1:]:
            share = agreement(ref_px, px, w, rect)
            print(f"  {name:<16}{share:.1%}")
            if share < CONTROL_AGREEMENT:
                faults.append(f"{name}: its pixels agree in {share:.1%} only")

    for fault in faults:
        print(f"Differs: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: compare-window.py REFERENCE OTHER", file=sys.stderr)
        sys.exit(3)
    sys.exit(main(sys.argv[1], sys.argv[2]))
