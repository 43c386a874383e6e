#!/usr/bin/env python3
"""Draws the wizard pages' pictures, 40 x 40 PNGs with a clear background,
into this folder: python3 draw.py. Plain Python (zlib only), so that the
same pictures come out on any machine; each pixel is the share of 4 x 4
samples that a shape covers, which smooths its edges."""

import math
import pathlib
import struct
import zlib

SIZE = 40
SAMPLES = 4

# The splash picture's colours.
NAVY = (14, 30, 54)
BLUE = (46, 95, 150)
LIGHT = (143, 189, 235)
PALE = (214, 228, 244)
ORANGE = (240, 168, 48)
GREEN = (46, 150, 90)
WHITE = (255, 255, 255)
GREY = (120, 134, 150)
TAN = (200, 150, 78)
BROWN = (160, 112, 52)


class Canvas:
    def __init__(self):
        # premultiplied red, green, blue and cover, 0 to 1
        self.px = [[(0.0, 0.0, 0.0, 0.0)] * SIZE for _ in range(SIZE)]

    def fill(self, inside, colour, alpha=1.0):
        step = 1.0 / SAMPLES
        for y in range(SIZE):
            for x in range(SIZE):
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        if inside(x + (sx + 0.5) * step, y + (sy + 0.5) * step):
                            hits += 1
                if hits:
                    a = alpha * hits / (SAMPLES * SAMPLES)
                    r, g, b, c = self.px[y][x]
                    self.px[y][x] = (colour[0] / 255 * a + r * (1 - a), colour[1] / 255 * a + g * (1 - a),
                                     colour[2] / 255 * a + b * (1 - a), a + c * (1 - a))

    def png(self):
        rows = bytearray()
        for line in self.px:
            rows.append(0)
            for r, g, b, c in line:
                if c <= 0:
                    rows += bytes(4)
                    continue
                rows += bytes(min(255, round(v / c * 255)) for v in (r, g, b))
                rows.append(round(c * 255))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
                chunk(b"IEND", b""))


# ---- Shapes, as tests of a point ----

def rect(x0, y0, x1, y1, radius=0.0):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def polygon(points):
    def inside(x, y):
        hit = False
        for (xa, ya), (xb, yb) in zip(points, points[1:] + points[:1]):
            if (ya > y) != (yb > y) and x < xa + (y - ya) * (xb - xa) / (yb - ya):
                hit = not hit
        return hit
    return inside


def line(points, width):
    """A polyline with round ends and joints."""
    half = width / 2

    def near(x, y, a, b):
        (xa, ya), (xb, yb) = a, b
        dx, dy = xb - xa, yb - ya
        t = 0.0 if dx == dy == 0 else max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / (dx * dx + dy * dy)))
        return (x - xa - t * dx) ** 2 + (y - ya - t * dy) ** 2 <= half * half

    return lambda x, y: any(near(x, y, a, b) for a, b in zip(points, points[1:]))


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


# ---- Parts the pictures share ----

def monitor(c, x0, y0, x1, y1, screen=BLUE):
    """A display with its stand below, as wide as x0..x1, its screen y0..y1."""
    mid = (x0 + x1) / 2
    c.fill(polygon([(mid - 2.5, y1), (mid + 2.5, y1), (mid + 4, y1 + 4), (mid - 4, y1 + 4)]), GREY)
    c.fill(rect(mid - 7, y1 + 3.5, mid + 7, y1 + 5.5, 1), NAVY)
    c.fill(rect(x0, y0, x1, y1, 2.5), NAVY)
    c.fill(rect(x0 + 2, y0 + 2, x1 - 2, y1 - 2, 1), screen)


def disk(c):
    """A hard disk seen from above: body, platter, spindle, head arm."""
    c.fill(rect(4, 6, 36, 36, 4), NAVY)
    c.fill(rect(6, 8, 34, 34, 3), BLUE)
    c.fill(circle(18, 19, 10), PALE)
    c.fill(circle(18, 19, 6.5), LIGHT)
    c.fill(circle(18, 19, 2.2), NAVY)
    c.fill(line([(30, 31), (29, 24), (21, 21)], 2.2), ORANGE)
    c.fill(circle(30, 31, 2), ORANGE)
    c.fill(circle(9.5, 31, 1.3), LIGHT)


def badge(c, colour, arrow):
    """A round mark on the top right with a white arrow in it."""
    c.fill(circle(31, 9, 7.5), WHITE)
    c.fill(circle(31, 9, 6.3), colour)
    c.fill(line(arrow, 1.8), WHITE)


# ---- The pictures ----

