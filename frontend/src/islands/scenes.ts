// The five island scenes. Generation is pure: a scene name and a seed always give the same
// cubes and anchors. Every random choice draws from the scene's one generator in the order
// written here, so reordering loops or conditions changes every island.

import { mod, mulberry32, round, value_noise, type Noise, type Rng } from './random';
import { VoxelStore, type Material } from './store';

export interface IslandOptions {
  N: number;
  peak: number;
  depth: number;
  /** [x0, x1, y0, y1], inclusive */
  plot?: readonly [number, number, number, number];
  plotH?: number;
  trees?: number;
  lake?: boolean;
  margin?: number;
}

export interface Island {
  /** "x,y" → column height (the first empty z above the terrain) */
  top: Map<string, number>;
  c: number;
  ci: number;
}

export function grow_tree(store: VoxelStore, g: Rng, x: number, y: number, z: number): void {
  const a = 3 + Math.floor(g() * 2);
  const leaves: Material = g() < 0.45 ? 'bloom' : 'leaf';
  for (let k = z; k < z + a; k++) store.put(x, y, k, 'trunk');
  const layers: [number, number][] = [
    [z + a - 1, 1],
    [z + a, 1],
    [z + a + 1, 0],
  ];
  for (const [s, r] of layers) {
    for (let dy = -r; dy <= r; dy++) {
      for (let dx = -r; dx <= r; dx++) {
        if (r === 1 && Math.abs(dx) + Math.abs(dy) === 2 && g() < 0.5) continue;
        if (dx === 0 && dy === 0 && s < z + a) continue;
        store.put(x + dx, y + dy, s, leaves);
      }
    }
  }
}

export function build_island(store: VoxelStore, g: Rng, noise: Noise, o: IslandOptions): Island {
  const { N, peak, depth, plot, trees = 0.04, lake = false, margin = 0 } = o;
  const plotH = o.plotH ?? 0;
  const f = (N - 1) / 2;
  const top = new Map<string, number>();
  for (let y = 0; y < N; y++) {
    for (let x = 0; x < N; x++) {
      const inPlot = !!plot && plot[0] <= x && x <= plot[1] && plot[2] <= y && y <= plot[3];
      const plotDist = plot
        ? Math.max(plot[0] - x, 0, x - plot[1]) + Math.max(plot[2] - y, 0, y - plot[3])
        : Infinity;
      const nx = (x - f) / f;
      const ny = (y - f) / f;
      const rad = Math.sqrt(nx * nx + ny * ny) + (noise(0.21 * x + 40, 0.21 * y) - 0.5) * 0.5;
      if (rad > 0.98 && !inPlot) continue;

      let H = Math.max(2, round((noise(0.11 * x, 0.11 * y) * 1.2 + 0.45 - rad * 0.95) * peak));
      if (inPlot) H = plotH;
      else if (plot && plotDist <= 2) H = round((H + plotH) / 2);

      const b = Math.min(1, Math.sqrt(nx * nx + ny * ny) * 1.02);
      const B =
        -round(Math.pow(1 - b, 1.35) * depth * (0.55 + noise(0.3 * x, 0.3 * y + 9) * 0.9)) -
        Math.max(2, round(depth * 0.22));
      top.set(`${x},${y}`, H);

      const band = Math.floor(noise(0.15 * x + 5, 0.15 * y) * 4);
      for (let z = B; z < H; z++) {
        let m: Material;
        if (z === H - 1) m = H >= peak + 1 ? 'snow' : lake && H <= 3 ? 'sand' : 'grass';
        else if (z === H - 2) m = 'dirt';
        else {
          const k = mod(z + band, 7);
          m = z < B + 3 ? 'deep' : k < 2 ? 'granite' : k === 5 ? 'basalt' : 'stone';
          // Ore is decided after the rock, for every cube below the dirt, so a vein may also
          // cut into the deep layer at the island's underside.
          const ore = noise(0.35 * x + 0.6 * z, 0.35 * y - 0.45 * z + 30);
          if (ore > 0.7) m = ore > 0.76 ? 'gold' : mod(x + y + z, 3) !== 0 ? 'copper' : 'tin';
        }
        store.put(x, y, z, m);
      }
      if (lake && H < 3) for (let z = H; z <= 2; z++) store.put(x, y, z, 'water');

      if (!inPlot && (!plot || plotDist > margin) && 2 < H && H < peak) {
        if (g() < trees) grow_tree(store, g, x, y, H);
      }
    }
  }
  return { top, c: f, ci: round(f) };
}

