#!/usr/bin/env python3
"""Draws Celsiva's toolbar bitmaps and program icons.

Writes, relative to the repository root (or --root):
  Ikony/*.bmp                         the fourteen 24x24 toolbar bitmaps (24-bit BMP)
  app/celsiva_icon_32.xpm, _16.xpm    the program icon compiled into the program
  packaging/icons/<n>x<n>/celsiva.png the icon for the desktop theme (16, 32, 48)
  packaging/icons/scalable/celsiva.svg
  packaging/windows/celsiva.ico       the Windows program icon (16, 32, 48, 256)

Standard library only, so the images can be redrawn on any machine:
    python3 tools/make_icons.py
The output is deterministic: running it twice gives identical files.
"""

import argparse
import math
import os
import struct
import zlib

# Toolbar bitmaps are opaque BMPs; this is the toolbar colour of the common
# GTK themes, so the drawings look as if they had no background.
TOOLBAR_BG = (0xF6, 0xF5, 0xF4)

# Curve colour of each sensor, so a tool matches its curve on the chart.
SENSOR_COLOURS = [
    (0x00, 0x94, 0xFF), (0x3B, 0xD7, 0x00), (0xF6, 0x1B, 0x05), (0xF6, 0xD7, 0x05),
    (0xF6, 0x86, 0x05), (0xF6, 0x86, 0xFF), (0x12, 0xF2, 0xAA), (0xE1, 0x96, 0x37),
]

INK = (0x2B, 0x2B, 0x2B)
WHITE = (0xFF, 0xFF, 0xFF)


def hexrgb(s):
    s = s.lstrip("#")
    return tuple(int(s[i:i + 2], 16) for i in (0, 2, 4))


def darker(c, f=0.6):
    return tuple(int(round(v * f)) for v in c)


# Digits of a 5 x 7 pixel font, drawn crisp (no smoothing) so they stay legible.
DIGITS = {
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "10100", "00100", "00100", "00100", "11111"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "3": ["11110", "00001", "00001", "01110", "00001", "00001", "11110"],
    "4": ["00010", "00110", "01010", "10010", "11111", "00010", "00010"],
    "5": ["11111", "10000", "11110", "00001", "00001", "10001", "01110"],
    "6": ["00110", "01000", "10000", "11110", "10001", "10001", "01110"],
    "7": ["11111", "00001", "00010", "00100", "01000", "01000", "01000"],
    "8": ["01110", "10001", "10001", "01110", "10001", "10001", "01110"],
    "9": ["01110", "10001", "10001", "01111", "00001", "00010", "01100"],
}


# ---------------------------------------------------------------------------
# Painters. A drawing is a function of a painter and works in design units;
# the raster painter scales them to pixels and smooths edges by supersampling,
# the SVG painter writes the same shapes as vector elements.

