#!/usr/bin/env python3
"""Makes tests/data/islands/scenes.json, the golden figures of the page's island tests.

A second, independent generator of the islands: the seeded generator, the value noise, the
five scenes and the face colours, written again in Python from the rules, so the page's
tests compare its TypeScript against numbers that its own code did not produce. Both sides
use IEEE doubles in the same order of operations, so the figures must agree exactly.

Run from anywhere:  python3 tests/tools/make_island_goldens.py
"""

import hashlib
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.normpath(os.path.join(HERE, "..", "data", "islands", "scenes.json"))

sys.path.insert(0, HERE)
from island_model import SCENES, Mulberry32, Noise  # noqa: E402


def ordered(st):
    return sorted(st.cubes.items(), key=lambda kv: (kv[0][0] + kv[0][1], kv[0][2], kv[0][0]))


def num(v):
    """A number as JavaScript's String() writes it (for the values the scenes use)."""
    if isinstance(v, bool):
        raise TypeError(v)
    if float(v) == int(v):
        return str(int(v))
    return repr(float(v))


def sha(lines):
    return hashlib.sha256("".join(line + "\n" for line in lines).encode()).hexdigest()


def cube_lines(st):
    return [f"{x},{y},{z},{m}" for (x, y, z), m in ordered(st)]


def anchor_lines(st):
    out = []
    for x, y, z, s in st.smoke:
        out.append(" ".join(["smoke", num(x), num(y), num(z), num(s)]))
    for x, y, z, r, c, soft in st.glow:
        out.append(" ".join(["glow", num(x), num(y), num(z), num(r), *map(str, c), "1" if soft else "0"]))
    for x, y, z, face, u, v, c, mode in st.leds:
        out.append(" ".join(["leds", num(x), num(y), num(z), face, num(u), num(v), c, str(mode)]))
    for x, y, z in st.rail:
        out.append(" ".join(["rail", num(x), num(y), num(z)]))
    for x, y, z in st.sparkle:
        out.append(" ".join(["sparkle", num(x), num(y), num(z)]))
    return out


# ------------------------------------------------------------------------------ face colours

PALETTES = {
    "dusk": {
        "grass": "#7fbf5a", "dirt": "#9a6446", "stone": "#8b8090", "granite": "#b08884",
        "basalt": "#5d5468", "deep": "#4a4258", "sand": "#f0c98f", "snow": "#fff3f0",
        "water": "#9fd0ff", "trunk": "#6b3f2a", "leaf": "#3f8a4f", "bloom": "#ff9fc4",
        "copper": "#ff8a4c", "tin": "#dfe3ea", "gold": "#ffd23f", "brick": "#b4563c",
        "brickDark": "#7a3527", "stripe": "#f1e4d2", "roof": "#4f8a84", "ridge": "#e08a4c",
        "casing": "#a6abb5", "casingDark": "#656b79", "bronze": "#d48a38", "gravel": "#8a8088",
        "plank": "#a4723f", "post": "#3b3442", "glow": "#ffb347", "window": "#ffd486",
        "lamp": "#ffe6a8", "crystal": "#8ff3ff", "banner": "#ffcf7a", "rail": "#3a3540",
        "_light": (1.12, 0.92, 0.66), "_tint": "#ff8db0", "_tintAmt": 0.16,
    },
    "arcane": {
        "grass": "#5fae8e", "dirt": "#5d4766", "stone": "#5f5873", "granite": "#7a6a8e",
        "basalt": "#3d3550", "deep": "#2f2942", "sand": "#c9b7e0", "snow": "#eef0ff",
        "water": "#7fd8ff", "trunk": "#3f2d4a", "leaf": "#6a4fa8", "bloom": "#4fd6c8",
        "copper": "#b48cff", "tin": "#8ff3ff", "gold": "#ff7fa6", "brick": "#a7a1bd",
        "brickDark": "#77708f", "stripe": "#e9ecff", "roof": "#5b3f9e", "ridge": "#8ff3ff",
        "casing": "#8c86a6", "casingDark": "#4b4562", "bronze": "#b48cff", "gravel": "#5f5873",
        "plank": "#6a4fa8", "post": "#2f2942", "glow": "#8ff3ff", "window": "#b7f6ff",
        "lamp": "#c8fbff", "crystal": "#8ff3ff", "banner": "#ff7fa6", "rail": "#2f2942",
        "_light": (1.08, 0.86, 0.6), "_tint": "#6d5cff", "_tintAmt": 0.2,
    },
}
EMISSIVE = {"glow", "window", "lamp", "crystal", "banner"}


def rgb_of(h):
    return (int(h[1:3], 16), int(h[3:5], 16), int(h[5:7], 16))


def rgb_text(c):
    return "rgb(" + " ".join(str(int(min(255, max(0, v)))) for v in c) + ")"


def lerp(a, b, t):
    return tuple(p + (q - p) * t for p, q in zip(a, b))


