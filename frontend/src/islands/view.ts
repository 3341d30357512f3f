// One island on one canvas: fitted to the canvas, baked once into a still picture, risen
// into place or dropped away, with its living details (glows, status lights, the cart, smoke
// and sparkles) drawn live on top of the still.

import { Lru } from './lru';
import { round } from './random';
import { build_scene, type SceneName } from './scenes';
import {
  build_items,
  css,
  hex_rgb,
  item_motion,
  PALETTES,
  type Item,
  type Mode,
  type PaletteName,
} from './shading';
import {
  painter_order,
  type Anchors,
  type Cube,
  type LedAnchor,
  type PointAnchor,
  type Rgb,
  type VoxelStore,
} from './store';

/** Half the side of a light's square: the effects area and the drawing use the same. */
function led_side(a: number): number {
  return Math.max(1.5, 0.16 * a);
}

export interface ViewOptions {
  scene: SceneName;
  seed?: number;
  pal?: PaletteName;
  /** "#rrggbb" or none */
  haze?: string | null;
  hazeAmt?: number;
  /** share of the canvas the island may fill */
  fit?: number;
  /** vertical placement of the island in the free space */
  anchorY?: number;
  /** share of the height kept free at the top */
  padTop?: number;
  dprCap?: number;
  smokeScale?: number;
  /** draw the effects */
  fx?: boolean;
}

type Settings = Required<ViewOptions>;

const DEFAULTS: Omit<Settings, 'scene'> = {
  seed: 1,
  pal: 'dusk',
  haze: null,
  hazeAmt: 0,
  fit: 0.9,
  anchorY: 0.5,
  padTop: 0,
  dprCap: 1.75,
  smokeScale: 1,
  fx: true,
};

// ---------------------------------------------------------------------------- shared caches

interface Scene {
  store: VoxelStore;
  cubes: Cube[];
  /** projected bounds in units of the scale */
  bounds: { x0: number; x1: number; y0: number; y1: number };
}

/** A scene's cubes, generated once per (scene, seed). */
const scenes = new Lru<Scene>(32);
/** Faces and colours at rest, once per (scene, seed, look). */
const looks = new Lru<Item[]>(32);
/** Projected faces and the baked still, once per look and canvas size. */
const pictures = new Lru<Picture>(8);

