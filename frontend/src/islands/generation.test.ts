import { describe, expect, it } from 'vitest';
// Figures made by tests/tools/make_island_goldens.py, a second generator written apart from
// this code; rerun it only when the islands are meant to change.
import golden from '../../../tests/data/islands/scenes.json';
import { mulberry32, noise_table, octave, value_noise } from './random';
import { build_island, build_scene, is_scene } from './scenes';
import { build_items, PALETTES, type PaletteName } from './shading';
import { painter_order, VoxelStore, type Anchors } from './store';

async function sha256(lines: string[]): Promise<string> {
  const bytes = new TextEncoder().encode(lines.map((l) => `${l}\n`).join(''));
  const digest = await crypto.subtle.digest('SHA-256', bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function anchor_lines(f: Anchors): string[] {
  return [
    ...f.smoke.map((a) => `smoke ${a.x} ${a.y} ${a.z} ${a.s}`),
    ...f.glow.map((a) => `glow ${a.x} ${a.y} ${a.z} ${a.r} ${a.c.join(' ')} ${a.soft ? 1 : 0}`),
    ...f.leds.map((a) => `leds ${a.x} ${a.y} ${a.z} ${a.face} ${a.u} ${a.v} ${a.c} ${a.mode}`),
    ...f.rail.map((a) => `rail ${a.x} ${a.y} ${a.z}`),
    ...f.sparkle.map((a) => `sparkle ${a.x} ${a.y} ${a.z}`),
  ];
}

describe('mulberry32', () => {
  it.each(golden.mulberry32)(
    'seed $seed gives the independently computed sequence',
    ({ seed, u32 }) => {
      const g = mulberry32(seed);
      expect(u32.map(() => g() * 4294967296)).toEqual(u32);
    },
  );

  it('stays in [0, 1) and repeats itself for the same seed', () => {
    const a = mulberry32(0);
    const b = mulberry32(0);
    for (let i = 0; i < 1000; i++) {
      const v = a();
      expect(v).toBe(b());
      expect(v).toBeGreaterThanOrEqual(0);
      expect(v).toBeLessThan(1);
    }
  });
});

describe('value noise', () => {
  it.each(golden.noise)('noise($x, $y) matches the independent figure', ({ x, y, value }) => {
    expect(value_noise(mulberry32(11))(x, y)).toBe(value);
  });

  it('wraps its lattice every 64 cells in both directions, also below zero', () => {
    const table = noise_table(mulberry32(5));
    for (const [x, y] of [
      [0, 0],
      [3.25, 7.5],
      [-0.5, -70.375],
      [63.875, 0.125],
    ]) {
      expect(octave(table, x + 64, y + 64)).toBe(octave(table, x, y));
      expect(octave(table, x - 128, y)).toBe(octave(table, x, y));
    }
    // On a lattice point an octave is the table value itself.
    expect(octave(table, -1, -1)).toBe(table[63 * 64 + 63]);
  });

  it('takes exactly 4096 draws from the generator', () => {
    const g = mulberry32(9);
    value_noise(g);
    const h = mulberry32(9);
    for (let i = 0; i < 4096; i++) h();
    expect(g()).toBe(h());
  });
});

describe('VoxelStore', () => {
  it('put fills only empty positions, set replaces, box sets a whole block', () => {
    const s = new VoxelStore();
    s.put(1, 2, 3, 'grass');
    s.put(1, 2, 3, 'leaf');
    expect(s.get(1, 2, 3)).toBe('grass');
    s.set(1, 2, 3, 'gravel');
    expect(s.get(1, 2, 3)).toBe('gravel');

    s.box(0, 2, 3, 2, 2, 3, 'casing');
    expect(s.cubes.size).toBe(12);
    expect(s.get(1, 2, 3)).toBe('casing');
    expect(s.get(1, 3, 5)).toBe('casing');
    expect(s.has(2, 2, 3)).toBe(false);
    expect(s.has(0, 2, 6)).toBe(false);
  });

  it('keeps positions apart across the whole range, negatives included', () => {
    const s = new VoxelStore();
    const corners = [
      [-128, -128, -512],
      [383, 383, 511],
      [-128, 383, 0],
      [0, -1, -1],
      [-1, 0, -1],
      [-1, -1, 0],
    ];
    for (const [x, y, z] of corners) s.set(x, y, z, 'stone');
    expect(s.cubes.size).toBe(corners.length);
    for (const [x, y, z] of corners) expect(s.has(x, y, z)).toBe(true);
    expect(s.has(0, 0, 0)).toBe(false);
  });

  it('orders cubes back to front: by x + y, then z, then x', () => {
    const s = new VoxelStore();
    s.set(2, 0, 0, 'stone');
    s.set(0, 1, 5, 'stone');
    s.set(1, 0, 5, 'stone');
    s.set(0, 0, 9, 'stone');
    expect(painter_order(s).map((c) => [c.x, c.y, c.z])).toEqual([
      [0, 0, 9],
      [0, 1, 5],
      [1, 0, 5],
      [2, 0, 0],
    ]);
  });
});

describe('build_island', () => {
  it('gives minimum-height columns their top at z 1 over dirt, and rim columns their shallowest bottom', () => {
    const s = new VoxelStore();
    const N = 20;
    const depth = 20;
    // With peak 1 every column has the minimum height 2, which counts as a snowy summit.
    const { top, c, ci } = build_island(s, mulberry32(3), value_noise(mulberry32(4)), {
      N,
      peak: 1,
      depth,
      trees: 0,
    });
    expect(c).toBe(9.5);
    expect(ci).toBe(10);
    let rims = 0;
    for (const [xy, h] of top) {
      const [x, y] = xy.split(',').map(Number);
      expect(h).toBe(2);
      expect(s.get(x, y, 2)).toBe(undefined);
      expect(s.get(x, y, 1)).toBe('snow');
      expect(s.get(x, y, 0)).toBe('dirt');
      let low = 0;
      while (s.has(x, y, low - 1)) low--;
      const b = Math.min(1, Math.hypot((x - c) / c, (y - c) / c) * 1.02);
      if (b === 1) {
        rims++;
        expect(low).toBe(-4); // −max(2, round(0.22 × 20))
      } else {
        expect(low).toBeLessThanOrEqual(-4);
      }
    }
    expect(rims).toBeGreaterThan(0);
  });
});

describe('scenes', () => {
  it.each(golden.scenes)(
    '$scene with seed $seed: cube count, anchors and digests match the independent generator',
    async ({ scene, seed, cubes, anchors, cubes_sha256, anchors_sha256 }) => {
      expect(is_scene(scene)).toBe(true);
      if (!is_scene(scene)) return;
      const store = build_scene(scene, seed);
      expect(store.cubes.size).toBe(cubes);
      const f = store.f;
      expect({
        smoke: f.smoke.length,
        glow: f.glow.length,
        leds: f.leds.length,
        rail: f.rail.length,
        sparkle: f.sparkle.length,
      }).toEqual(anchors);
      const lines = painter_order(store).map((c) => `${c.x},${c.y},${c.z},${c.m}`);
      expect(await sha256(lines)).toBe(cubes_sha256);
      expect(await sha256(anchor_lines(f))).toBe(anchors_sha256);
    },
  );

  it('builds identical stores from the same scene and seed', () => {
    const a = build_scene('arcane', 29);
    const b = build_scene('arcane', 29);
    expect([...b.cubes.entries()]).toEqual([...a.cubes.entries()]);
    expect(b.f).toEqual(a.f);
  });

  it('keeps the hall corners dark at every height, windows and all', () => {
    const s = build_scene('industrial', 11);
    for (let z = 6; z <= 11; z++)
      for (const [x, y] of [
        [10, 11],
        [19, 11],
        [10, 16],
        [19, 16],
      ])
        expect(s.get(x, y, z)).toBe('brickDark');
    expect(s.get(17, 16, 8)).toBe('window');
    expect(s.get(14, 16, 6)).toBe('post');
  });

  it('lets set replace the grass tops of the yard with gravel', () => {
    const s = build_scene('industrial', 11);
    // (7x + 3y) mod 5 = 0 at (9, 9) and (10, 10): both yard cells outside the buildings.
    expect(s.get(9, 9, 5)).toBe('gravel');
    expect(s.get(9, 10, 5)).toBe('grass');
  });

  it('knows its five scenes and nothing else', () => {
    expect(['industrial', 'mine', 'house', 'arcane', 'shard'].every(is_scene)).toBe(true);
    expect(is_scene('toString')).toBe(false);
    expect(is_scene('')).toBe(false);
    expect(is_scene(null)).toBe(false);
  });
});

describe('face colours', () => {
  it.each(golden.faces)(
    '$scene $seed in $pal (haze $haze): the shaded faces match the independent figures',
    async ({ scene, seed, pal, haze, hazeAmt, items, colours_sha256 }) => {
      if (!is_scene(scene)) throw new Error(scene);
      const store = build_scene(scene, seed);
      const look = {
        pal: PALETTES[pal as PaletteName],
        haze: haze ? (haze as unknown as [number, number, number]) : null,
        hazeAmt,
      };
      const built = build_items(painter_order(store), store, seed, look);
      expect(built.length).toBe(items);
      expect(await sha256(built.map((it) => it.faces.map((f) => f.fill).join(' ')))).toBe(
        colours_sha256,
      );
    },
  );
});
