// Palettes and the faces of an island at rest: which cube faces can be seen, in which colour,
// and when each cube moves during the rise and fall. Pure: no canvas is touched here, the
// view projects these faces onto its canvas.

import { mulberry32 } from './random';
import type { Cube, Material, Rgb, VoxelStore } from './store';

export type PaletteName = 'dusk' | 'arcane';

export interface Palette {
  colors: Record<Material, string>;
  light: { top: number; left: number; right: number };
  tint: string;
  tintAmt: number;
}

export const PALETTES: Record<PaletteName, Palette> = {
  dusk: {
    colors: {
      grass: '#7fbf5a',
      dirt: '#9a6446',
      stone: '#8b8090',
      granite: '#b08884',
      basalt: '#5d5468',
      deep: '#4a4258',
      sand: '#f0c98f',
      snow: '#fff3f0',
      water: '#9fd0ff',
      trunk: '#6b3f2a',
      leaf: '#3f8a4f',
      bloom: '#ff9fc4',
      copper: '#ff8a4c',
      tin: '#dfe3ea',
      gold: '#ffd23f',
      brick: '#b4563c',
      brickDark: '#7a3527',
      stripe: '#f1e4d2',
      roof: '#4f8a84',
      ridge: '#e08a4c',
      casing: '#a6abb5',
      casingDark: '#656b79',
      bronze: '#d48a38',
      gravel: '#8a8088',
      plank: '#a4723f',
      post: '#3b3442',
      glow: '#ffb347',
      window: '#ffd486',
      lamp: '#ffe6a8',
      crystal: '#8ff3ff',
      banner: '#ffcf7a',
      rail: '#3a3540',
    },
    light: { top: 1.12, left: 0.92, right: 0.66 },
    tint: '#ff8db0',
    tintAmt: 0.16,
  },
  arcane: {
    colors: {
      grass: '#5fae8e',
      dirt: '#5d4766',
      stone: '#5f5873',
      granite: '#7a6a8e',
      basalt: '#3d3550',
      deep: '#2f2942',
      sand: '#c9b7e0',
      snow: '#eef0ff',
      water: '#7fd8ff',
      trunk: '#3f2d4a',
      leaf: '#6a4fa8',
      bloom: '#4fd6c8',
      copper: '#b48cff',
      tin: '#8ff3ff',
      gold: '#ff7fa6',
      brick: '#a7a1bd',
      brickDark: '#77708f',
      stripe: '#e9ecff',
      roof: '#5b3f9e',
      ridge: '#8ff3ff',
      casing: '#8c86a6',
      casingDark: '#4b4562',
      bronze: '#b48cff',
      gravel: '#5f5873',
      plank: '#6a4fa8',
      post: '#2f2942',
      glow: '#8ff3ff',
      window: '#b7f6ff',
      lamp: '#c8fbff',
      crystal: '#8ff3ff',
      banner: '#ff7fa6',
      rail: '#2f2942',
    },
    light: { top: 1.08, left: 0.86, right: 0.6 },
    tint: '#6d5cff',
    tintAmt: 0.2,
  },
};

const EMISSIVE = new Set<string>(['glow', 'window', 'lamp', 'crystal', 'banner']);
const WATER_TOP = 'rgb(170 200 255 / .8)';
const BRICK_BAND = 'rgb(40 20 30 / .25)';
const SLEEPER = '#6b4a35';
const RAIL = 'rgb(210 205 220)';
const DEPTH_SHADE: Rgb = [52, 36, 76];

