#!/usr/bin/env python3
"""Writes the source painting of the import tests: a small OpenRaster file whose layers are
soft-edged shapes, in the layer panel convention that laminor-import reads. make_paintings.sh
has Krita open it and save it again, which writes the committed fixture (Krita's stack.xml,
layer PNGs and mergedimage.png).

usage: make_paintings.py OUT.ora
"""
import math
import struct
import sys
import zipfile
import zlib

W, H = 96, 128


def png(width, height, rgba):
    raw = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def shape(coverage, colour):
    """A full-canvas layer: colour (r, g, b, or a function of x, y) where coverage(x, y) > 0."""
    out = []
    for y in range(H):
        for x in range(W):
            a = max(0.0, min(1.0, coverage(x + 0.5, y + 0.5)))
            c = colour(x, y) if callable(colour) else colour
            out += [c[0], c[1], c[2], int(round(a * 255))]
    return out


def ellipse(cx, cy, rx, ry, soft=1.5):
    def coverage(x, y):
        d = math.hypot((x - cx) / rx, (y - cy) / ry)
        return (1 - d) * min(rx, ry) / soft + 0.5
    return coverage


def union(*parts):
    return lambda x, y: max(p(x, y) for p in parts)


def shaded(base, light):
    def colour(x, y):
        t = y / H
        return tuple(int(round(b * (1 - t) + l * t)) for b, l in zip(base, light))
    return colour


LAYERS = {
    "sky": (lambda x, y: 1.0 if y < 100 else 0.0, shaded((120, 170, 230), (230, 240, 250))),
    "shadow": (ellipse(48, 118, 30, 6, soft=6), (20, 20, 40)),
    "body": (union(ellipse(48, 90, 22, 28), ellipse(48, 48, 24, 26)), (250, 215, 185)),
    "school": (ellipse(48, 96, 24, 22), shaded((30, 50, 120), (60, 90, 170))),
    "casual": (ellipse(48, 98, 25, 20), (200, 60, 60)),
    "open": (union(ellipse(38, 46, 4, 5), ellipse(58, 46, 4, 5)), (40, 30, 90)),
    "closed": (union(ellipse(38, 47, 5, 1.5), ellipse(58, 47, 5, 1.5)), (40, 30, 90)),
    "happy": (union(ellipse(38, 45, 5, 2.5), ellipse(58, 45, 5, 2.5)), (90, 40, 60)),
    "smile_line": (ellipse(48, 62, 8, 3), (160, 40, 50)),
    "smile_tongue": (ellipse(48, 63, 4, 2), (240, 120, 140)),
    "flat": (ellipse(48, 62, 7, 1.2), (160, 40, 50)),
    "fringe": (ellipse(48, 30, 27, 14, soft=4), shaded((90, 50, 30), (140, 90, 50))),
}


def layer(name, key, visible=True, opacity=1.0):
    return ('<layer name="%s" src="data/%s.png" x="0" y="0" opacity="%s" visibility="%s"/>'
            % (name, key, opacity, "visible" if visible else "hidden"))


STACK = """<?xml version="1.0" encoding="UTF-8"?>
<image w="%d" h="%d" version="0.0.3"><stack>
%s
<stack name="mouth">
  <stack name="smile">%s%s</stack>
  %s
</stack>
<stack name="eyes" opacity="0.9">
  %s
  %s
  %s
</stack>
<stack name="outfit">
  <stack name="school">%s</stack>
  <stack name="casual" visibility="hidden">%s</stack>
</stack>
%s
%s
%s
</stack></image>
""" % (W, H, layer("fringe", "fringe", opacity=0.85),
       layer("tongue", "smile_tongue"), layer("line", "smile_line"),
       layer("flat", "flat", visible=False),
       layer("open", "open"), layer("closed", "closed", visible=False),
       layer("happy", "happy", visible=False),
       layer("clothes", "school"), layer("clothes", "casual"),
       layer("body", "body"), layer("shadow", "shadow", opacity=0.5), layer("sky", "sky"))

with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "image/openraster")
    z.writestr("stack.xml", STACK)
    for key, (coverage, colour) in LAYERS.items():
        z.writestr("data/%s.png" % key, png(W, H, shape(coverage, colour)), zipfile.ZIP_DEFLATED)
