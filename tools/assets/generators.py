"""Animations drawn by program: the spinners."""

import math

from pixels import Picture


def spinner(size, inner, outer, frames, colour, tail_turns=0.6, floor=0.0):
    """A ring of pixels with a bright head running clockwise and a fading tail. Returns the frames."""
    c = size / 2
    ring = []
    for y in range(size):
        for x in range(size):
            r = math.hypot(x + 0.5 - c, y + 0.5 - c)
            if inner <= r <= outer:
                # 0 at the top, growing clockwise.
                turn = (math.atan2(x + 0.5 - c, c - (y + 0.5)) / (2 * math.pi)) % 1.0
                ring.append((x, y, turn))
    pictures = []
    for f in range(frames):
        head = f / frames
        pic = Picture(size, size)
        for x, y, turn in ring:
            behind = (head - turn) % 1.0
            level = max(0.0, 1.0 - behind / tail_turns) if behind <= tail_turns else 0.0
            level = floor + (1.0 - floor) * level
            if level > 0:
                pic.set(x, y, tuple(int(round(ch * level)) for ch in colour) + (255,))
        pictures.append(pic)
    return pictures


def generate(name):
    """Frames [(Picture, duration)] of a generated asset by its name in the card list."""
    if name == "spinner_front":
        return [(p, 1) for p in spinner(8, 2.4, 4.0, 12, (255, 236, 200))]
    if name == "spinner_back":
        return [(p, 1) for p in spinner(16, 5.0, 7.6, 16, (255, 255, 255), tail_turns=0.75, floor=0.12)]
    raise ValueError(f"no generator named {name}")
