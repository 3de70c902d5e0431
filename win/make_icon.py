#!/usr/bin/env python3
"""Draws k418.ico (16, 32 and 48 pixels): a dial with a tilted needle,
the programs' icon. Run again only to change the picture; the .ico is kept in
the tree so that a build needs no Python."""
import math
import struct
import sys


def pixel(size, x, y):
    c = (size - 1) / 2
    r = size * 0.46
    dx, dy = x - c, y - c
    d = math.hypot(dx, dy)
    # Anti-aliased disc: its edge coverage gives the alpha.
    alpha = max(0.0, min(1.0, r - d + 0.5))
    if alpha == 0:
        return (0, 0, 0, 0)
    ring = size * 0.07
    if d > r - ring:
        rgb = (20, 60, 110)  # dark blue rim
    else:
        rgb = (235, 242, 250)  # pale face
        # The needle, tilted 20 degrees off the vertical.
        a = math.radians(20)
        ux, uy = math.sin(a), -math.cos(a)
        along = dx * ux + dy * uy
        across = abs(-dx * uy + dy * ux)
        if abs(along) < r * 0.8 and across < max(1.0, size * 0.05):
            rgb = (200, 40, 30)
        elif abs(dy) < max(0.6, size * 0.02) and abs(dx) < r * 0.8:
            rgb = (120, 140, 160)  # the level line
    return rgb + (int(round(alpha * 255)),)


def bmp_image(size):
    rows = []
    for y in range(size - 1, -1, -1):  # bottom-up
        row = b"".join(
            struct.pack("BBBB", b, g, r, a) for (r, g, b, a) in (pixel(size, x, y) for x in range(size))
        )
        rows.append(row)
    mask_row = b"\0" * (((size + 31) // 32) * 4)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + mask_row * size


def main(out):
    sizes = [16, 32, 48]
    images = [bmp_image(s) for s in sizes]
    data = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        data += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    data += b"".join(images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "k418.ico")