def face_colours(st, seed, pal_name, haze=None, haze_amt=0.0):
    """Per drawn cube, the colours of its faces in drawing order, one line per cube."""
    pal = PALETTES[pal_name]
    top_l, left_l, right_l = pal["_light"]
    tint = rgb_of(pal["_tint"])
    share = {"top": 0.4, "left": 0.6, "right": 1.6}
    glow_share = {"top": 1.06, "left": 1, "right": 0.9}

    def base(m):
        return rgb_of(pal.get(m, pal["stone"]))

    def shade(b, side, light, j, z):
        c = lerp(b, tint, pal["_tintAmt"] * share[side])
        c = tuple(v * light * j for v in c)
        deep = max(0, -z)
        if haze is not None:
            c = lerp(c, haze, min(1, haze_amt + deep * 0.012))
        else:
            c = lerp(c, (52, 36, 76), min(0.5, deep * 0.014))
        return rgb_text(c)

    c2 = Mulberry32(seed * 31 + 7)
    lines = []
    for (x, y, z), m in ordered(st):
        j = 0.93 + 0.12 * c2()
        glowing = m in EMISSIVE

        def paint(side, light, b=None):
            if glowing:
                return rgb_text(tuple(v * glow_share[side] for v in base(m)))
            return shade(base(m) if b is None else b, side, light, j, z)

        out = []
        if not st.has(x, y, z + 1):
            light = top_l * 0.86 if (st.has(x - 1, y, z + 1) or st.has(x, y - 1, z + 1)) else top_l
            out.append("rgb(170 200 255 / .8)" if m == "water" else paint("top", light))
            if m == "rail":
                out += ["#6b4a35"] * 3 + ["rgb(210 205 220)"] * 2  # chosen reading: fixed colours
        side_base = base("dirt") if m == "grass" else base("gravel") if m == "rail" else base(m)
        for side, light, free in (
            ("right", right_l, not st.has(x + 1, y, z)),
            ("left", left_l, not st.has(x, y + 1, z)),
        ):
            if not free:
                continue
            out.append(paint(side, light, side_base))
            if m == "grass":
                # chosen reading: the grass lip is shaded like its side, with tint and haze
                out.append(paint(side, 1.05 * light, base("grass")))
            elif m in ("brick", "brickDark"):
                out.append("rgb(40 20 30 / .25)")
        if out:
            c2()  # the delay's draw
            lines.append(" ".join(out))
    return lines


# ------------------------------------------------------------------------------------ output

MULBERRY_SEEDS = [0, 1, 11, 29, -1, 2**32 + 7, 0xDEADBEEF, 123456789]
NOISE_SEED = 11
NOISE_POINTS = [(0, 0), (0.5, 0.25), (-3.7, 12.2), (40.21, 0), (100.3, -77.9), (63.99, 64.01)]
SCENE_SEEDS = [
    ("industrial", 11),
    ("industrial", 1),
    ("industrial", 7),
    ("mine", 0),
    ("mine", 3),
    ("mine", 44),
    ("house", 21),
    ("house", 5),
    ("arcane", 29),
    ("arcane", 2),
    ("shard", 8),
    ("shard", 1234567),
    ("shard", -5),
    ("shard", 2**32 + 8),
]
FACE_CASES = [
    ("industrial", 11, "dusk", None, 0),
    ("industrial", 11, "arcane", None, 0),
    ("arcane", 29, "arcane", None, 0),
    ("mine", 3, "dusk", None, 0),
    ("house", 21, "dusk", None, 0),
    ("house", 21, "dusk", (16, 24, 48), 0.25),
    ("shard", 8, "arcane", None, 0),
]


def main():
    mulberry = []
    for seed in MULBERRY_SEEDS:
        g = Mulberry32(seed)
        mulberry.append({"seed": seed, "u32": [g.next_u32() for _ in range(6)]})

    nz = Noise(Mulberry32(NOISE_SEED))
    noise = [{"x": x, "y": y, "value": nz(x, y)} for x, y in NOISE_POINTS]

    scenes = []
    stores = {}
    for name, seed in SCENE_SEEDS:
        st = SCENES[name](seed)
        stores[(name, seed)] = st
        scenes.append(
            {
                "scene": name,
                "seed": seed,
                "cubes": len(st.cubes),
                "anchors": {
                    "smoke": len(st.smoke),
                    "glow": len(st.glow),
                    "leds": len(st.leds),
                    "rail": len(st.rail),
                    "sparkle": len(st.sparkle),
                },
                "cubes_sha256": sha(cube_lines(st)),
                "anchors_sha256": sha(anchor_lines(st)),
            }
        )

    faces = []
    for name, seed, pal, haze, amt in FACE_CASES:
        st = stores.get((name, seed)) or SCENES[name](seed)
        lines = face_colours(st, seed, pal, haze, amt)
        faces.append(
            {
                "scene": name,
                "seed": seed,
                "pal": pal,
                "haze": list(haze) if haze else None,
                "hazeAmt": amt,
                "items": len(lines),
                "colours_sha256": sha(lines),
            }
        )

    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump({"mulberry32": mulberry, "noise": noise, "scenes": scenes, "faces": faces}, f, indent=1)
        f.write("\n")
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
