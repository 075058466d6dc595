#!/usr/bin/env python3
"""Draws the programs' icons: a page of listed names with an arrow leaving it.

  make_icon.py ico VARIANT OUT.ico      the icon of one program, 16 to 256 px
  make_icon.py sheet OUT.png            every variant at every size, on the
                                        light and dark backgrounds Explorer
                                        and the taskbar show icons on

VARIANT is box (export-lister), drop (export-lister-drop: a plus badge, as
its caption says "+ drag'n'drop") or console (list-exports: a prompt badge).
Only the standard library: the same bytes on every run and every machine.
"""
import math
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)
VARIANTS = ("box", "drop", "console")

# The drawing, in units of a 32-unit square; each shape is filled polygons
# and a colour, painted in order. Edges on whole units fall on pixel edges at
# 16, 32, 64... px, so the small sizes stay sharp.
INK = (0x2B, 0x3A, 0x4F)
PAGE = (0xFF, 0xFF, 0xFF)
FOLD = (0xC9, 0xD3, 0xDF)
ROWS = (0x5B, 0x7A, 0x99)
ARROW = (0x1F, 0x8A, 0x4C)
ARROW_EDGE = (0x0E, 0x4F, 0x2A)
BADGE_EDGE = (0x9A, 0x4B, 0x00)
BADGE = (0xF2, 0x8C, 0x1C)
SCREEN = (0x10, 0x18, 0x22)
PROMPT = (0x6C, 0xE0, 0x8A)

# The 16 px images, drawn pixel by pixel: a scaled drawing leaves the
# outline, the arrow's edge and the badges half-covered pixels that fade on a
# dark taskbar. Layers painted in order, "." leaving what is under it.
PIXEL_COLOURS = {"K": INK, "W": PAGE, "F": FOLD, "R": ROWS, "g": ARROW_EDGE, "G": ARROW, "o": BADGE_EDGE,
                 "O": BADGE, "w": PAGE, "t": SCREEN, "p": PROMPT}
PAGE_16 = ["..KKKKKKKK......",
           "..KWWWWWWFK.....",
           "..KWWWWWWFFK....",
           "..KWWWWWWFFFK..."] + ["..KWWWWWWWWWWK.."] * 11 + ["..KKKKKKKKKKKK.."]
ROWS_16 = {3: (4, 7), 5: (4, 10), 7: (4, 9)}
MORE_ROWS_16 = {10: (4, 5), 12: (4, 5), 14: (4, 8)}
ARROW_16 = {7: "...........g....",
            8: "...........gg...",
            9: "......gggggGGg..",
            10: "......gGGGGGGGg.",
            11: "......gGGGGGGGGg",
            12: "......gGGGGGGGg.",
            13: "......gggggGGg..",
            14: "...........gg...",
            15: "...........g...."}
# Over the page's lower left corner, rows 8 to 15.
BADGES_16 = {
    "drop": ["..oooo..",
             ".oOwwOo.",
             "oOOwwOOo",
             "owwwwwwo",
             "owwwwwwo",
             "oOOwwOOo",
             ".oOwwOo.",
             "..oooo.."],
    "console": ["........",
                "KKKKKKKK",
                "KttttttK",
                "KtpttttK",
                "KttptttK",
                "KtptpptK",
                "KttttttK",
                "KKKKKKKK"],
}


