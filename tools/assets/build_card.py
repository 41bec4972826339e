#!/usr/bin/env python3
"""Builds the card's default content from card.txt into OUT (the external volume's root).

  build_card.py --out DIR --work DIR --anim-encode PATH --image-encode PATH --fontconv PATH
                [--preview SHEET.png] [--skip-fonts]

Runs under the system's Python (the font step needs its fontTools). With --preview it also draws every
picture, animation frame and font sample, enlarged, into one PNG to look at.
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "fonts"))
from generators import generate  # noqa: E402
from pixels import Picture, read_art, write_png  # noqa: E402


def frames_of(source):
    if source.startswith("gen:"):
        return generate(source[4:])
    return read_art(os.path.join(HERE, source))


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(" ".join(command) + "\n" + result.stdout + result.stderr)
        raise SystemExit(1)


def read_list(path):
    entries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split()
            if not words or line.startswith("#"):
                continue
            entries.append((f"{path}:{number}", words))
    return entries


class Sheet:
    """The preview: rows of enlarged pictures on a grey ground."""

    SCALE = 4

    def __init__(self):
        self.rows = []

    def add(self, pictures):
        self.rows.append(pictures)

    def save(self, path):
        gap = 2
        width = max(sum(p.width * self.SCALE + gap for p in row) for row in self.rows) + gap
        height = sum(max(p.height for p in row) * self.SCALE + gap for row in self.rows) + gap
        sheet = Picture(width, height)
        for y in range(height):
            for x in range(width):
                sheet.set(x, y, (40, 40, 48, 255))
        top = gap
        for row in self.rows:
            left = gap
            for p in row:
                for y in range(p.height * self.SCALE):
                    for x in range(p.width * self.SCALE):
                        r, g, b, a = p.get(x // self.SCALE, y // self.SCALE)
                        # Transparent pixels show as black, as on the displays.
                        sheet.set(left + x, top + y, (r * a // 255, g * a // 255, b * a // 255, 255))
                left += p.width * self.SCALE + gap
            top += max(p.height for p in row) * self.SCALE + gap
        write_png(path, sheet)


def font_sample(path, text):
    from fontfile import read_font
    glyphs = read_font(path)
    ys = [y for adv, lit in glyphs.values() for _, y in lit]
    top, bottom = max(ys), min(ys)
    width = int(sum(glyphs[ord(c)][0] if ord(c) in glyphs else 3 for c in text)) + 2
    pic = Picture(width, top - bottom + 3)
    for y in range(pic.height):
        for x in range(pic.width):
            pic.set(x, y, (0, 0, 0, 255))
    pen = 1
    for c in text:
        adv, lit = glyphs.get(ord(c), (3, set()))
        for x, y in lit:
            pic.set(pen + x, 1 + top - y, (255, 255, 255, 255))
        pen += int(adv)
    return pic


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--anim-encode", required=True)
    parser.add_argument("--image-encode", required=True)
    parser.add_argument("--fontconv", required=True)
    parser.add_argument("--list", default=os.path.join(HERE, "card.txt"))
    parser.add_argument("--preview")
    parser.add_argument("--skip-fonts", action="store_true", help="leave the fonts out (converter missing)")
    args = parser.parse_args()

    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.work, exist_ok=True)
    sheet = Sheet()
    for where, words in read_list(args.list):
        kind, dest = words[0], words[1]
        target = os.path.join(args.out, dest)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        stem = os.path.splitext(os.path.basename(dest))[0]
        if kind == "image" and len(words) == 4:
            frames = frames_of(words[2])
            if len(frames) != 1:
                raise SystemExit(f"{where}: a picture has one frame")
            png = os.path.join(args.work, stem + ".png")
            write_png(png, frames[0][0])
            run([args.image_encode, "--format", words[3], png, target])
            sheet.add([frames[0][0]])
        elif kind == "anim" and len(words) == 5:
            frames = frames_of(words[2])
            manifest = os.path.join(args.work, stem + ".manifest")
            with open(manifest, "w") as m:
                m.write(f"fps {int(words[4])}\nformat {words[3]}\n")
                for i, (pic, duration) in enumerate(frames):
                    name = f"{stem}_{i:03d}.png"
                    write_png(os.path.join(args.work, name), pic)
                    m.write(f"frame {name} {duration}\n")
            run([args.anim_encode, "--manifest", manifest, "-o", target])
            sheet.add([pic for pic, _ in frames])
        elif kind == "font" and args.skip_fonts:
            continue
        elif kind == "font" and len(words) in (3, 4):
            source = words[2] if os.path.isabs(words[2]) else os.path.join(HERE, words[2])
            command = [sys.executable, os.path.join(HERE, "fonts", "make_font.py"), "--source", source,
                       "--fontconv", args.fontconv, "--out", target]
            if len(words) == 4:
                if not words[3].startswith("raise="):
                    raise SystemExit(f"{where}: unknown font option {words[3]}")
                command += ["--raise", words[3][len("raise="):]]
            run(command)
            if args.preview:
                sheet.add([font_sample(target, f"{stem}: Zuvo 12:34 LEFT Wi-Fi gyq 90% \u221e")])
        else:
            raise SystemExit(f"{where}: cannot read this line")
    if args.preview:
        sheet.save(args.preview)
    return 0


if __name__ == "__main__":
    sys.exit(main())
