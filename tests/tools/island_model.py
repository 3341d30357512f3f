"""The islands written again in Python from their rules: the seeded generator, the value noise
and the five scenes, for make_island_goldens.py. Doubles in the same order of operations as the
page's TypeScript, so the figures must agree exactly."""

import math

M32 = 0xFFFFFFFF


def i32(v):
    v &= M32
    return v - (1 << 32) if v & 0x80000000 else v


def js_round(v):
    return math.floor(v + 0.5)


# ------------------------------------------------------------------------- generator, noise


class Mulberry32:
    def __init__(self, seed):
        # The seed is truncated towards zero to an integer, then taken modulo 2^32.
        self.s = int(seed) & M32

    def next_u32(self):
        self.s = (self.s + 0x6D2B79F5) & M32
        s = self.s
        t = ((s ^ (s >> 15)) * (s | 1)) & M32
        t = ((t + (((t ^ (t >> 7)) * (t | 61)) & M32)) & M32) ^ t
        return (t ^ (t >> 14)) & M32

    def __call__(self):
        return self.next_u32() / 4294967296


class Noise:
    def __init__(self, g):
        self.table = [g() for _ in range(4096)]

    def lattice(self, x, y):
        return self.table[(y % 64) * 64 + (x % 64)]  # Python's % is already a true modulo

    def octave(self, x, y):
        x0 = math.floor(x)
        y0 = math.floor(y)
        u = x - x0
        v = y - y0
        fx = u * u * (3 - 2 * u)
        fy = v * v * (3 - 2 * v)
        a = self.lattice(x0, y0)
        b = self.lattice(x0 + 1, y0)
        c = self.lattice(x0, y0 + 1)
        d = self.lattice(x0 + 1, y0 + 1)
        return a + (b - a) * fx + (c - a) * fy + (a - b - c + d) * fx * fy

    def __call__(self, x, y):
        return (
            0.55 * self.octave(x, y)
            + 0.3 * self.octave(2.1 * x, 2.1 * y)
            + 0.15 * self.octave(4.3 * x, 4.3 * y)
        )


# ------------------------------------------------------------------------------- the store


class Store:
    def __init__(self):
        self.cubes = {}  # (x, y, z) -> material
        self.smoke = []
        self.glow = []
        self.leds = []
        self.rail = []
        self.sparkle = []

    def has(self, x, y, z):
        return (x, y, z) in self.cubes

    def put(self, x, y, z, m):
        if (x, y, z) not in self.cubes:
            self.cubes[(x, y, z)] = m

    def set(self, x, y, z, m):
        self.cubes[(x, y, z)] = m

    def box(self, x, y, z, sx, sy, sz, m):
        for a in range(x, x + sx):
            for b in range(y, y + sy):
                for c in range(z, z + sz):
                    self.set(a, b, c, m)


def tree(st, g, x, y, z):
    a = 3 + math.floor(g() * 2)
    leaf = "bloom" if g() < 0.45 else "leaf"
    for k in range(a):
        st.put(x, y, z + k, "trunk")
    for s, r in ((z + a - 1, 1), (z + a, 1), (z + a + 1, 0)):
        for dy in range(-r, r + 1):
            for dx in range(-r, r + 1):
                if r == 1 and abs(dx) + abs(dy) == 2:
                    if g() < 0.5:
                        continue
                if dx == 0 and dy == 0 and s < z + a:
                    continue
                st.put(x + dx, y + dy, s, leaf)


def island(st, g, nz, N, peak, depth, plot=None, plotH=0, trees=0.04, lake=False, margin=0):
    f = (N - 1) / 2
    tops = {}
    for y in range(N):
        for x in range(N):
            if plot:
                x0, x1, y0, y1 = plot
                inside = x0 <= x <= x1 and y0 <= y <= y1
                dist = max(x0 - x, 0, x - x1) + max(y0 - y, 0, y - y1)
            else:
                inside = False
                dist = None
            nx = (x - f) / f
            ny = (y - f) / f
            rad = math.sqrt(nx * nx + ny * ny) + (nz(0.21 * x + 40, 0.21 * y) - 0.5) * 0.5
            if rad > 0.98 and not inside:
                continue
            H = max(2, js_round((nz(0.11 * x, 0.11 * y) * 1.2 + 0.45 - rad * 0.95) * peak))
            if inside:
                H = plotH
            elif plot and dist <= 2:
                H = js_round((H + plotH) / 2)
            b = min(1, math.sqrt(nx * nx + ny * ny) * 1.02)
            B = -js_round((1 - b) ** 1.35 * depth * (0.55 + nz(0.3 * x, 0.3 * y + 9) * 0.9)) - max(
                2, js_round(depth * 0.22)
            )
            tops[(x, y)] = H
            for z in range(B, H):
                if z == H - 1:
                    if H >= peak + 1:
                        m = "snow"
                    elif lake and H <= 3:
                        m = "sand"
                    else:
                        m = "grass"
                elif z == H - 2:
                    m = "dirt"
                else:
                    k = (z + math.floor(nz(0.15 * x + 5, 0.15 * y) * 4)) % 7
                    if z < B + 3:
                        m = "deep"
                    elif k < 2:
                        m = "granite"
                    elif k == 5:
                        m = "basalt"
                    else:
                        m = "stone"
                    # chosen reading: ore may replace the deep layer too
                    o = nz(0.35 * x + 0.6 * z, 0.35 * y - 0.45 * z + 30)
                    if o > 0.7:
                        if o > 0.76:
                            m = "gold"
                        elif (x + y + z) % 3 != 0:
                            m = "copper"
                        else:
                            m = "tin"
                st.put(x, y, z, m)
            if lake and H < 3:
                for z in range(H, 3):
                    st.put(x, y, z, "water")
            if not inside and (not plot or dist > margin) and 2 < H < peak:
                if g() < trees:
                    tree(st, g, x, y, H)
    return tops