class Raster:
    SS = 4  # subsamples per pixel side

    def __init__(self, size, design, background=None):
        self.size = size
        self.scale = size / design
        if background is None:
            self.px = [[(0.0, 0.0, 0.0, 0.0) for _ in range(size)] for _ in range(size)]
        else:
            r, g, b = background
            self.px = [[(r, g, b, 1.0) for _ in range(size)] for _ in range(size)]

    def _fill(self, inside, bbox, colour, opacity=1.0):
        x0, y0, x1, y1 = bbox
        s = self.scale
        n = self.SS
        px0 = max(0, int(math.floor(x0 * s)))
        py0 = max(0, int(math.floor(y0 * s)))
        px1 = min(self.size, int(math.ceil(x1 * s)) + 1)
        py1 = min(self.size, int(math.ceil(y1 * s)) + 1)
        for py in range(py0, py1):
            for px in range(px0, px1):
                hits = 0
                for j in range(n):
                    y = (py + (j + 0.5) / n) / s
                    for i in range(n):
                        x = (px + (i + 0.5) / n) / s
                        if inside(x, y):
                            hits += 1
                if hits:
                    self._blend(px, py, colour, opacity * hits / (n * n))

    def _blend(self, x, y, colour, a):
        r0, g0, b0, a0 = self.px[y][x]
        r, g, b = colour
        out = a + a0 * (1 - a)
        if out <= 0:
            return
        mix = lambda c, c0: (c * a + c0 * a0 * (1 - a)) / out
        self.px[y][x] = (mix(r, r0), mix(g, g0), mix(b, b0), out)

    # --- shapes -----------------------------------------------------------
    def rect(self, x0, y0, x1, y1, colour):
        self._fill(lambda x, y: x0 <= x < x1 and y0 <= y < y1, (x0, y0, x1, y1), colour)

    def rrect(self, x0, y0, x1, y1, r, colour):
        def inside(x, y):
            if not (x0 <= x < x1 and y0 <= y < y1):
                return False
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
        self._fill(inside, (x0, y0, x1, y1), colour)

    def circle(self, cx, cy, r, colour):
        self._fill(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r,
                   (cx - r, cy - r, cx + r, cy + r), colour)

    def ring(self, cx, cy, r_in, r_out, colour, a0=None, a1=None):
        """Annulus; with a0/a1 (degrees, clockwise from 3 o'clock, screen y down)
        only the part from a0 to a1."""
        def inside(x, y):
            d = (x - cx) ** 2 + (y - cy) ** 2
            if not (r_in * r_in <= d <= r_out * r_out):
                return False
            if a0 is None:
                return True
            a = math.degrees(math.atan2(y - cy, x - cx)) % 360
            return (a - a0) % 360 <= (a1 - a0) % 360
        self._fill(inside, (cx - r_out, cy - r_out, cx + r_out, cy + r_out), colour)

    def seg(self, x0, y0, x1, y1, w, colour):
        """A line with round ends, w wide."""
        dx, dy = x1 - x0, y1 - y0
        ll = dx * dx + dy * dy
        h = w / 2

        def inside(x, y):
            t = 0.0 if ll == 0 else max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / ll))
            qx, qy = x0 + t * dx - x, y0 + t * dy - y
            return qx * qx + qy * qy <= h * h
        self._fill(inside, (min(x0, x1) - h, min(y0, y1) - h, max(x0, x1) + h, max(y0, y1) + h),
                   colour)

    def poly(self, pts, colour):
        def inside(x, y):
            c = False
            n = len(pts)
            for i in range(n):
                xa, ya = pts[i]
                xb, yb = pts[(i + 1) % n]
                if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                    c = not c
            return c
        xs = [p[0] for p in pts]
        ys = [p[1] for p in pts]
        self._fill(inside, (min(xs), min(ys), max(xs), max(ys)), colour)

    def glyph(self, ch, x, y, cell, colour):
        """A digit of the pixel font, its top-left corner at (x, y)."""
        for row, bits in enumerate(DIGITS[ch]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    self.rect(x + col * cell, y + row * cell,
                              x + (col + 1) * cell, y + (row + 1) * cell, colour)

    # --- output -----------------------------------------------------------
    def rgb_rows(self):
        """Rows of opaque (r, g, b) bytes; only for drawings with a background."""
        return [[tuple(int(round(c)) for c in p[:3]) for p in row] for row in self.px]

    def rgba_rows(self):
        out = []
        for row in self.px:
            line = []
            for r, g, b, a in row:
                line.append((int(round(r)), int(round(g)), int(round(b)), int(round(a * 255))))
            out.append(line)
        return out


class Svg:
    def __init__(self, design):
        self.design = design
        self.items = []

    @staticmethod
    def _c(colour):
        return "#%02x%02x%02x" % colour

    def rect(self, x0, y0, x1, y1, colour):
        self.items.append('<rect x="%g" y="%g" width="%g" height="%g" fill="%s" stroke="none"/>'
                          % (x0, y0, x1 - x0, y1 - y0, self._c(colour)))

    def rrect(self, x0, y0, x1, y1, r, colour):
        self.items.append('<rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s" stroke="none"/>'
                          % (x0, y0, x1 - x0, y1 - y0, r, self._c(colour)))

    def circle(self, cx, cy, r, colour):
        self.items.append('<circle cx="%g" cy="%g" r="%g" fill="%s" stroke="none"/>' % (cx, cy, r, self._c(colour)))

    def seg(self, x0, y0, x1, y1, w, colour):
        self.items.append('<line x1="%g" y1="%g" x2="%g" y2="%g" stroke="%s" stroke-width="%g" '
                          'stroke-linecap="round"/>' % (x0, y0, x1, y1, self._c(colour), w))

    def text(self):
        d = self.design
        return ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n'
                '  <title>Celsiva</title>\n  %s\n</svg>\n'
                % (d * 4, d * 4, d, d, "\n  ".join(self.items)))


# ---------------------------------------------------------------------------
# Toolbar drawings, 24 x 24 design units.