export function hex_rgb(hex: string): Rgb {
  const n = Number.parseInt(hex.slice(1, 7), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

/** CSS rgb() with blank-separated channels, clamped and truncated; an opacity below 1 follows. */
export function css(c: readonly number[], alpha = 1): string {
  const ch = (v: number) => Math.trunc(Math.min(255, Math.max(0, v)));
  const rgb = `${ch(c[0])} ${ch(c[1])} ${ch(c[2])}`;
  return alpha < 1 ? `rgb(${rgb} / ${alpha.toFixed(3)})` : `rgb(${rgb})`;
}

export type Side = 'top' | 'left' | 'right';
const TINT_SHARE: Record<Side, number> = { top: 0.4, left: 0.6, right: 1.6 };
const EMISSIVE_SHARE: Record<Side, number> = { top: 1.06, left: 1, right: 0.9 };

export interface Look {
  pal: Palette;
  haze: Rgb | null;
  hazeAmt: number;
}

type Shader = (base: Rgb, side: Side, light: number, j: number, z: number) => string;

/** The colour of a lit face: tinted by side, lit, varied per cube by j, darkened with depth. */
export function face_shader(look: Look): Shader {
  const [tr, tg, tb] = hex_rgb(look.pal.tint);
  const { tintAmt } = look.pal;
  const [hr, hg, hb] = look.haze ?? DEPTH_SHADE;
  return (base, side, light, j, z) => {
    const t = tintAmt * TINT_SHARE[side];
    const r = (base[0] + (tr - base[0]) * t) * light * j;
    const g = (base[1] + (tg - base[1]) * t) * light * j;
    const b = (base[2] + (tb - base[2]) * t) * light * j;
    const below = Math.max(0, -z);
    const h = look.haze ? Math.min(1, look.hazeAmt + below * 0.012) : Math.min(0.5, below * 0.014);
    return css([r + (hr - r) * h, g + (hg - g) * h, b + (hb - b) * h]);
  };
}

/** A quad in island coordinates: four corners (x, y, z) and its fill. */
export interface Face {
  pts: number[];
  fill: string;
}

export interface Item {
  faces: Face[];
  /** 0 moves first in a rise and last in a fall, 1 the other way round */
  d: number;
  z: number;
  /**
   * The cube one step nearer along the line of sight exists: at rest it hides this cube
   * entirely, so the still can leave it out; moving, it may not.
   */
  covered: boolean;
}

export function clamp01(v: number): number {
  return Math.min(1, Math.max(0, v));
}

/** A level rectangle from (x0, y0) to (x1, y1) at height z. */
function level(fill: string, x0: number, y0: number, x1: number, y1: number, z: number): Face {
  return { pts: [x0, y0, z, x1, y0, z, x1, y1, z, x0, y1, z], fill };
}

/**
 * The visible faces of every cube in painter's order, with their colours and each cube's
 * delay. The per-cube shade variation draws from a generator of its own (seed × 31 + 7), so
 * the faces never disturb the terrain's draws.
 */
export function build_items(
  cubes: readonly Cube[],
  store: VoxelStore,
  seed: number,
  look: Look,
): Item[] {
  const c2 = mulberry32(seed * 31 + 7);
  const { pal } = look;
  const shade = face_shader(look);
  const rgb = new Map<string, Rgb>();
  const colour = (m: string): Rgb => {
    let c = rgb.get(m);
    if (!c) {
      c = hex_rgb((pal.colors as Record<string, string>)[m] ?? pal.colors.stone);
      rgb.set(m, c);
    }
    return c;
  };

  let mx = 0;
  let my = 0;
  let zmin = Infinity;
  let zmax = -Infinity;
  for (const c of cubes) {
    mx += c.x;
    my += c.y;
    zmin = Math.min(zmin, c.z);
    zmax = Math.max(zmax, c.z);
  }
  mx /= cubes.length || 1;
  my /= cubes.length || 1;
  let R = 0;
  for (const c of cubes) R = Math.max(R, Math.hypot(c.x - mx, c.y - my));

  const items: Item[] = [];
  for (const { x, y, z, m } of cubes) {
    const j = 0.93 + 0.12 * c2();
    const up = !store.has(x, y, z + 1);
    const right = !store.has(x + 1, y, z);
    const left = !store.has(x, y + 1, z);
    if (!up && !right && !left) continue;
    const base = colour(m);
    const emissive = EMISSIVE.has(m);
    const paint = (side: Side, light: number, b: Rgb = base) =>
      emissive ? css(base.map((v) => v * EMISSIVE_SHARE[side])) : shade(b, side, light, j, z);
    const faces: Face[] = [];

    if (up) {
      const t = z + 1;
      const shaded = store.has(x - 1, y, t) || store.has(x, y - 1, t);
      const light = shaded ? pal.light.top * 0.86 : pal.light.top;
      const fill = m === 'water' ? WATER_TOP : paint('top', light);
      faces.push(level(fill, x, y, x + 1, y + 1, t));
      if (m === 'rail') {
        // Track marks keep their own fixed colours: they read as iron and wood in either
        // palette and are never tinted or hazed.
        for (const cx of [x + 0.15, x + 0.5, x + 0.85]) {
          const a = cx - 0.07;
          const b = cx + 0.07;
          faces.push(level(SLEEPER, a, y + 0.12, b, y + 0.88, t));
        }
        for (const cy of [y + 0.3, y + 0.7]) {
          const a = cy - 0.04;
          const b = cy + 0.04;
          faces.push(level(RAIL, x, a, x + 1, b, t));
        }
      }
    }

    const sideBase = m === 'grass' ? colour('dirt') : m === 'rail' ? colour('gravel') : base;
    const bands = (
      side: 'left' | 'right',
      at: (lo: number, hi: number) => Face['pts'],
      light: number,
    ) => {
      // The grass lip is shaded like the side it hangs on (tint, per-cube variation and depth
      // haze), only brighter, so it blends with the turf above it.
      if (m === 'grass')
        faces.push({ pts: at(z + 0.72, z + 1), fill: paint(side, 1.05 * light, colour('grass')) });
      else if (m === 'brick' || m === 'brickDark')
        faces.push({ pts: at(z + 0.46, z + 0.52), fill: BRICK_BAND });
    };
    if (right) {
      const X = x + 1;
      const at = (lo: number, hi: number) => [X, y, hi, X, y + 1, hi, X, y + 1, lo, X, y, lo];
      faces.push({ pts: at(z, z + 1), fill: paint('right', pal.light.right, sideBase) });
      bands('right', at, pal.light.right);
    }
    if (left) {
      const Y = y + 1;
      const at = (lo: number, hi: number) => [x, Y, hi, x + 1, Y, hi, x + 1, Y, lo, x, Y, lo];
      faces.push({ pts: at(z, z + 1), fill: paint('left', pal.light.left, sideBase) });
      bands('left', at, pal.light.left);
    }

    const spread = R > 0 ? (0.55 * Math.hypot(x - mx, y - my)) / R : 0;
    const rise = zmax > zmin ? (0.3 * (z - zmin)) / (zmax - zmin) : 0;
    const covered = store.has(x + 1, y + 1, z + 1);
    items.push({ faces, d: clamp01(spread + rise + 0.15 * c2()), z, covered });
  }
  return items;
}

/** An overshooting ease: starts at 0, passes 1 a little, settles at 1. */
export function back(e: number): number {
  const u = e - 1;
  return 1 + 2.4 * u * u * u + 1.4 * u * u;
}

export type Mode = 'in' | 'out';

/**
 * Where an item is at progress t of a rise or fall: how far below its rest it is drawn, in
 * units of the drop, and its opacity; null while it is not drawn at all.
 */
export function item_motion(
  d: number,
  t: number,
  mode: Mode | null,
): { offset: number; alpha: number } | null {
  if (mode === 'in') {
    const e = clamp01((t - 0.62 * d) / 0.38);
    if (e <= 0) return null;
    return { offset: 1 - back(e), alpha: Math.min(1, 2.5 * e) };
  }
  if (mode === 'out') {
    const e = clamp01((t - 0.55 * (1 - d)) / 0.45);
    if (e >= 1) return null;
    return { offset: e * e * e * 1.4, alpha: 1 - e };
  }
  return { offset: 0, alpha: 1 };
}
