"""Small picture helpers for the asset generators: RGBA pictures, PNG writing (standard library only) and
pixel art drawn in text.

Pixel-art files: a "palette" block maps one character to a colour ("." is transparent unless redefined;
"#" cannot be a colour), then one or more "frame" blocks of equal-length rows. Lines starting with "#" are
comments:

    palette
    W ffffff
    g 808080
    r ff0000 80        (optional alpha, hex)
    frame 2            (optional duration in display frames, for animations)
    ..WW..
    .W..W.
"""

import struct
import zlib


class Picture:
    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.pixels = [[(0, 0, 0, 0)] * width for _ in range(height)]

    def set(self, x, y, rgba):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = rgba

    def get(self, x, y):
        return self.pixels[y][x]


def write_png(path, picture):
    raw = bytearray()
    for row in picture.pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw.extend((r, g, b, a))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", picture.width, picture.height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
                chunk(b"IEND", b""))


def read_art(path):
    """Returns [(Picture, duration)] for the frames of a pixel-art file."""
    palette = {".": (0, 0, 0, 0)}
    frames = []
    block = None
    rows = []
    duration = 1

    def finish():
        if block == "frame":
            if not rows:
                raise ValueError(f"{path}: empty frame")
            width = len(rows[0])
            if any(len(r) != width for r in rows):
                raise ValueError(f"{path}: frame rows differ in length")
            pic = Picture(width, len(rows))
            for y, row in enumerate(rows):
                for x, ch in enumerate(row):
                    if ch not in palette:
                        raise ValueError(f"{path}: colour '{ch}' is not in the palette")
                    pic.set(x, y, palette[ch])
            frames.append((pic, duration))

    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            words = line.split()
            if not words or line.startswith("#"):
                continue
            if words[0] in ("palette", "frame"):
                finish()
                block = words[0]
                rows = []
                duration = int(words[1]) if block == "frame" and len(words) > 1 else 1
            elif block == "palette":
                if len(words) not in (2, 3) or len(words[0]) != 1:
                    raise ValueError(f"{path}:{number}: palette lines are CHAR RRGGBB [AA]")
                value = int(words[1], 16)
                alpha = int(words[2], 16) if len(words) == 3 else 255
                palette[words[0]] = ((value >> 16) & 255, (value >> 8) & 255, value & 255, alpha)
            elif block == "frame":
                rows.append(line.strip())
            else:
                raise ValueError(f"{path}:{number}: expected \"palette\" or \"frame\"")
        finish()
    if not frames:
        raise ValueError(f"{path}: no frame")
    return frames