def draw_plug(p):
    # A mains-style plug with its cable: the tool that looks for the device.
    body = (0x3C, 0x55, 0x78)
    metal = (0xA8, 0xAE, 0xB4)
    p.rrect(8.0, 1.5, 10.5, 8.5, 0.8, darker(metal, 0.7))
    p.rrect(13.5, 1.5, 16.0, 8.5, 0.8, darker(metal, 0.7))
    p.rrect(8.5, 2.0, 10.0, 8.5, 0.5, metal)
    p.rrect(14.0, 2.0, 15.5, 8.5, 0.5, metal)
    p.rrect(5.0, 7.5, 19.0, 15.5, 2.5, darker(body, 0.7))
    p.rrect(6.0, 8.5, 18.0, 14.5, 1.8, body)
    p.rect(7.5, 9.5, 16.5, 10.5, (0x6F, 0x8C, 0xB4))
    p.poly([(8.0, 15.0), (16.0, 15.0), (14.0, 18.5), (10.0, 18.5)], darker(body, 0.7))
    p.seg(12.0, 18.0, 12.0, 20.0, 2.2, INK)
    p.ring(16.0, 20.0, 3.0, 5.2, INK, 90, 180)
    p.seg(16.0, 24.1, 22.5, 24.1, 2.2, INK)


def draw_stopwatch(p):
    # A stopwatch: trigger one measurement now.
    p.rrect(10.0, 0.8, 14.0, 3.2, 0.6, INK)
    p.rect(11.2, 3.0, 12.8, 5.0, INK)
    p.seg(18.2, 4.6, 19.6, 3.2, 2.0, INK)
    p.circle(12.0, 13.5, 9.5, INK)
    p.circle(12.0, 13.5, 7.8, WHITE)
    for k in range(12):
        a = math.radians(k * 30)
        r0 = 6.2 if k % 3 else 5.4
        p.seg(12 + r0 * math.cos(a), 13.5 + r0 * math.sin(a),
              12 + 7.0 * math.cos(a), 13.5 + 7.0 * math.sin(a), 0.9, (0x70, 0x70, 0x70))
    p.poly([(12.0, 13.5), (12.0, 7.2), (17.4, 10.4)], (0xE8, 0x4A, 0x2E))
    p.seg(12.0, 13.5, 12.0, 7.0, 1.6, (0xC8, 0x2A, 0x10))
    p.seg(12.0, 13.5, 16.0, 16.5, 1.4, INK)
    p.circle(12.0, 13.5, 1.3, INK)


def draw_refresh(p):
    # Two arrows chasing each other round a circle.
    green = (0x2E, 0x8B, 0x3A)
    p.ring(12.0, 12.0, 5.6, 8.6, green, 200, 340)
    p.ring(12.0, 12.0, 5.6, 8.6, green, 20, 160)
    # Arrow heads at the clockwise ends of both arcs.
    for end in (340, 160):
        a = math.radians(end)
        cx, cy = 12 + 7.1 * math.cos(a), 12 + 7.1 * math.sin(a)
        tx, ty = -math.sin(a), math.cos(a)  # clockwise tangent
        nx, ny = math.cos(a), math.sin(a)
        p.poly([(cx + nx * 4.2, cy + ny * 4.2), (cx - nx * 4.2, cy - ny * 4.2),
                (cx + tx * 4.6, cy + ty * 4.6)], green)


def draw_floppy(p):
    # A floppy disk: save.
    blue = (0x2D, 0x5D, 0xA8)
    p.poly([(2.0, 2.0), (18.5, 2.0), (22.0, 5.5), (22.0, 22.0), (2.0, 22.0)], darker(blue, 0.65))
    p.poly([(3.0, 3.0), (18.0, 3.0), (21.0, 6.0), (21.0, 21.0), (3.0, 21.0)], blue)
    p.rect(6.5, 3.0, 17.0, 9.5, (0xC8, 0xCD, 0xD2))
    p.rect(13.5, 4.0, 15.8, 8.5, darker(blue, 0.65))
    p.rrect(5.0, 12.5, 19.0, 21.0, 0.8, WHITE)
    for y in (15.0, 17.5):
        p.rect(7.0, y, 17.0, y + 0.9, (0x9A, 0xA8, 0xBE))


def draw_folder(p):
    # An opened folder: load a measurement file.
    back = (0xC8, 0x8E, 0x1E)
    front = (0xF2, 0xC0, 0x3A)
    p.poly([(1.5, 5.0), (8.5, 5.0), (10.5, 7.0), (20.5, 7.0), (20.5, 20.5), (1.5, 20.5)], back)
    p.rect(4.0, 9.0, 18.5, 16.0, WHITE)
    p.rect(5.5, 10.5, 17.0, 11.3, (0xB0, 0xB0, 0xB0))
    p.rect(5.5, 12.7, 15.0, 13.5, (0xB0, 0xB0, 0xB0))
    p.poly([(5.5, 11.0), (23.0, 11.0), (19.5, 20.5), (1.5, 20.5)], darker(front, 0.8))
    p.poly([(6.2, 12.0), (21.6, 12.0), (18.8, 19.6), (2.8, 19.6)], front)


