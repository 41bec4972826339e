"""Reads X11 PCF bitmap fonts (optionally gzip-compressed): glyph bitmaps, metrics and font ascent/descent."""

import gzip
import struct

PCF_PROPERTIES = 1 << 0
PCF_ACCELERATORS = 1 << 1
PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_BDF_ACCELERATORS = 1 << 8

PCF_COMPRESSED_METRICS = 0x100
PCF_BYTE_MASK = 1 << 2
PCF_BIT_MASK = 1 << 3


class Glyph:
    """One glyph: the box is `width` x `height` pixels whose bottom-left corner sits at (x_offset, y_offset)
    from the pen position on the baseline (y up); rows are lists of 0/1 from the top."""

    def __init__(self, advance, x_offset, y_offset, rows):
        self.advance = advance
        self.x_offset = x_offset
        self.y_offset = y_offset
        self.rows = rows

    @property
    def width(self):
        return len(self.rows[0]) if self.rows else 0

    @property
    def height(self):
        return len(self.rows)


class BitmapFont:
    def __init__(self, ascent, descent, glyphs):
        self.ascent = ascent    # pixels above the baseline
        self.descent = descent  # pixels below it (positive)
        self.glyphs = glyphs    # code point -> Glyph


class _Table:
    def __init__(self, data, offset):
        self.data = data
        self.format = struct.unpack_from("<i", data, offset)[0]
        self.pos = offset + 4
        self.order = ">" if self.format & PCF_BYTE_MASK else "<"

    def read(self, kind):
        value = struct.unpack_from(self.order + kind, self.data, self.pos)
        self.pos += struct.calcsize(kind)
        return value[0]


def read_pcf(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    if data[:4] != b"\x01fcp":
        raise ValueError(f"{path}: not a PCF font")
    count = struct.unpack_from("<i", data, 4)[0]
    tables = {}
    for i in range(count):
        kind, _fmt, _size, offset = struct.unpack_from("<iiii", data, 8 + 16 * i)
        tables[kind] = offset

    t = _Table(data, tables[PCF_METRICS])
    metrics = []
    if t.format & 0xFFFFFF00 == PCF_COMPRESSED_METRICS:
        n = t.read("h")
        for _ in range(n):
            lsb, rsb, width, ascent, descent = (t.read("B") - 0x80 for _ in range(5))
            metrics.append((lsb, rsb, width, ascent, descent))
    else:
        n = t.read("i")
        for _ in range(n):
            lsb, rsb, width, ascent, descent = (t.read("h") for _ in range(5))
            t.read("H")
            metrics.append((lsb, rsb, width, ascent, descent))

    t = _Table(data, tables[PCF_BITMAPS])
    n = t.read("i")
    offsets = [t.read("i") for _ in range(n)]
    sizes = [t.read("i") for _ in range(4)]
    pad = 1 << (t.format & 3)
    msb_bits = bool(t.format & PCF_BIT_MASK)
    base = t.pos
    bitmaps = []
    for i, (lsb, rsb, _width, ascent, descent) in enumerate(metrics):
        w = rsb - lsb
        h = ascent + descent
        row_bytes = (w + 7) // 8
        row_bytes = (row_bytes + pad - 1) // pad * pad
        rows = []
        at = base + offsets[i]
        for y in range(h):
            row = []
            for x in range(w):
                byte = data[at + y * row_bytes + x // 8]
                bit = (byte >> (7 - x % 8)) & 1 if msb_bits else (byte >> (x % 8)) & 1
                row.append(bit)
            rows.append(row)
        bitmaps.append(rows)
    del sizes

    t = _Table(data, tables[PCF_BDF_ENCODINGS])
    min2, max2, min1, max1, _default = (t.read("h") for _ in range(5))
    glyphs = {}
    for b1 in range(min1, max1 + 1):
        for b2 in range(min2, max2 + 1):
            index = t.read("H")
            if index == 0xFFFF or index >= len(metrics):
                continue
            lsb, rsb, width, ascent, descent = metrics[index]
            glyphs[(b1 << 8) | b2] = Glyph(width, lsb, -descent, bitmaps[index])

    accel = tables.get(PCF_BDF_ACCELERATORS, tables.get(PCF_ACCELERATORS))
    t = _Table(data, accel)
    t.pos += 8
    font_ascent = t.read("i")
    font_descent = t.read("i")
    return BitmapFont(font_ascent, font_descent, glyphs)
