#!/usr/bin/env python3
"""Writes a font drawn in text (see zuvo_regular_5.txt) as C++ source of a constant GfxFont, for the fonts
compiled into the firmware.

  gen_builtin_font.py --source FONT.txt --name SYMBOL --out FILE.cpp
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from textfont import read_text_font  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    font = read_text_font(args.source)
    codes = sorted(font.glyphs)
    ascii_codes = [c for c in codes if 0x20 <= c <= 0x7E]
    if ascii_codes != list(range(0x20, 0x7F)):
        raise SystemExit(f"{args.source}: printable ASCII must be complete")
    extra = [c for c in codes if c > 0x7E]

    bits = []
    glyphs = ["    {0, 0, 0, 0, 0, 0, 0},  // id 0: missing"]
    for code in ascii_codes + extra:
        g = font.glyphs[code]
        lit_rows = [i for i, row in enumerate(g.rows) if any(row)]
        if lit_rows:
            top, bottom = lit_rows[0], lit_rows[-1]
            rows = g.rows[top:bottom + 1]
            y_offset = g.y_offset + (g.height - 1 - bottom)
            width = g.width
        else:
            rows, y_offset, width = [], 0, 0
        start = len(bits)
        for row in rows:
            bits.extend(row)
        glyphs.append(f"    {{{start}, {len(bits)}, {g.advance * 16}, {width}, {len(rows)}, {g.x_offset}, {y_offset}}},"
                      f"  // U+{code:04X}")
    while len(bits) % 8:
        bits.append(0)
    data = [sum(bits[i + k] << (7 - k) for k in range(8)) for i in range(0, len(bits), 8)]

    base = extra[0] if extra else 0
    name = args.name
    out = [
        f"// {name}: generated from {os.path.basename(args.source)} by gen_builtin_font.py; do not edit.",
        '#include "gfx/gfx_font.h"',
        "",
        "namespace {",
        "",
        "const uint8_t kBitmap[] = {",
    ]
    for i in range(0, len(data), 16):
        out.append("    " + ", ".join(f"0x{b:02X}" for b in data[i:i + 16]) + ",")
    out += ["};", "", "const GfxFontGlyph kGlyphs[] = {"] + glyphs + ["};", ""]
    if extra:
        out.append("const uint16_t kExtraCodes[] = {" + ", ".join(f"0x{c - base:04X}" for c in extra) + "};")
        out.append("")
    out.append("const GfxFontCmap kCmaps[] = {")
    out.append("    {0x20, 95, 1, nullptr, nullptr, 0, GfxFontCmapFormat0Tiny},")
    if extra:
        out.append(f"    {{0x{base:X}, {extra[-1] - base + 1}, 96, kExtraCodes, nullptr, {len(extra)}, "
                   "GfxFontCmapSparseTiny},")
    out += ["};", ""]
    out += [
        "const GfxFontData kData = {",
        f"    kBitmap, sizeof(kBitmap), kGlyphs, {len(glyphs)}, kCmaps, {2 if extra else 1}, 1, 0,",
        "    0, 1, 16, 0, nullptr, nullptr, 0, 0, 0, nullptr, nullptr, nullptr,",
        "};",
        "",
        "} // namespace",
        "",
        f"extern \"C\" const GfxFont {name} = {{{font.ascent + font.descent}, {font.descent}, -1, 1, &kData, nullptr}};",
        "",
    ]
    with open(args.out, "w") as f:
        f.write("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