function scene_of(name: SceneName, seed: number): { scene: Scene; fresh: boolean } {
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

interface Picture {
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

// ------------------------------------------------------------------------------- particles

interface Particle {
  x: number;
  y: number;
  vx: number;
  vy: number;
  life: number;
  max: number;
  size: number;
  smoke: boolean;
}

const SPAWN_EVERY = 0.16;
/** The longest step of the effects' motion, in seconds: a resumed view does not jump. */
export const MAX_STEP = 0.05;
const SMOKE_YOUNG: Rgb = [92, 78, 104];
const SMOKE_OLD: Rgb = [238, 196, 214];

// ------------------------------------------------------------------------------------ view

/** A rectangle in canvas (device) pixels. */
interface PixelRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

interface Animation {
  mode: Mode;
  duration: number;
  start: number;
  done: () => void;
}

export class IslandView {
  readonly o: Settings;
  private readonly scene: Scene;
  private ctx: CanvasRenderingContext2D | null = null;
  private pic: Picture | null = null;
  private W = 0;
  private H = 0;
  private dpr = 1;
  visible = false;
  private anim: Animation | null = null;
  private particles: Particle[] = [];
  private fxOpacity = 0;
  private lastFrame: number | null = null;
  private spawnAcc = 0;
  private pendingWarm = 0;
  /** the canvas shows nothing */
  private blank = false;
  /** where the effects can ever be drawn; they are clipped to it */
  private fxArea: PixelRect | null = null;
  /** the canvas shows the still with effects only inside fxArea */
  private settled = false;

  constructor(
    readonly canvas: HTMLCanvasElement,
    options: ViewOptions,
  ) {
    const start = performance.now();
    this.o = { ...DEFAULTS, ...options };
    const { scene, fresh } = scene_of(this.o.scene, this.o.seed);
    this.scene = scene;
    const drawn = this.layout();
    // Generation and the first bake are the renderer's one heavy step: measured so that a
    // benchmark in the real window can read it back.
    if (fresh || drawn) {
      try {
        performance.measure(`island ${this.o.scene}`, {
          start,
          end: performance.now(),
          detail: {
            seed: this.o.seed,
            generated: fresh,
            drawn,
            width: this.W,
            height: this.H,
            dpr: this.dpr,
          },
        });
      } catch {
        // An engine without user-timing details still draws.
      }
    }
  }

  get laidOut(): boolean {
    return this.pic !== null;
  }

  get animating(): boolean {
    return this.anim !== null;
  }

  /** Rising, falling, or its effects still fading in after a rise. */
  get moving(): boolean {
    return this.anim !== null || (this.visible && this.o.fx && this.fxOpacity < 1);
  }

  /** The canvas point of an island position, in CSS pixels. */
  P(x: number, y: number, z: number): [number, number] {
    const p = this.pic;
    if (!p) return [0, 0];
    return [(x - y) * 0.5 * p.s + p.ox, ((x + y) * 0.25 - z * 0.5) * p.s + p.oy];
  }

  /** Where a light sits on its face of the cube. */
  private led_point(l: LedAnchor): [number, number] {
    return l.face === 'left'
      ? this.P(l.x + l.u, l.y + 1, l.z + l.v)
      : this.P(l.x + 1, l.y + l.u, l.z + l.v);
  }

  layout(): boolean {
    const W = this.canvas.clientWidth;
    const H = this.canvas.clientHeight;
    if (!W || !H) return false;
    const ctx = this.ctx ?? this.canvas.getContext('2d');
    if (!ctx) return false;
    this.ctx = ctx;
    const dpr = Math.min(this.o.dprCap, globalThis.devicePixelRatio || 1);
    const pw = round(W * dpr);
    const ph = round(H * dpr);
    if (this.canvas.width !== pw || this.canvas.height !== ph) {
      this.canvas.width = pw;
      this.canvas.height = ph;
      this.blank = true;
    }
    const before = this.pic;
    this.W = W;
    this.H = H;
    this.dpr = dpr;
    this.pic = this.picture(pw, ph);
    if (before && before !== this.pic) this.refit_particles(before, this.pic);
    this.fxArea = this.effects_area();
    this.settled = false;
    if (this.pendingWarm > 0) {
      const seconds = this.pendingWarm;
      this.pendingWarm = 0;
      this.prewarm(seconds);
    }
    return true;
  }

  private picture(pw: number, ph: number): Picture {
    const o = this.o;
    const look = `${o.scene}|${o.seed}|${o.pal}|${o.haze}|${o.hazeAmt}`;
    const key = `${look}|${o.fit}|${o.anchorY}|${o.padTop}|${this.W}|${this.H}|${this.dpr}`;
    const hit = pictures.get(key);
    if (hit) return hit;

    let items = looks.get(look);
    if (!items) {
      const pal = PALETTES[o.pal] ?? PALETTES.dusk;
      items = build_items(this.scene.cubes, this.scene.store, o.seed, {
        pal,
        haze: o.haze ? hex_rgb(o.haze) : null,
        hazeAmt: o.hazeAmt,
      });
      looks.set(look, items);
    }

    const { x0, x1, y0, y1 } = this.scene.bounds;
    const { W, H } = this;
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
      sctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      draw_items(sctx, pic, 0, null, 0);
    }
    pictures.set(key, pic);
    return pic;
  }

  /** Keeps smoke in the air where it was when the canvas changes size. */
  private refit_particles(from: Picture, to: Picture): void {
    const k = to.s / from.s;
    for (const p of this.particles) {
      p.x = (p.x - from.ox) * k + to.ox;
      p.y = (p.y - from.oy) * k + to.oy;
      p.vx *= k;
      p.vy *= k;
    }
  }

  /** Draws the faces at progress t of a rise or fall (mode null: at rest). */
  drawCubes(ctx: CanvasRenderingContext2D, t: number, mode: Mode | null): void {
    if (this.pic) draw_items(ctx, this.pic, t, mode, 9 * this.pic.s);
  }

  play(mode: Mode, duration: number, delay = 0): Promise<void> {
    this.visible = true;
    return new Promise((done) => {
      this.anim = { mode, duration, start: performance.now() + delay, done };
    });
  }

  show(visible: boolean): void {
    this.visible = visible;
    this.anim = null;
    this.fxOpacity = visible ? 1 : 0;
  }

  /**
   * Draws the frame at `now`. The effects move by the time since the last frame, but by no more
   * than `longest` seconds: a caller that draws at a slow pace on purpose lets a frame cover the
   * whole pause, so the smoke keeps its speed.
   */
  frame(now: number, animate: boolean, longest = MAX_STEP): void {
    const ctx = this.ctx;
    const pic = this.pic;
    if (!ctx || !pic) return;
    const dt =
      this.lastFrame === null
        ? 0
        : Math.max(0, Math.min(longest, (now - this.lastFrame) / 1000));
    this.lastFrame = now;

    const anim = this.anim;
    if (anim) {
      const p = (now - anim.start) / anim.duration;
      if (p < 0) {
        if (anim.mode === 'out') this.drawStill(this.begin(ctx), pic);
        else this.wipe(ctx);
        return;
      }
      if (p < 1) {
        this.drawCubes(this.begin(ctx), p, anim.mode);
        if (anim.mode === 'out') this.fx(ctx, now, dt, animate, Math.max(0, 1 - 2 * p));
        return;
      }
      this.anim = null;
      this.visible = anim.mode === 'in';
      this.fxOpacity = 0;
      anim.done();
    }
    if (this.visible) {
      const area = this.fxArea;
      if (!this.settled) {
        this.drawStill(this.begin(ctx), pic);
        this.settled = true;
      } else if (area) {
        // At rest only the effects change, and they stay inside their area: putting the still
        // back there is enough, and the page repaints that part of the canvas alone, which
        // is most of what an island at rest costs.
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.globalAlpha = 1;
        ctx.clearRect(area.x, area.y, area.w, area.h);
        ctx.drawImage(pic.still, area.x, area.y, area.w, area.h, area.x, area.y, area.w, area.h);
        ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
      } else return;
      this.fxOpacity = animate ? Math.min(1, this.fxOpacity + 1.5 * dt) : 1;
      this.fx(ctx, now, dt, animate, this.fxOpacity);
    } else this.wipe(ctx);
  }

  /**
   * The part of the canvas the effects can reach: the glows at their largest, the lights, the
   * cart anywhere on its track, and every place smoke or a sparkle can drift to in its life.
   */
  private effects_area(): PixelRect | null {
    const pic = this.pic;
    if (!pic || !this.o.fx) return null;
    const a = pic.s;
    const f = this.scene.store.f;
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    const add = (ax: number, ay: number, bx: number, by: number) => {
      x0 = Math.min(x0, ax);
      y0 = Math.min(y0, ay);
      x1 = Math.max(x1, bx);
      y1 = Math.max(y1, by);
    };
    for (const g of f.glow) {
      const [x, y] = this.P(g.x, g.y, g.z);
      const r = g.r * a * 1.05;
      add(x - r, y - r, x + r, y + r);
    }
    const side = led_side(a);
    for (const l of f.leds) {
      const [x, y] = this.led_point(l);
      add(x - side, y - side, x + side, y + side);
    }
    if (f.rail.length > 2) {
      for (const r of f.rail)
        for (const dx of [0.1, 1.9])
          for (const dy of [0.15, 0.85])
            for (const dz of [0.05, 0.61]) {
              const [x, y] = this.P(r.x + dx, r.y + dy, r.z + dz);
              add(x, y, x, y);
            }
    }
    const c = Math.max(2, round(0.34 * a));
    // Longest lives; drift grows with age (x moves by vx × (t + 0.2 t²)).
    const smokeLife = 6.5;
    const sparkLife = 4.5;
    for (const sm of f.smoke) {
      const [x, y] = this.P(sm.x, sm.y, sm.z);
      const rho = c * sm.s * this.o.smokeScale * 4.4 + 2 * c;
      const up = ((26 * a) / 22) * sm.s * smokeLife;
      const right = ((14 * a) / 22) * (smokeLife + 0.2 * smokeLife * smokeLife);
      add(x - 0.3 * a - rho, y - up - rho, x + 0.3 * a + right + rho, y + rho);
    }
    const q = Math.max(1.5, 0.45 * c);
    for (const sp of f.sparkle) {
      const [x, y] = this.P(sp.x, sp.y, sp.z);
      const drift = 2 * (sparkLife + 0.2 * sparkLife * sparkLife) + 2 * q;
      add(x - drift, y - a * sparkLife - 2 * q, x + drift, y + 2 * q);
    }
    if (!(x1 > x0 && y1 > y0)) return null;
    const d = this.dpr;
    const left = Math.max(0, Math.floor(x0 * d) - 1);
    const top = Math.max(0, Math.floor(y0 * d) - 1);
    const right = Math.min(this.canvas.width, Math.ceil(x1 * d) + 1);
    const bottom = Math.min(this.canvas.height, Math.ceil(y1 * d) + 1);
    if (right <= left || bottom <= top) return null;
    return { x: left, y: top, w: right - left, h: bottom - top };
  }

  /** Clears the canvas for drawing in CSS pixels. */
  private begin(ctx: CanvasRenderingContext2D): CanvasRenderingContext2D {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    this.blank = false;
    this.settled = false;
    return ctx;
  }

  /**
   * Clears a canvas that shows nothing, once: clearing it again every frame would still make
   * the engine repaint it, which costs as much as drawing.
   */
  private wipe(ctx: CanvasRenderingContext2D): void {
    if (this.blank) return;
    this.begin(ctx);
    this.blank = true;
  }

  private drawStill(ctx: CanvasRenderingContext2D, pic: Picture): void {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(pic.still, 0, 0);
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
  }

  /** Advances the smoke without drawing, so a view starts with a plume already in the air. */
  prewarm(seconds = 5): void {
    if (!this.pic) {
      // Particles live in canvas pixels: wait for the first layout to know where that is.
      this.pendingWarm += seconds;
      return;
    }
    for (let i = 0; i < 30 * seconds; i++) this.fxSim(1 / 30);
  }

  fxSim(dt: number): void {
    this.step(dt, false);
  }

  private step(dt: number, sparkles: boolean): void {
    const f = this.scene.store.f;
    this.spawnAcc += dt;
    while (this.spawnAcc >= SPAWN_EVERY) {
      this.spawnAcc -= SPAWN_EVERY;
      for (const a of f.smoke) this.spawn_smoke(a.x, a.y, a.z, a.s);
      if (sparkles) for (const a of f.sparkle) if (Math.random() < 0.12) this.spawn_sparkle(a);
    }
    const alive: Particle[] = [];
    for (const p of this.particles) {
      p.life += dt;
      p.x += p.vx * dt * (1 + 0.4 * p.life);
      p.y += p.vy * dt;
      if (p.life < p.max) alive.push(p);
    }
    this.particles = alive;
  }

  private spawn_smoke(x: number, y: number, z: number, strength: number): void {
    const a = this.pic?.s ?? 0;
    const [px, py] = this.P(x, y, z);
    this.particles.push({
      x: px + (Math.random() - 0.5) * 0.6 * a,
      y: py,
      vx: ((6 + 8 * Math.random()) * a) / 22,
      vy: ((-(16 + 10 * Math.random()) * a) / 22) * strength,
      life: 0,
      max: 4 + 2.5 * Math.random(),
      size: strength * this.o.smokeScale,
      smoke: true,
    });
  }

  private spawn_sparkle({ x, y, z }: PointAnchor): void {
    const a = this.pic?.s ?? 0;
    const [px, py] = this.P(x, y, z);
    this.particles.push({
      x: px,
      y: py,
      vx: (Math.random() - 0.5) * 4,
      vy: (-(10 + 12 * Math.random()) * a) / 22,
      life: 0,
      max: 2.5 + 2 * Math.random(),
      size: 1,
      smoke: false,
    });
  }

  /** The living details over the still; particles move only while animating. */
  fx(
    ctx: CanvasRenderingContext2D,
    now: number,
    dt: number,
    animate: boolean,
    opacity: number,
  ): void {
    const area = this.fxArea;
    if (!this.o.fx || opacity <= 0 || !this.pic || !area) return;
    const T = now / 1000;
    const a = this.pic.s;
    const f = this.scene.store.f;
    ctx.save();
    // Nothing is drawn outside the area, so an island at rest can be restored there alone.
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.beginPath();
    ctx.rect(area.x, area.y, area.w, area.h);
    ctx.clip();
    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    this.draw_glows(ctx, f, T, a, opacity);
    this.draw_leds(ctx, f, T, a, opacity);
    if (f.rail.length > 2) this.draw_cart(ctx, f.rail, T, opacity);
    if (animate) {
      // In steps of at most MAX_STEP, so a long frame moves the smoke as short ones would.
      const steps = Math.ceil(dt / MAX_STEP - 1e-9);
      for (let i = 0; i < steps; i++) this.step(dt / steps, true);
    }
    this.draw_particles(ctx, a, opacity);
    ctx.restore();
  }

  private draw_glows(
    ctx: CanvasRenderingContext2D,
    f: Anchors,
    T: number,
    a: number,
    opacity: number,
  ): void {
    ctx.globalCompositeOperation = 'lighter';
    ctx.globalAlpha = opacity;
    f.glow.forEach((g, k) => {
      const q = g.soft
        ? 0.85 + 0.15 * Math.sin(1.3 * T + k)
        : 0.75 +
          0.14 * Math.sin(7.1 * T + k) +
          0.08 * Math.sin(13.7 * T + 2 * k) +
          0.05 * Math.sin(2.3 * T);
      const r = g.r * a * (g.soft ? 1 : 0.9 + 0.1 * q);
      if (!(r > 0)) return;
      const [x, y] = this.P(g.x, g.y, g.z);
      const grad = ctx.createRadialGradient(x, y, 0, x, y, r);
      grad.addColorStop(0, css(g.c, 0.55 * q));
      grad.addColorStop(0.4, css(g.c, 0.2 * q));
      grad.addColorStop(1, css(g.c, 0));
      ctx.fillStyle = grad;
      ctx.fillRect(x - r, y - r, 2 * r, 2 * r);
    });
    ctx.globalCompositeOperation = 'source-over';
  }

  private draw_leds(
    ctx: CanvasRenderingContext2D,
    f: Anchors,
    T: number,
    a: number,
    opacity: number,
  ): void {
    const side = led_side(a);
    for (const l of f.leds) {
      const [x, y] = this.led_point(l);
      const bright =
        l.mode === 0
          ? 1
          : l.mode === 1
            ? Math.sin(2.4 * T + l.x) > -0.3
              ? 1
              : 0.25
            : 0.55 + 0.45 * Math.sin(1.6 * T + 1.7 * l.x);
      ctx.fillStyle = l.c;
      ctx.globalAlpha = opacity * bright * 0.35;
      ctx.fillRect(x - side, y - side, 2 * side, 2 * side);
      ctx.globalAlpha = opacity * bright;
      ctx.fillRect(x - side / 2, y - side / 2, side, side);
    }
  }

  private draw_cart(
    ctx: CanvasRenderingContext2D,
    rail: PointAnchor[],
    T: number,
    opacity: number,
  ): void {
    const n = rail.length - 1;
    const ph = (0.06 * T) % 2;
    const r = ph < 1 ? ph : 2 - ph;
    const pos = r * r * (3 - 2 * r) * (n - 0.2);
    const at = Math.floor(pos);
    const A = rail[at];
    const bx = A.x + (pos - at) + 0.1;
    const by = A.y + 0.15;
    const bz = A.z + 0.05;
    const L = 0.8;
    const Wd = 0.7;
    const Ht = 0.55;
    ctx.globalAlpha = opacity;
    const poly = (fill: string, corners: [number, number, number][]) => {
      ctx.beginPath();
      corners.forEach(([x, y, z], i) => {
        const [px, py] = this.P(x, y, z);
        if (i === 0) ctx.moveTo(px, py);
        else ctx.lineTo(px, py);
      });
      ctx.closePath();
      ctx.fillStyle = fill;
      ctx.fill();
    };
    const X = bx + L;
    const Y = by + Wd;
    const Z = bz + Ht;
    poly('#3c3647', [
      [X, by, Z],
      [X, Y, Z],
      [X, Y, bz],
      [X, by, bz],
    ]);
    poly('#5a5368', [
      [bx, Y, Z],
      [X, Y, Z],
      [X, Y, bz],
      [bx, Y, bz],
    ]);
    poly('#ff9a55', [
      [bx, by, Z],
      [X, by, Z],
      [X, Y, Z],
      [bx, Y, Z],
    ]);
    const lz = Z + 0.01;
    poly('#e9edf3', [
      [bx + 0.2, by + 0.15, lz],
      [bx + 0.45, by + 0.15, lz],
      [bx + 0.45, by + 0.45, lz],
      [bx + 0.2, by + 0.45, lz],
    ]);
  }

  private draw_particles(ctx: CanvasRenderingContext2D, a: number, opacity: number): void {
    const c = Math.max(2, round(0.34 * a));
    const q = Math.max(1.5, 0.45 * c);
    for (const p of this.particles) {
      const n = p.life / p.max;
      if (p.smoke) {
        const rho = c * p.size * (1.2 + 3.2 * n);
        const x = round((p.x - rho / 2) / c) * c;
        const y = round((p.y - rho / 2) / c) * c;
        const side = Math.ceil(rho / c) * c;
        const t = Math.min(1, 1.6 * n);
        ctx.fillStyle = css(SMOKE_YOUNG.map((v, i) => v + (SMOKE_OLD[i] - v) * t));
        ctx.globalAlpha = opacity * (n < 0.12 ? n / 0.12 : 1) * (1 - n) * 0.55;
        ctx.fillRect(x, y, side, side);
      } else {
        ctx.fillStyle = n < 0.5 ? '#c8fbff' : '#ff9fd0';
        ctx.globalAlpha = opacity * (1 - n) * 0.9;
        ctx.fillRect(round(p.x / q) * q, round(p.y / q) * q, q, q);
      }
    }
  }
}

function draw_items(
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
