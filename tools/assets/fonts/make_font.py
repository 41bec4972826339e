#!/usr/bin/env python3
"""Makes a ".font" from a bitmap font (X11 PCF or one drawn in text): every pixel becomes a square of an
outline font whose em is the bitmap's line, so that the font converter, rendering one bit a pixel at that
size without hinting, gives back exactly the drawn pixels.

  make_font.py --source FILE --fontconv PATH --out OUT.font [--raise N] [--ranges 0x20-0x7E,...]
               [--ttf OUT.ttf]
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcf import Glyph, read_pcf  # noqa: E402
from textfont import read_text_font  # noqa: E402
from fontfile import read_font  # noqa: E402

UNITS_PER_PIXEL = 64
DEFAULT_RANGES = "0x20-0x7E,0xA0-0xFF,0x2026,0x221E"


def load(path):
    return read_text_font(path) if path.endswith(".txt") else read_pcf(path)


def parse_ranges(text):
    codes = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            codes.extend(range(int(a, 0), int(b, 0) + 1))
        else:
            codes.append(int(part, 0))
    return codes


def infinity(font):
    """A sideways eight for fonts that lack one, as high as the font's lower case."""
    x = font.glyphs.get(ord("x"))
    height = x.height if x else 3
    if height <= 4:
        rows = [".#.#.", "#.#.#", ".#.#."]
    elif height <= 6:
        rows = [".##.##.", "#..#..#", "#..#..#", ".##.##."]
    else:
        rows = [".##...##.", "#..#.#..#", "#...#...#", "#..#.#..#", ".##...##."]
    bits = [[1 if c == "#" else 0 for c in r] for r in rows]
    lift = max(0, (height - len(rows)) // 2)
    return Glyph(len(rows[0]) + 1, 0, lift, bits)


def build_ttf(font, codes, raise_by, path):
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    line = font.ascent + font.descent
    upm = line * UNITS_PER_PIXEL
    names = [".notdef"]
    cmap = {}
    outlines = {}
    metrics = {}
    pen = TTGlyphPen(None)
    outlines[".notdef"] = pen.glyph()
    metrics[".notdef"] = (UNITS_PER_PIXEL * 3, 0)
    for code in codes:
        glyph = font.glyphs.get(code)
        if glyph is None:
            continue
        name = f"u{code:04X}"
        names.append(name)
        cmap[code] = name
        pen = TTGlyphPen(None)
        lsb = None
        for r, row in enumerate(glyph.rows):
            y = glyph.y_offset + raise_by + (glyph.height - 1 - r)
            c = 0
            while c < len(row):
                if not row[c]:
                    c += 1
                    continue
                start = c
                while c < len(row) and row[c]:
                    c += 1
                x0 = (glyph.x_offset + start) * UNITS_PER_PIXEL
                x1 = (glyph.x_offset + c) * UNITS_PER_PIXEL
                y0 = y * UNITS_PER_PIXEL
                y1 = (y + 1) * UNITS_PER_PIXEL
                pen.moveTo((x0, y0))
                pen.lineTo((x0, y1))
                pen.lineTo((x1, y1))
                pen.lineTo((x1, y0))
                pen.closePath()
                lsb = x0 if lsb is None else min(lsb, x0)
        outlines[name] = pen.glyph()
        metrics[name] = (glyph.advance * UNITS_PER_PIXEL, lsb or 0)

    builder = FontBuilder(upm, isTTF=True)
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap(cmap)
    builder.setupGlyf(outlines)
    builder.setupHorizontalMetrics(metrics)
    ascent = (font.ascent + raise_by) * UNITS_PER_PIXEL
    descent = -font.descent * UNITS_PER_PIXEL
    builder.setupHorizontalHeader(ascent=ascent, descent=descent)
    builder.setupNameTable({"familyName": "Zuvo pixel", "styleName": "Regular"})
    builder.setupOS2(sTypoAscender=ascent, sTypoDescender=descent, sTypoLineGap=0,
                     usWinAscent=ascent, usWinDescent=-descent)
    builder.setupPost(underlinePosition=-UNITS_PER_PIXEL, underlineThickness=UNITS_PER_PIXEL)
    builder.save(path)
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--fontconv", required=True, help="the lv_font_conv program")
    parser.add_argument("--out", required=True)
    parser.add_argument("--raise", dest="raise_by", type=int, default=0,
                        help="lift every glyph by this many pixels (superscript)")
    parser.add_argument("--ranges", default=DEFAULT_RANGES)
    parser.add_argument("--ttf", help="keep the intermediate outline font here")
    args = parser.parse_args()

    font = load(args.source)
    if 0x221E not in font.glyphs:
        font.glyphs[0x221E] = infinity(font)
    codes = [c for c in parse_ranges(args.ranges) if c in font.glyphs]
    with tempfile.TemporaryDirectory() as tmp:
        ttf = args.ttf or os.path.join(tmp, "font.ttf")
        size = build_ttf(font, codes, args.raise_by, ttf)
        ranges = ",".join(hex(c) for c in codes)
        command = [args.fontconv, "--font", ttf, "-r", ranges, "--size", str(size), "--bpp", "1",
                   "--autohint-off", "--no-kerning", "--format", "bin", "-o", args.out]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            sys.stderr.write(result.stdout + result.stderr)
            return 1
    return check(font, codes, args.raise_by, args.out)


def check(font, codes, raise_by, path):
    """The converted font must hold exactly the source's pixels and advances."""
    converted = read_font(path)
    wrong = []
    for code in codes:
        g = font.glyphs[code]
        lit = {(g.x_offset + c, g.y_offset + raise_by + g.height - 1 - r)
               for r, row in enumerate(g.rows) for c, v in enumerate(row) if v}
        got = converted.get(code)
        if got is None or got[1] != lit or got[0] != g.advance:
            wrong.append(f"U+{code:04X}")
    if wrong:
        os.remove(path)
        sys.stderr.write(f"{path}: glyphs not pixel-exact after conversion: {' '.join(wrong)}\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