def rect(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def circle(cx, cy, r, steps=64):
    return [(cx + r * math.cos(2 * math.pi * i / steps), cy + r * math.sin(2 * math.pi * i / steps))
            for i in range(steps)]


def arrow(inset):
    # Pointing right, out of the page: shaft, then the head.
    i = inset
    return [(13 + i, 18 + i), (23 + i * 0.4, 18 + i), (23 + i * 0.4, 13 + i * 2.4), (31 - i * 2.4, 22),
            (23 + i * 0.4, 31 - i * 2.4), (23 + i * 0.4, 26 - i), (13 + i, 26 - i)]


def drawing(variant):
    shapes = [
        ([[(4, 1), (19, 1), (26, 8), (26, 31), (4, 31)]], INK),
        ([[(5, 2), (18, 2), (25, 9), (25, 30), (5, 30)]], PAGE),
        ([[(18, 2), (18, 9), (25, 9)]], FOLD),
    ]
    shapes.append(([rect(8, 7, 15, 9), rect(8, 11, 21, 13), rect(8, 15, 19, 17)], ROWS))
    if variant == "box":
        shapes.append(([rect(8, 19, 12, 21), rect(8, 23, 11, 25), rect(8, 27, 17, 29)], ROWS))
    shapes.append(([arrow(0)], ARROW_EDGE))
    shapes.append(([arrow(1)], ARROW))
    if variant == "drop":
        # A unit inside the square's edges, so that no size cuts the badge.
        shapes.append(([circle(8, 24, 7)], BADGE_EDGE))
        shapes.append(([circle(8, 24, 6)], BADGE))
        # Two shapes: within one, the bars' crossing would count twice (even-odd).
        shapes.append(([rect(7, 20, 9, 28)], PAGE))
        shapes.append(([rect(4, 23, 12, 25)], PAGE))
    elif variant == "console":
        shapes.append(([rect(0, 18, 15, 31)], INK))
        shapes.append(([rect(1, 19, 14, 30)], SCREEN))
        prompt = [(3, 21), (5, 21), (8.5, 24.5), (5, 28), (3, 28), (6.5, 24.5)]
        shapes.append(([prompt, rect(9, 26, 13, 28)], PROMPT))
    return shapes


def coverage(polygons, size, sub=5):
    """Fraction of each pixel inside the polygons (even-odd), by `sub`
    scanlines per pixel row, each crossing exact along the row."""
    scale = size / 32.0
    edges = []
    for poly in polygons:
        pts = [(x * scale, y * scale) for x, y in poly]
        for (x0, y0), (x1, y1) in zip(pts, pts[1:] + pts[:1]):
            if y0 != y1:
                edges.append((x0, y0, x1, y1))
    cover = [[0.0] * size for _ in range(size)]
    for row in range(size):
        line = cover[row]
        for s in range(sub):
            y = row + (s + 0.5) / sub
            xs = sorted(x0 + (y - y0) * (x1 - x0) / (y1 - y0)
                        for x0, y0, x1, y1 in edges if min(y0, y1) <= y < max(y0, y1))
            for a, b in zip(xs[0::2], xs[1::2]):
                a, b = max(a, 0.0), min(b, float(size))
                if b <= a:
                    continue
                first, last = int(a), min(int(b), size - 1)
                for px in range(first, last + 1):
                    inside = min(b, px + 1) - max(a, px)
                    if inside > 0:
                        line[px] += inside / sub
    return cover


def pixels_16(variant):
    grid = [list(row) for row in PAGE_16]
    rows = dict(ROWS_16)
    if variant == "box":
        rows.update(MORE_ROWS_16)
    for y, (x0, x1) in rows.items():
        grid[y][x0:x1 + 1] = "R" * (x1 - x0 + 1)
    layers = [ARROW_16]
    if variant in BADGES_16:
        layers.append({8 + y: row for y, row in enumerate(BADGES_16[variant])})
    for layer in layers:
        for y, row in layer.items():
            for x, c in enumerate(row):
                if c != ".":
                    grid[y][x] = c
    return [[PIXEL_COLOURS[c] + (255,) if c != "." else (0, 0, 0, 0) for c in row] for row in grid]


def render(variant, size):
    """Straight (not premultiplied) RGBA rows, top row first."""
    if size == 16:
        return pixels_16(variant)
    pixels = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]
    for polygons, colour in drawing(variant):
        cover = coverage(polygons, size)
        for y in range(size):
            row = pixels[y]
            for x in range(size):
                a = min(cover[y][x], 1.0)
                if a <= 0:
                    continue
                r, g, b, da = row[x]
                out = a + da * (1 - a)
                mix = [(c * a + d * da * (1 - a)) / out for c, d in zip(colour, (r, g, b))]
                row[x] = (mix[0], mix[1], mix[2], out)
    return [[tuple(int(round(c)) for c in p[:3]) + (int(round(p[3] * 255)),) for p in row] for row in pixels]


def png(rows, alpha=True):
    size_x, size_y = len(rows[0]), len(rows)
    raw = b"".join(b"\0" + bytes(c for p in row for c in (p if alpha else p[:3])) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size_x, size_y, 8, 6 if alpha else 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def dib(rows):
    # BGRA bottom-up, then the AND mask (set where fully transparent), each
    # mask row padded to 32 bits; the header's height counts both.
    size = len(rows)
    colour = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
    stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    return header + colour + bytes(mask)


def ico(variant):
    # Every size but the largest as a bitmap, which every Windows reads; the
    # largest as PNG, as Vista and later take it.
    images = [(size, png(render(variant, size)) if size == 256 else dib(render(variant, size))) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def sheet():
    # One row per variant and background; the sizes side by side, bottoms aligned.
    gap, backgrounds = 12, ((0xFF, 0xFF, 0xFF), (0xF0, 0xF0, 0xF0), (0x20, 0x20, 0x20))
    width = gap + sum(s + gap for s in SIZES)
    band = max(SIZES) + 2 * gap
    rows = []
    icons = {(v, s): render(v, s) for v in VARIANTS for s in SIZES}
    for background in backgrounds:
        for variant in VARIANTS:
            block = [[background] * width for _ in range(band)]
            x = gap
            for size in SIZES:
                top = band - gap - size
                for y, row in enumerate(icons[(variant, size)]):
                    for dx, (r, g, b, a) in enumerate(row):
                        if a:
                            under = block[top + y][x + dx]
                            block[top + y][x + dx] = tuple((c * a + u * (255 - a) + 127) // 255
                                                           for c, u in zip((r, g, b), under))
                x += size + gap
            rows += block
    return png(rows, alpha=False)


def main(argv):
    if len(argv) == 3 and argv[0] == "ico" and argv[1] in VARIANTS:
        data, out = ico(argv[1]), argv[2]
    elif len(argv) == 2 and argv[0] == "sheet":
        data, out = sheet(), argv[1]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    with open(out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
