#!/usr/bin/env python3
"""Draws the window icon kavrin.ico: a blue rounded square with a white
upward arrow over a bar (an upgrade). Pure Python, no imaging library.

Usage: make_icon.py OUTPUT.ico
       make_icon.py --png SIZE OUTPUT.png   (the same drawing for desktop menus)
"""
import struct
import sys
import zlib

BLUE = (0x1F, 0x5F, 0xBF)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y, radius):
    # Unit square [0,1]^2 with rounded corners.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_arrow(x, y):
    # Arrow head: triangle with tip at (0.5, 0.14), base from 0.18 to 0.82 at y=0.48.
    if 0.14 <= y <= 0.48:
        half = (y - 0.14) / (0.48 - 0.14) * 0.32
        if abs(x - 0.5) <= half:
            return True
    # Shaft.
    if 0.47 <= y <= 0.70 and abs(x - 0.5) <= 0.11:
        return True
    # Bar under the arrow.
    return 0.76 <= y <= 0.86 and 0.22 <= x <= 0.78


def pixel(px, py, size, samples=4):
    """Returns (r, g, b, a) for one pixel, supersampled."""
    blue = white = 0
    for sy in range(samples):
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) / size
            y = (py + (sy + 0.5) / samples) / size
            if inside_rounded_square(x, y, 0.2):
                if inside_arrow(x, y):
                    white += 1
                else:
                    blue += 1
    total = samples * samples
    covered = blue + white
    if covered == 0:
        return (0, 0, 0, 0)
    rgb = tuple((b * blue + w * white) // covered for b, w in zip(BLUE, WHITE))
    return rgb + (255 * covered // total,)


def bitmap_entry(size):
    """A 32-bit BMP entry as ICO stores it: header, bottom-up BGRA rows, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for py in reversed(range(size)):
        row = bytearray()
        for px in range(size):
            r, g, b, a = pixel(px, py, size)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # alpha channel decides; mask all opaque
    return header + b"".join(rows) + mask


def png_image(size):
    """A PNG file of the icon, 8-bit RGBA, rows top-down."""
    raw = bytearray()
    for py in range(size):
        raw.append(0)  # no filter
        for px in range(size):
            raw += bytes(pixel(px, py, size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--png":
        with open(sys.argv[3], "wb") as f:
            f.write(png_image(int(sys.argv[2])))
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sizes = [16, 32, 48, 64]
    images = [bitmap_entry(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        dim = size if size < 256 else 0
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