WARM = (255, 220, 150)


def scene_industrial(seed):
    g = Mulberry32(seed)
    nz = Noise(g)
    st = Store()
    island(st, g, nz, 36, 8, 19, (9, 25, 8, 24), 6, 0.045, margin=2)
    for x in range(9, 26):
        for y in range(8, 25):
            if (7 * x + 3 * y) % 5 == 0:
                st.set(x, y, 5, "gravel")
    for z in range(6, 12):
        for y in range(11, 17):
            for x in range(10, 20):
                if not (x in (10, 19) or y in (11, 16)):
                    continue
                if x in (10, 19) and y in (11, 16):
                    m = "brickDark"  # corner columns win over everything
                elif x == 14 and y == 16 and z in (6, 7):
                    m = "post"  # chosen reading: the door also replaces the base course
                elif x in (10, 19) and y in (12, 14) and z == 7:
                    m = "brickDark"
                elif x in (10, 19) and y in (12, 14) and z in (8, 9):
                    m = "window"
                elif y == 16 and x in (11, 13, 15, 17, 19) and z in (8, 9):
                    m = "window"
                elif z in (6, 11):
                    m = "brickDark"
                else:
                    m = "brick"
                st.set(x, y, z, m)
    for e in range(3):
        for y in range(10 + e, 18 - e):
            for x in range(9, 21):
                st.set(x, y, 12 + e, "ridge" if e == 2 else "roof")
    for cx, cy, h in ((11, 8, 19), (15, 8, 15)):
        for z in range(6, 6 + h):
            if z == 6 + h - 1:
                m = "brickDark"
            elif z - 6 > 4 and ((z - 6) // 2) % 3 == 0:
                m = "stripe"
            else:
                m = "brick"
            st.box(cx, cy, z, 2, 2, 1, m)
        st.smoke.append((cx + 1, cy + 1, 6 + h, 1))
    st.box(20, 13, 6, 4, 4, 5, "casing")
    st.box(21, 14, 11, 2, 2, 3, "casingDark")
    for p in ((21, 16, 7), (22, 16, 7), (21, 16, 8), (22, 16, 8), (23, 14, 7), (23, 15, 7)):
        st.set(*p, "glow")
    for x in range(20, 24):
        st.set(x, 16, 10, "bronze")
    st.glow.append((22, 17, 8, 3.4, (255, 170, 70), False))
    st.glow.append((24, 14.5, 7.5, 2.2, (255, 170, 70), False))
    st.smoke.append((22, 15, 14, 0.8))
    st.leds.append((20, 16, 9, "left", 0.3, 0.5, "#6dff8a", 0))
    st.leds.append((20, 16, 9, "left", 0.65, 0.5, "#ffd23f", 1))
    row = ((11, "casing"), (12, "bronze"), (13, "casing"), (15, "casingDark"), (16, "bronze"), (18, "casing"))
    for n, (x, m) in enumerate(row):
        st.set(x, 19, 6, m)
        if n % 2 == 0:
            st.set(x, 19, 7, "bronze" if n == 4 else "casingDark")
        # chosen reading: the lights sit on the cabinet's cube at z 6
        st.leds.append((x, 19, 6, "left", 0.3, 0.62, "#ffd23f" if n % 3 == 0 else "#6dff8a", n % 3))
        st.leds.append((x, 19, 6, "left", 0.66, 0.62, "#6dff8a", (n + 1) % 3))
    for x in range(11, 21):
        st.put(x, 18, 8, "casingDark")
    st.set(22, 19, 6, "plank")
    st.set(23, 19, 6, "plank")
    st.set(22, 19, 7, "plank")
    st.set(23, 17, 6, "copper")
    st.set(24, 17, 6, "tin")
    st.set(23, 17, 7, "copper")
    for x, y in ((10, 21), (19, 21), (24, 11)):
        st.set(x, y, 6, "post")
        st.set(x, y, 7, "post")
        st.set(x, y, 8, "lamp")
        st.glow.append((x + 0.5, y + 0.5, 8.5, 1.6, WARM, True))
    for x in range(9, 26):
        st.set(x, 23, 5, "rail")
        st.rail.append((x, 23, 6))
    return st


def scene_mine(seed):
    g = Mulberry32(seed)
    nz = Noise(g)
    st = Store()
    island(st, g, nz, 16, 7, 10, (5, 10, 5, 10), 5, 0.07)
    for x, y in ((6, 6), (9, 6), (6, 9), (9, 9)):
        for z in range(5, 10):
            st.set(x, y, z, "plank")
    st.box(6, 6, 10, 4, 4, 1, "plank")
    st.set(7, 7, 11, "casingDark")
    st.set(8, 7, 11, "casingDark")
    for x, y in ((7, 7), (8, 7), (7, 8), (8, 8)):
        st.set(x, y, 4, "post")
    st.set(11, 8, 5, "copper")
    st.set(11, 9, 5, "tin")
    st.set(10, 11, 5, "gold")
    st.set(11, 9, 6, "copper")
    st.set(4, 10, 5, "lamp")
    st.glow.append((4.5, 10.5, 5.5, 1.4, WARM, True))
    return st


def scene_house(seed):
    g = Mulberry32(seed)
    nz = Noise(g)
    st = Store()
    island(st, g, nz, 13, 6, 8, (4, 8, 4, 8), 4, 0.12)
    for z in range(4, 7):
        for x in range(4, 8):
            for y in range(4, 8):
                if not (x in (4, 7) or y in (4, 7)):
                    continue
                if x in (4, 7) and y in (4, 7):
                    m = "plank"
                elif z == 5 and (x, y) in ((7, 5), (5, 7)):
                    m = "window"
                else:
                    m = "brick"
                st.set(x, y, z, m)
    for e in range(2):
        for y in range(3 + e, 9 - e):
            for x in range(3, 9):
                st.set(x, y, 7 + e, "brickDark")
    st.set(7, 4, 9, "brick")
    st.set(7, 4, 10, "brick")
    st.smoke.append((7.5, 4.5, 11, 0.55))
    return st


def arcane_tower(st, x, y, n, h, roofed):
    for z in range(5, 6 + h):
        for a in range(x, x + n):
            for b in range(y, y + n):
                st.set(a, b, z, "brickDark" if (z + a + b) % 5 == 0 else "brick")
    if roofed:
        a = 0
        while 2 * a < n:
            for i in range(x + a, x + n - a):
                for j in range(y + a, y + n - a):
                    st.set(i, j, 6 + h + a, "roof")
            a += 1
    else:
        for i in range(x, x + n):
            for j in range(y, y + n):
                on_ring = i in (x, x + n - 1) or j in (y, y + n - 1)
                if on_ring and (i + j) % 2 == 0:
                    st.put(i, j, 6 + h, "brick")
    # chosen reading: every tower of width 3 or more has windows, roofed or not
    if n >= 3:
        st.set(x + 1, y + n - 1, 3 + h, "window")
        st.set(x + n - 1, y + 1, 3 + h, "window")
    return 6 + h


def scene_arcane(seed):
    g = Mulberry32(seed)
    nz = Noise(g)
    st = Store()
    tops = island(st, g, nz, 34, 8, 17, (12, 21, 12, 21), 6, 0.022, margin=2)
    assert arcane_tower(st, 15, 15, 5, 10, True) == 16
    st.set(17, 17, 19, "banner")
    st.set(17, 17, 20, "banner")
    arcane_tower(st, 20, 13, 3, 7, False)
    arcane_tower(st, 12, 19, 3, 6, True)
    for x in range(13, 21):
        for z in range(5, 9):
            st.set(x, 20, z, "brick" if (x + z) % 2 == 1 else "brickDark")
    for i in range(34):
        cx = math.floor(g() * 34)
        cy = math.floor(g() * 34)
        if (cx, cy) not in tops:
            continue
        if abs(cx - 17) < 6 and abs(cy - 17) < 6:
            continue
        top = tops[(cx, cy)]
        if i % 2 == 1:
            h = 1 + math.floor(g() * 3)
            for z in range(top, top + h):
                st.set(cx, cy, z, "crystal")
            st.sparkle.append((cx + 0.5, cy + 0.5, top + h))
        else:
            low = None
            z = top
            while z >= -39:
                if st.has(cx, cy, z):
                    low = z
                z -= 1
            h = 1 + math.floor(g() * 4)
            for k in range(1, h + 1):
                st.set(cx, cy, low - k, "crystal")
    st.glow.append((17.5, 17.5, 20, 2.4, (255, 127, 166), True))
    return st


def scene_shard(seed):
    g = Mulberry32(seed)
    nz = Noise(g)
    st = Store()
    tops = island(st, g, nz, 12, 6, 9, trees=0.1)
    for _ in range(10):
        cx = math.floor(g() * 12)
        cy = math.floor(g() * 12)
        if (cx, cy) not in tops:
            continue
        top = tops[(cx, cy)]
        h = 1 + math.floor(g() * 3)
        for z in range(top, top + h):
            st.set(cx, cy, z, "crystal")
        st.sparkle.append((cx + 0.5, cy + 0.5, top + h))
    return st


SCENES = {
    "industrial": scene_industrial,
    "mine": scene_mine,
    "house": scene_house,
    "arcane": scene_arcane,
    "shard": scene_shard,
}