def draw_info(p):
    # "i" in a circle: about the program.
    blue = (0x1E, 0x66, 0xC8)
    p.circle(12.0, 12.0, 10.5, darker(blue, 0.7))
    p.circle(12.0, 12.0, 9.6, blue)
    p.circle(12.0, 6.8, 1.7, WHITE)
    p.rrect(10.4, 9.8, 13.6, 18.2, 0.8, WHITE)
    p.rect(9.0, 9.8, 13.6, 11.0, WHITE)
    p.rect(9.0, 17.0, 15.0, 18.2, WHITE)


def draw_thermometer(p, colour, x=2.0, top=1.5, tube_w=6.0, bulb_cy=18.0, bulb_r=4.5,
                     level=0.45, ticks=True):
    """A thermometer whose liquid has the given colour, the tube's left edge at x."""
    cx = x + bulb_r
    outline = INK
    p.circle(cx, bulb_cy, bulb_r, outline)
    p.rrect(cx - tube_w / 2, top, cx + tube_w / 2, bulb_cy, tube_w / 2, outline)
    inner_w = tube_w - 2.0
    p.circle(cx, bulb_cy, bulb_r - 1.0, WHITE)
    p.rrect(cx - inner_w / 2, top + 1.0, cx + inner_w / 2, bulb_cy, inner_w / 2, WHITE)
    liquid_top = top + 1.0 + (bulb_cy - top - 1.0) * level
    p.circle(cx, bulb_cy, bulb_r - 2.0, colour)
    p.rect(cx - inner_w / 2 + 0.6, liquid_top, cx + inner_w / 2 - 0.6, bulb_cy, colour)
    if ticks:
        for k in range(4):
            y = top + 3.0 + k * 3.0
            p.rect(cx + tube_w / 2 - 0.2, y, cx + tube_w / 2 + 1.6, y + 0.9, outline)


def draw_sensor(p, n):
    colour = SENSOR_COLOURS[n - 1]
    draw_thermometer(p, colour)
    # The digit: 5 x 7 font cells of 2 px, dark for contrast on the light
    # toolbar, underlined with the curve colour.
    p.glyph(str(n), 13.0, 3.0, 2.0, INK)
    p.rrect(12.5, 19.0, 23.5, 22.5, 1.0, darker(colour, 0.7))
    p.rrect(13.0, 19.5, 23.0, 22.0, 0.8, colour)


TOOLS = [
    ("polacz.bmp", draw_plug),
    ("pomiar.bmp", draw_stopwatch),
    ("odswiez.bmp", draw_refresh),
    ("zapisz.bmp", draw_floppy),
    ("odtworz.bmp", draw_folder),
    ("info.bmp", draw_info),
] + [("termometr_%d.bmp" % n, (lambda n: lambda p: draw_sensor(p, n))(n)) for n in range(1, 9)]


# ---------------------------------------------------------------------------
# Program icon, 32 x 32 design units: a thermometer on a blue tile with a
# small temperature curve.

def draw_app_icon(p):
    tile = (0x1E, 0x5F, 0xB4)
    p.rrect(1.0, 1.0, 31.0, 31.0, 5.0, darker(tile, 0.75))
    p.rrect(2.0, 2.0, 30.0, 30.0, 4.2, tile)
    # The curve behind the thermometer.
    curve = [(14.5, 22.0), (18.0, 15.0), (21.0, 18.5), (24.5, 9.0), (27.5, 12.0)]
    for (xa, ya), (xb, yb) in zip(curve, curve[1:]):
        p.seg(xa, ya, xb, yb, 2.4, (0x7F, 0xE0, 0x6A))
    # Thermometer: white tube, red liquid.
    p.circle(10.0, 23.5, 5.5, WHITE)
    p.rrect(6.5, 3.5, 13.5, 23.5, 3.5, WHITE)
    p.circle(10.0, 23.5, 3.6, (0xE5, 0x2B, 0x1A))
    p.rrect(8.5, 9.0, 11.5, 23.5, 1.5, (0xE5, 0x2B, 0x1A))


# ---------------------------------------------------------------------------
# File writers.