function start(seed: number): { store: VoxelStore; g: Rng; noise: Noise } {
  const g = mulberry32(seed);
  return { store: new VoxelStore(), g, noise: value_noise(g) };
}

const WARM: readonly [number, number, number] = [255, 220, 150];

function industrial(seed: number): VoxelStore {
  const { store: s, g, noise } = start(seed);
  const plot = [9, 25, 8, 24] as const;
  build_island(s, g, noise, { N: 36, peak: 8, depth: 19, plot, plotH: 6, trees: 0.045, margin: 2 });

  for (let y = plot[2]; y <= plot[3]; y++)
    for (let x = plot[0]; x <= plot[1]; x++)
      if (mod(7 * x + 3 * y, 5) === 0) s.set(x, y, 5, 'gravel');

  // Hall walls.
  for (let z = 6; z <= 11; z++) {
    for (let y = 11; y <= 16; y++) {
      for (let x = 10; x <= 19; x++) {
        const side = x === 10 || x === 19;
        const front = y === 16;
        if (!side && y !== 11 && !front) continue;
        let m: Material = z === 6 || z === 11 ? 'brickDark' : 'brick';
        if (side && (y === 12 || y === 14)) {
          if (z === 7) m = 'brickDark';
          else if (z === 8 || z === 9) m = 'window';
        }
        if (front && x % 2 === 1 && x >= 11 && (z === 8 || z === 9)) m = 'window';
        // The door is two posts high and replaces the dark base course at z 6 as well:
        // a door is a door down to the ground.
        if (x === 14 && front && (z === 6 || z === 7)) m = 'post';
        if (side && (y === 11 || y === 16)) m = 'brickDark';
        s.set(x, y, z, m);
      }
    }
  }
  for (let e = 0; e <= 2; e++)
    for (let y = 10 + e; y <= 17 - e; y++)
      for (let x = 9; x <= 20; x++) s.set(x, y, 12 + e, e === 2 ? 'ridge' : 'roof');

  for (const [cx, cy, height] of [
    [11, 8, 19],
    [15, 8, 15],
  ]) {
    for (let z = 6; z <= 6 + height - 1; z++) {
      const m: Material =
        z === 6 + height - 1
          ? 'brickDark'
          : z - 6 > 4 && mod(Math.floor((z - 6) / 2), 3) === 0
            ? 'stripe'
            : 'brick';
      s.box(cx, cy, z, 2, 2, 1, m);
    }
    s.f.smoke.push({ x: cx + 1, y: cy + 1, z: 6 + height, s: 1 });
  }

  // Machine.
  s.box(20, 13, 6, 4, 4, 5, 'casing');
  s.box(21, 14, 11, 2, 2, 3, 'casingDark');
  for (const [x, y, z] of [
    [21, 16, 7],
    [22, 16, 7],
    [21, 16, 8],
    [22, 16, 8],
    [23, 14, 7],
    [23, 15, 7],
  ])
    s.set(x, y, z, 'glow');
  for (let x = 20; x <= 23; x++) s.set(x, 16, 10, 'bronze');
  s.f.glow.push({ x: 22, y: 17, z: 8, r: 3.4, c: [255, 170, 70] });
  s.f.glow.push({ x: 24, y: 14.5, z: 7.5, r: 2.2, c: [255, 170, 70] });
  s.f.smoke.push({ x: 22, y: 15, z: 14, s: 0.8 });
  s.f.leds.push({ x: 20, y: 16, z: 9, face: 'left', u: 0.3, v: 0.5, c: '#6dff8a', mode: 0 });
  s.f.leds.push({ x: 20, y: 16, z: 9, face: 'left', u: 0.65, v: 0.5, c: '#ffd23f', mode: 1 });

  // Cabinets. Their status lights sit on the base cube at z 6 for every cabinet, also for
  // the taller ones, so the row of lights stays level.
  const cabinets: [number, Material][] = [
    [11, 'casing'],
    [12, 'bronze'],
    [13, 'casing'],
    [15, 'casingDark'],
    [16, 'bronze'],
    [18, 'casing'],
  ];
  cabinets.forEach(([x, m], n) => {
    s.set(x, 19, 6, m);
    if (n % 2 === 0) s.set(x, 19, 7, n === 4 ? 'bronze' : 'casingDark');
    const mode = (n % 3) as 0 | 1 | 2;
    s.f.leds.push({
      x,
      y: 19,
      z: 6,
      face: 'left',
      u: 0.3,
      v: 0.62,
      c: n % 3 === 0 ? '#ffd23f' : '#6dff8a',
      mode,
    });
    const next = ((n + 1) % 3) as 0 | 1 | 2;
    s.f.leds.push({ x, y: 19, z: 6, face: 'left', u: 0.66, v: 0.62, c: '#6dff8a', mode: next });
  });

  for (let x = 11; x <= 20; x++) s.put(x, 18, 8, 'casingDark');
  s.set(22, 19, 6, 'plank');
  s.set(23, 19, 6, 'plank');
  s.set(22, 19, 7, 'plank');
  s.set(23, 17, 6, 'copper');
  s.set(24, 17, 6, 'tin');
  s.set(23, 17, 7, 'copper');

  for (const [x, y] of [
    [10, 21],
    [19, 21],
    [24, 11],
  ]) {
    s.set(x, y, 6, 'post');
    s.set(x, y, 7, 'post');
    s.set(x, y, 8, 'lamp');
    s.f.glow.push({ x: x + 0.5, y: y + 0.5, z: 8.5, r: 1.6, c: WARM, soft: true });
  }

  for (let x = 9; x <= 25; x++) {
    s.set(x, 23, 5, 'rail');
    s.f.rail.push({ x, y: 23, z: 6 });
  }
  return s;
}

