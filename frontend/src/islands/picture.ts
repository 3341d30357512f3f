// An island's cubes fitted to a canvas size and baked into a still picture. Generating a scene
// and baking it are the renderer's heavy steps, so both are cached and shared by every view.

import { Lru } from './lru';
import { build_scene, type SceneName } from './scenes';
import { build_items, hex_rgb, item_motion, PALETTES, type Item, type Mode } from './shading';
import { painter_order, type Cube, type VoxelStore } from './store';
import type { ViewSettings } from './view_options';

export interface Scene {
  store: VoxelStore;
  cubes: Cube[];
  /** projected bounds in units of the scale */
  bounds: { x0: number; x1: number; y0: number; y1: number };
}

export interface Picture {
  s: number;
  ox: number;
  oy: number;
  items: Item[];
  /** per face, four projected corners (CSS pixels), in item order */
  pts: Float32Array;
  /** per item, the index of its first face; one more entry closes the last item */
  first: Int32Array;
  fills: string[];
  still: HTMLCanvasElement;
}

/** A scene's cubes, generated once per (scene, seed). */
const scenes = new Lru<Scene>(32);
/** Faces and colours at rest, once per (scene, seed, look). */
const looks = new Lru<Item[]>(32);
/** Projected faces and the baked still, once per look and canvas size. */
const pictures = new Lru<Picture>(8);

export function scene_of(name: SceneName, seed: number): { scene: Scene; fresh: boolean } {
  const key = `${name}|${seed}`;
  const hit = scenes.get(key);
  if (hit) return { scene: hit, fresh: false };
  const store = build_scene(name, seed);
  const cubes = painter_order(store);
  const b = { x0: Infinity, x1: -Infinity, y0: Infinity, y1: -Infinity };
  for (const { x, y, z } of cubes) {
    b.x0 = Math.min(b.x0, (x - y - 1) * 0.5);
    b.x1 = Math.max(b.x1, (x - y + 1) * 0.5);
    b.y0 = Math.min(b.y0, (x + y) * 0.25 - (z + 1) * 0.5);
    b.y1 = Math.max(b.y1, (x + y + 2) * 0.25 - z * 0.5);
  }
  const scene = { store, cubes, bounds: b };
  scenes.set(key, scene);
  return { scene, fresh: true };
}

/** The canvas point of an island position, in CSS pixels. */
export function project(p: Picture | null, x: number, y: number, z: number): [number, number] {
  if (!p) return [0, 0];
  return [(x - y) * 0.5 * p.s + p.ox, ((x + y) * 0.25 - z * 0.5) * p.s + p.oy];
}

/** The picture of a scene on a canvas of W × H CSS pixels, pw × ph device pixels. */
export function picture_of(
  scene: Scene,
  o: ViewSettings,
  W: number,
  H: number,
  dpr: number,
  pw: number,
  ph: number,
): Picture {
  const look = `${o.scene}|${o.seed}|${o.pal}|${o.haze}|${o.hazeAmt}`;
  const key = `${look}|${o.fit}|${o.anchorY}|${o.padTop}|${W}|${H}|${dpr}`;
  const hit = pictures.get(key);
  if (hit) return hit;

  let items = looks.get(look);
  if (!items) {
    const pal = PALETTES[o.pal] ?? PALETTES.dusk;
    items = build_items(scene.cubes, scene.store, o.seed, {
      pal,
      haze: o.haze ? hex_rgb(o.haze) : null,
      hazeAmt: o.hazeAmt,
    });
    looks.set(look, items);
  }

  const { x0, x1, y0, y1 } = scene.bounds;
  const avail = H * (1 - o.padTop);
  const s = Math.min((W * o.fit) / (x1 - x0), (avail * o.fit) / (y1 - y0));
  const ox = (W - (x1 - x0) * s) / 2 - x0 * s;
  const oy = H * o.padTop + (avail - (y1 - y0) * s) * o.anchorY - y0 * s;

  let faces = 0;
  for (const it of items) faces += it.faces.length;
  const pts = new Float32Array(faces * 8);
  const first = new Int32Array(items.length + 1);
  const fills: string[] = [];
  let f = 0;
  items.forEach((it, i) => {
    first[i] = f;
    for (const face of it.faces) {
      const q = face.pts;
      for (let k = 0; k < 4; k++) {
        const x = q[3 * k];
        const y = q[3 * k + 1];
        const z = q[3 * k + 2];
        pts[f * 8 + 2 * k] = (x - y) * 0.5 * s + ox;
        pts[f * 8 + 2 * k + 1] = ((x + y) * 0.25 - z * 0.5) * s + oy;
      }
      fills.push(face.fill);
      f++;
    }
  });
  first[items.length] = f;

  const still = document.createElement('canvas');
  still.width = pw;
  still.height = ph;
  const pic: Picture = { s, ox, oy, items, pts, first, fills, still };
  const sctx = still.getContext('2d');
  if (sctx) {
    sctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    draw_items(sctx, pic, 0, null, 0);
  }
  pictures.set(key, pic);
  return pic;
}

export function draw_items(
  ctx: CanvasRenderingContext2D,
  pic: Picture,
  t: number,
  mode: Mode | null,
  drop: number,
): void {
  const { items, pts, first, fills } = pic;
  ctx.lineWidth = 0.5;
  for (let i = 0; i < items.length; i++) {
    if (mode === null && items[i].covered) continue;
    const m = item_motion(items[i].d, t, mode);
    if (!m) continue;
    const dy = m.offset * drop;
    ctx.globalAlpha = m.alpha;
    for (let f = first[i]; f < first[i + 1]; f++) {
      const o = f * 8;
      ctx.beginPath();
      ctx.moveTo(pts[o], pts[o + 1] + dy);
      ctx.lineTo(pts[o + 2], pts[o + 3] + dy);
      ctx.lineTo(pts[o + 4], pts[o + 5] + dy);
      ctx.lineTo(pts[o + 6], pts[o + 7] + dy);
      ctx.closePath();
      ctx.fillStyle = fills[f];
      ctx.strokeStyle = fills[f];
      ctx.fill();
      // The stroke closes the hairline seams that antialiasing leaves between faces.
      ctx.stroke();
    }
  }
  ctx.globalAlpha = 1;
}