def bmp_bytes(rows):
    """24-bit uncompressed Windows BMP, bottom-up."""
    h = len(rows)
    w = len(rows[0])
    stride = (w * 3 + 3) & ~3
    data = bytearray()
    for row in reversed(rows):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += b"\0" * (stride - len(line))
        data += line
    offset = 14 + 40
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    return header + info + bytes(data)


def png_bytes(rows):
    """8-bit RGBA PNG."""
    h = len(rows)
    w = len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)  # no filter
        for px in row:
            raw += bytes(px)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def ico_bytes(images):
    """Windows icon file of several sizes. Up to 48 pixels an entry is a 32-bit
    DIB with its AND mask, which every Windows version reads; 256 is a PNG, as
    Windows keeps its large icons."""
    entries = []
    for rows in images:
        h = len(rows)
        w = len(rows[0])
        if w >= 256:
            entries.append((w, h, png_bytes(rows)))
            continue
        xor = bytearray()
        mask = bytearray()
        mask_stride = ((w + 31) // 32) * 4
        for row in reversed(rows):
            bits = bytearray(mask_stride)
            for x, (r, g, b, a) in enumerate(row):
                xor += bytes((b, g, r, a))
                if a == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        # The DIB's height counts the colour rows and the mask rows.
        info = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
        entries.append((w, h, info + bytes(xor) + bytes(mask)))
    out = bytearray(struct.pack("<HHH", 0, 1, len(entries)))
    offset = 6 + 16 * len(entries)
    for w, h, data in entries:
        out += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, _, data in entries:
        out += data
    return bytes(out)


XPM_CHARS = "".join(chr(c) for c in range(0x23, 0x7F) if chr(c) not in '\\"')


def xpm_text(name, rows):
    """XPM as C source. Mostly transparent pixels become None; colours are
    rounded to 4 bits a channel to keep the palette small."""
    def key(px):
        r, g, b, a = px
        if a < 128:
            return None
        # Un-premultiplied colour of a half-covered edge pixel is fine as is.
        return tuple(min(255, (v + 8) // 17 * 17) for v in (r, g, b))

    keys = [[key(px) for px in row] for row in rows]
    palette = sorted({k for row in keys for k in row if k is not None})
    cpp = 1 if len(palette) + 1 <= len(XPM_CHARS) else 2

    def code(i):
        if cpp == 1:
            return XPM_CHARS[i]
        return XPM_CHARS[i // len(XPM_CHARS)] + XPM_CHARS[i % len(XPM_CHARS)]
    codes = {None: " " * cpp}
    for i, k in enumerate(palette):
        codes[k] = code(i)
    h = len(rows)
    w = len(rows[0])
    lines = ['"%d %d %d %d",' % (w, h, len(palette) + 1, cpp), '"%s c None",' % codes[None]]
    for k in palette:
        lines.append('"%s c #%02X%02X%02X",' % ((codes[k],) + k))
    for i, row in enumerate(keys):
        lines.append('"%s"%s' % ("".join(codes[k] for k in row), "," if i < h - 1 else ""))
    return ("/* XPM */\n/* Drawn by tools/make_icons.py; edit the script, not this file. */\n"
            "static const char* const %s[] = {\n%s\n};\n" % (name, "\n".join(lines)))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(path, mode) as f:
        f.write(data)
    print(path)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", default=os.path.dirname(here), help="repository root to write into")
    args = ap.parse_args()
    root = args.root

    for name, draw in TOOLS:
        canvas = Raster(24, 24, TOOLBAR_BG)
        draw(canvas)
        write(os.path.join(root, "Ikony", name), bmp_bytes(canvas.rgb_rows()))

    for size in (32, 16):
        canvas = Raster(size, 32)
        draw_app_icon(canvas)
        write(os.path.join(root, "app", "celsiva_icon_%d.xpm" % size),
              xpm_text("celsiva_icon_%d_xpm" % size, canvas.rgba_rows()))

    for size in (16, 32, 48):
        canvas = Raster(size, 32)
        draw_app_icon(canvas)
        write(os.path.join(root, "packaging", "icons", "%dx%d" % (size, size), "celsiva.png"),
              png_bytes(canvas.rgba_rows()))

    images = []
    for size in (16, 32, 48, 256):
        canvas = Raster(size, 32)
        draw_app_icon(canvas)
        images.append(canvas.rgba_rows())
    write(os.path.join(root, "packaging", "windows", "celsiva.ico"), ico_bytes(images))

    svg = Svg(32)
    draw_app_icon(svg)
    write(os.path.join(root, "packaging", "icons", "scalable", "celsiva.svg"), svg.text())


if __name__ == "__main__":
    main()
