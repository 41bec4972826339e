"""Reads the pixel fonts drawn in text (see zuvo_regular_5.txt) into the same form as pcf.read_pcf."""

from pcf import BitmapFont, Glyph


def read_text_font(path):
    settings = {"ascent": 5, "descent": 1, "spacing": 1}
    glyphs = {}
    code = None
    rows = []

    def finish():
        if code is None:
            return
        body = [r for r in rows]
        if not body:
            raise ValueError(f"{path}: glyph U+{code:04X} has no rows")
        width = len(body[0])
        if any(len(r) != width for r in body):
            raise ValueError(f"{path}: glyph U+{code:04X} has rows of different lengths")
        if len(body) > settings["ascent"] + settings["descent"]:
            raise ValueError(f"{path}: glyph U+{code:04X} is taller than ascent + descent")
        bits = [[1 if c == "#" else 0 for c in r] for r in body]
        # Rows start at the top of the capitals; the glyph's box ends at its last row.
        y_offset = settings["ascent"] - len(bits)
        if code in glyphs:
            raise ValueError(f"{path}: glyph U+{code:04X} drawn twice")
        glyphs[code] = Glyph(width + settings["spacing"], 0, y_offset, bits)

    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.startswith("#") and code is None:
                continue
            if line.startswith("== "):
                finish()
                rows = []
                name = line[3:]
                if name == "space":
                    code = 0x20
                elif name.startswith("U+"):
                    code = int(name[2:].split()[0], 16)
                elif len(name) == 1:
                    code = ord(name)
                else:
                    raise ValueError(f"{path}:{number}: cannot read the character of \"{line}\"")
            elif code is None:
                words = line.split()
                if len(words) == 2 and words[0] in settings:
                    settings[words[0]] = int(words[1])
                elif words:
                    raise ValueError(f"{path}:{number}: cannot read \"{line}\"")
            elif line.strip():
                if any(c not in ".#" for c in line):
                    raise ValueError(f"{path}:{number}: rows hold only '.' and '#'")
                rows.append(line)
        finish()
    return BitmapFont(settings["ascent"], settings["descent"], glyphs)