function mine(seed: number): VoxelStore {
  const { store: s, g, noise } = start(seed);
  build_island(s, g, noise, {
    N: 16,
    peak: 7,
    depth: 10,
    plot: [5, 10, 5, 10],
    plotH: 5,
    trees: 0.07,
  });
  for (const [x, y] of [
    [6, 6],
    [9, 6],
    [6, 9],
    [9, 9],
  ])
    for (let z = 5; z <= 9; z++) s.set(x, y, z, 'plank');
  s.box(6, 6, 10, 4, 4, 1, 'plank');
  s.set(7, 7, 11, 'casingDark');
  s.set(8, 7, 11, 'casingDark');
  for (const [x, y] of [
    [7, 7],
    [8, 7],
    [7, 8],
    [8, 8],
  ])
    s.set(x, y, 4, 'post');
  s.set(11, 8, 5, 'copper');
  s.set(11, 9, 5, 'tin');
  s.set(10, 11, 5, 'gold');
  s.set(11, 9, 6, 'copper');
  s.set(4, 10, 5, 'lamp');
  s.f.glow.push({ x: 4.5, y: 10.5, z: 5.5, r: 1.4, c: WARM, soft: true });
  return s;
}

function house(seed: number): VoxelStore {
  const { store: s, g, noise } = start(seed);
  build_island(s, g, noise, {
    N: 13,
    peak: 6,
    depth: 8,
    plot: [4, 8, 4, 8],
    plotH: 4,
    trees: 0.12,
  });
  for (let z = 4; z <= 6; z++) {
    for (let y = 4; y <= 7; y++) {
      for (let x = 4; x <= 7; x++) {
        const ringX = x === 4 || x === 7;
        const ringY = y === 4 || y === 7;
        if (!ringX && !ringY) continue;
        let m: Material = 'brick';
        if (ringX && ringY) m = 'plank';
        else if (z === 5 && ((x === 7 && y === 5) || (x === 5 && y === 7))) m = 'window';
        s.set(x, y, z, m);
      }
    }
  }
  for (let e = 0; e <= 1; e++)
    for (let y = 3 + e; y <= 8 - e; y++)
      for (let x = 3; x <= 8; x++) s.set(x, y, 7 + e, 'brickDark');
  s.set(7, 4, 9, 'brick');
  s.set(7, 4, 10, 'brick');
  s.f.smoke.push({ x: 7.5, y: 4.5, z: 11, s: 0.55 });
  return s;
}

