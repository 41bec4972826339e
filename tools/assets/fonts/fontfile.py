"""Reads the glyphs of an uncompressed ".font" file back, to check that a conversion kept every pixel."""

import struct


class _Bits:
    def __init__(self, data, byte_offset):
        self.data = data
        self.bit = byte_offset * 8

    def read(self, n, signed=False):
        value = 0
        for _ in range(n):
            byte = self.data[self.bit // 8]
            value = (value << 1) | ((byte >> (7 - self.bit % 8)) & 1)
            self.bit += 1
        if signed and n and value & (1 << (n - 1)):
            value -= 1 << n
        return value


def read_font(path):
    """Returns {code point: (advance in px, set of lit (x, y) pixels, y up from the baseline)}."""
    with open(path, "rb") as f:
        data = f.read()
    tables = {}
    at = 0
    while at + 8 <= len(data):
        length, tag = struct.unpack_from("<I4s", data, at)
        if length < 8:
            raise ValueError(f"{path}: bad table length")
        tables[tag.decode()] = at
        at += length
    head = tables["head"] + 8
    (_version, _count, _size, _ascent, _descent, _ta, _td, _tg, _miny, _maxy, default_adv, _kscale,
     loca_format, _gid_format, adv_format, bpp, xy_bits, wh_bits, adv_bits, compression) = struct.unpack_from(
        "<IHHHhHhHhhHHBBBBBBBB", data, head)
    if bpp != 1 or compression != 0:
        raise ValueError(f"{path}: only 1-bit uncompressed fonts are read back")

    loca = tables["loca"] + 8
    count = struct.unpack_from("<I", data, loca)[0]
    size = 2 if loca_format == 0 else 4
    offsets = [struct.unpack_from("<H" if size == 2 else "<I", data, loca + 4 + i * size)[0] for i in range(count)]
    glyf = tables["glyf"]
    glyphs = []
    for off in offsets:
        bits = _Bits(data, glyf + off)
        adv = bits.read(adv_bits) if adv_bits else default_adv
        if adv_format == 1:
            adv = adv / 16
        bx = bits.read(xy_bits, True)
        by = bits.read(xy_bits, True)
        bw = bits.read(wh_bits)
        bh = bits.read(wh_bits)
        lit = set()
        for r in range(bh):
            for c in range(bw):
                if bits.read(1):
                    lit.add((bx + c, by + bh - 1 - r))
        glyphs.append((adv, lit))

    cmap = tables["cmap"] + 8
    subtables = struct.unpack_from("<I", data, cmap)[0]
    result = {}
    for i in range(subtables):
        data_off, start, length, gid_start, entries, fmt = struct.unpack_from("<IIHHHB", data, cmap + 4 + 16 * i)
        base = tables["cmap"] + data_off
        if fmt == 0:
            pairs = [(start + k, gid_start + data[base + k]) for k in range(length) if data[base + k]]
        elif fmt == 1:
            codes = struct.unpack_from(f"<{entries}H", data, base)
            ids = struct.unpack_from(f"<{entries}H", data, base + 2 * entries)
            pairs = [(start + c, gid_start + g) for c, g in zip(codes, ids)]
        elif fmt == 2:
            pairs = [(start + k, gid_start + k) for k in range(length)]
        else:
            codes = struct.unpack_from(f"<{entries}H", data, base)
            pairs = [(start + c, gid_start + k) for k, c in enumerate(codes)]
        for code, gid in pairs:
            result[code] = glyphs[gid]
    return result