def draw_intro(c):
    monitor(c, 3, 5, 37, 28)
    # physical to virtual: a chevron on the screen
    c.fill(line([(14, 11), (21, 16.5), (14, 22)], 3), ORANGE)
    c.fill(line([(22, 11), (29, 16.5), (22, 22)], 3), LIGHT)


def draw_network(c):
    monitor(c, 1, 4, 18, 17)
    monitor(c, 22, 4, 39, 17)
    c.fill(line([(9.5, 26), (9.5, 33), (30.5, 33), (30.5, 26)], 1.8), GREY)
    c.fill(circle(20, 33, 4), NAVY)
    c.fill(circle(20, 33, 2.6), ORANGE)


def draw_source(c):
    disk(c)
    badge(c, BLUE, [(27.5, 9), (34, 9), (31.5, 6.5), (34, 9), (31.5, 11.5)])


def draw_clone(c):
    for x0, y0, fill in ((4, 3, PALE), (15, 12, WHITE)):
        c.fill(rect(x0, y0, x0 + 21, y0 + 25, 2), NAVY)
        c.fill(rect(x0 + 1.5, y0 + 1.5, x0 + 19.5, y0 + 23.5, 1), fill)
        for i in range(4):
            c.fill(rect(x0 + 4.5, y0 + 6 + 4 * i, x0 + 16.5 - 4 * (i % 2), y0 + 7.5 + 4 * i, 0.7), LIGHT)
    c.fill(line([(8, 31), (8, 35), (13, 35)], 2.2), ORANGE)
    c.fill(polygon([(12, 32), (16, 35), (12, 38)]), ORANGE)


def draw_target(c):
    disk(c)
    badge(c, GREEN, [(31, 5), (31, 12.5), (28.5, 10), (31, 12.5), (33.5, 10)])


def draw_options(c):
    teeth = []
    for i in range(8):
        a = i * math.pi / 4
        ca, sa = math.cos(a), math.sin(a)
        pts = [(-3.2, 10), (3.2, 10), (2.6, 16.5), (-2.6, 16.5)]
        teeth.append(polygon([(20 + px * ca - py * sa, 20 + px * sa + py * ca) for px, py in pts]))
    body = circle(20, 20, 12)
    gear = lambda x, y: body(x, y) or any(t(x, y) for t in teeth)
    c.fill(minus(gear, circle(20, 20, 5)), NAVY)
    inner = circle(20, 20, 10.5)
    c.fill(minus(inner, circle(20, 20, 6.5)), BLUE)
    c.fill(minus(circle(20, 20, 6.5), circle(20, 20, 5)), LIGHT)


def draw_updates(c):
    # a parcel: top, front and side faces, a strip of tape
    c.fill(polygon([(6, 13), (20, 7), (34, 13), (20, 19)]), TAN)
    c.fill(polygon([(6, 13), (20, 19), (20, 36), (6, 30)]), BROWN)
    c.fill(polygon([(20, 19), (34, 13), (34, 30), (20, 36)]), (178, 128, 62))
    c.fill(polygon([(11, 10.8), (14, 9.6), (28, 15.6), (25, 16.8)]), PALE)
    c.fill(polygon([(25, 16.8), (28, 15.6), (28, 22), (25, 23.2)]), PALE)
    c.fill(line([(6, 13), (20, 19), (34, 13)], 0.8), NAVY, 0.5)
    c.fill(line([(20, 19), (20, 36)], 0.8), NAVY, 0.5)


def draw_summary(c):
    c.fill(rect(7, 5, 33, 38, 3), BROWN)
    c.fill(rect(9.5, 8, 30.5, 36, 1), WHITE)
    c.fill(rect(14, 3, 26, 9, 2), NAVY)
    c.fill(rect(17, 2, 23, 5, 1.5), GREY)
    for i in range(4):
        y = 14 + 5.5 * i
        c.fill(line([(12, y), (13.6, y + 1.6), (16.5, y - 1.6)], 1.4), GREEN)
        c.fill(rect(19, y - 0.6, 28 - 3 * (i % 2), y + 0.9, 0.7), LIGHT)


def draw_finished(c):
    c.fill(circle(20, 20, 17), (32, 118, 70))
    c.fill(circle(20, 20, 15.5), GREEN)
    c.fill(line([(11.5, 20.5), (17.5, 26.5), (29, 14)], 4), WHITE)


PICTURES = {
    "intro": draw_intro,
    "network": draw_network,
    "source": draw_source,
    "clone": draw_clone,
    "target": draw_target,
    "options": draw_options,
    "updates": draw_updates,
    "summary": draw_summary,
    "finished": draw_finished,
}

if __name__ == "__main__":
    here = pathlib.Path(__file__).resolve().parent
    for name, draw in PICTURES.items():
        canvas = Canvas()
        draw(canvas)
        (here / f"step-{name}.png").write_bytes(canvas.png())