/** A tower of n × n cells rising h + 1 cubes from z 5; returns the first z above its body. */
function tower(s: VoxelStore, x: number, y: number, n: number, h: number, roofed: boolean): number {
  for (let z = 5; z <= 5 + h; z++)
    for (let j = y; j < y + n; j++)
      for (let i = x; i < x + n; i++)
        s.set(i, j, z, mod(z + i + j, 5) === 0 ? 'brickDark' : 'brick');
  if (roofed) {
    for (let a = 0; 2 * a < n; a++)
      for (let j = y + a; j <= y + n - 1 - a; j++)
        for (let i = x + a; i <= x + n - 1 - a; i++) s.set(i, j, 6 + h + a, 'roof');
  } else {
    for (let j = y; j < y + n; j++)
      for (let i = x; i < x + n; i++) {
        const ring = i === x || i === x + n - 1 || j === y || j === y + n - 1;
        if (ring && (i + j) % 2 === 0) s.put(i, j, 6 + h, 'brick');
      }
  }
  // Every tower wide enough for a window gets two, roofed or battlemented alike: the
  // windows light the tower's body, which both kinds have.
  if (n >= 3) {
    s.set(x + 1, y + n - 1, 3 + h, 'window');
    s.set(x + n - 1, y + 1, 3 + h, 'window');
  }
  return 6 + h;
}

function arcane(seed: number): VoxelStore {
  const { store: s, g, noise } = start(seed);
  const { top } = build_island(s, g, noise, {
    N: 34,
    peak: 8,
    depth: 17,
    plot: [12, 21, 12, 21],
    plotH: 6,
    trees: 0.022,
    margin: 2,
  });
  const keepTop = tower(s, 15, 15, 5, 10, true);
  s.set(17, 17, keepTop + 3, 'banner');
  s.set(17, 17, keepTop + 4, 'banner');
  tower(s, 20, 13, 3, 7, false);
  tower(s, 12, 19, 3, 6, true);
  for (let x = 13; x <= 20; x++)
    for (let z = 5; z <= 8; z++) s.set(x, 20, z, (x + z) % 2 === 1 ? 'brick' : 'brickDark');

  for (let i = 0; i < 34; i++) {
    const cx = Math.floor(g() * 34);
    const cy = Math.floor(g() * 34);
    const h = top.get(`${cx},${cy}`);
    if (h === undefined || (Math.abs(cx - 17) < 6 && Math.abs(cy - 17) < 6)) continue;
    if (i % 2 === 1) {
      const height = 1 + Math.floor(g() * 3);
      for (let z = h; z < h + height; z++) s.set(cx, cy, z, 'crystal');
      s.f.sparkle.push({ x: cx + 0.5, y: cy + 0.5, z: h + height });
    } else {
      let lowest = h;
      for (let z = h; z >= -39; z--) if (s.has(cx, cy, z)) lowest = z;
      const count = 1 + Math.floor(g() * 4);
      for (let k = 1; k <= count; k++) s.set(cx, cy, lowest - k, 'crystal');
    }
  }
  s.f.glow.push({ x: 17.5, y: 17.5, z: 20, r: 2.4, c: [255, 127, 166], soft: true });
  return s;
}

function shard(seed: number): VoxelStore {
  const { store: s, g, noise } = start(seed);
  const { top } = build_island(s, g, noise, { N: 12, peak: 6, depth: 9, trees: 0.1 });
  for (let i = 0; i < 10; i++) {
    const cx = Math.floor(g() * 12);
    const cy = Math.floor(g() * 12);
    const h = top.get(`${cx},${cy}`);
    if (h === undefined) continue;
    const height = 1 + Math.floor(g() * 3);
    for (let z = h; z < h + height; z++) s.set(cx, cy, z, 'crystal');
    s.f.sparkle.push({ x: cx + 0.5, y: cy + 0.5, z: h + height });
  }
  return s;
}

export const SCENES = { industrial, mine, house, arcane, shard } as const;
export type SceneName = keyof typeof SCENES;

export function is_scene(name: string | null | undefined): name is SceneName {
  return !!name && Object.prototype.hasOwnProperty.call(SCENES, name);
}

export function build_scene(name: SceneName, seed: number): VoxelStore {
  return SCENES[name](seed);
}
