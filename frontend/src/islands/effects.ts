// The living details of an island, drawn live over its still: glows, status lights, the cart on
// its track, and the smoke and sparkles that drift up from their anchors.

import { project, type Picture } from './picture';
import { round } from './random';
import { css } from './shading';
import type { Anchors, LedAnchor, PointAnchor, Rgb } from './store';

/** A rectangle in canvas (device) pixels. */
export interface PixelRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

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

/** Half the side of a light's square: the effects area and the drawing use the same. */
function led_side(a: number): number {
  return Math.max(1.5, 0.16 * a);
}

/** Where a light sits on its face of the cube. */
function led_point(pic: Picture, l: LedAnchor): [number, number] {
  return l.face === 'left'
    ? project(pic, l.x + l.u, l.y + 1, l.z + l.v)
    : project(pic, l.x + 1, l.y + l.u, l.z + l.v);
}

export class IslandEffects {
  private particles: Particle[] = [];
  private spawnAcc = 0;

  constructor(
    private readonly f: Anchors,
    private readonly smokeScale: number,
  ) {}

  /** Keeps smoke in the air where it was when the canvas changes size. */
  refit(from: Picture, to: Picture): void {
    const k = to.s / from.s;
    for (const p of this.particles) {
      p.x = (p.x - from.ox) * k + to.ox;
      p.y = (p.y - from.oy) * k + to.oy;
      p.vx *= k;
      p.vy *= k;
    }
  }

  /**
   * The part of a canvas of width × height device pixels the effects can reach: the glows at
   * their largest, the lights, the cart anywhere on its track, and every place smoke or a
   * sparkle can drift to in its life.
   */
  area(pic: Picture, dpr: number, width: number, height: number): PixelRect | null {
    const a = pic.s;
    const f = this.f;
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
      const [x, y] = project(pic, g.x, g.y, g.z);
      const r = g.r * a * 1.05;
      add(x - r, y - r, x + r, y + r);
    }
    const side = led_side(a);
    for (const l of f.leds) {
      const [x, y] = led_point(pic, l);
      add(x - side, y - side, x + side, y + side);
    }
    if (f.rail.length > 2) {
      for (const r of f.rail)
        for (const dx of [0.1, 1.9])
          for (const dy of [0.15, 0.85])
            for (const dz of [0.05, 0.61]) {
              const [x, y] = project(pic, r.x + dx, r.y + dy, r.z + dz);
              add(x, y, x, y);
            }
    }
    const c = Math.max(2, round(0.34 * a));
    // Longest lives; drift grows with age (x moves by vx × (t + 0.2 t²)).
    const smokeLife = 6.5;
    const sparkLife = 4.5;
    for (const sm of f.smoke) {
      const [x, y] = project(pic, sm.x, sm.y, sm.z);
      const rho = c * sm.s * this.smokeScale * 4.4 + 2 * c;
      const up = ((26 * a) / 22) * sm.s * smokeLife;
      const right = ((14 * a) / 22) * (smokeLife + 0.2 * smokeLife * smokeLife);
      add(x - 0.3 * a - rho, y - up - rho, x + 0.3 * a + right + rho, y + rho);
    }
    const q = Math.max(1.5, 0.45 * c);
    for (const sp of f.sparkle) {
      const [x, y] = project(pic, sp.x, sp.y, sp.z);
      const drift = 2 * (sparkLife + 0.2 * sparkLife * sparkLife) + 2 * q;
      add(x - drift, y - a * sparkLife - 2 * q, x + drift, y + 2 * q);
    }
    if (!(x1 > x0 && y1 > y0)) return null;
    const left = Math.max(0, Math.floor(x0 * dpr) - 1);
    const top = Math.max(0, Math.floor(y0 * dpr) - 1);
    const right = Math.min(width, Math.ceil(x1 * dpr) + 1);
    const bottom = Math.min(height, Math.ceil(y1 * dpr) + 1);
    if (right <= left || bottom <= top) return null;
    return { x: left, y: top, w: right - left, h: bottom - top };
  }

  step(pic: Picture | null, dt: number, sparkles: boolean): void {
    const f = this.f;
    this.spawnAcc += dt;
    while (this.spawnAcc >= SPAWN_EVERY) {
      this.spawnAcc -= SPAWN_EVERY;
      for (const a of f.smoke) this.spawn_smoke(pic, a.x, a.y, a.z, a.s);
      if (sparkles) {
        for (const a of f.sparkle) if (Math.random() < 0.12) this.spawn_sparkle(pic, a);
      }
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

  private spawn_smoke(
    pic: Picture | null,
    x: number,
    y: number,
    z: number,
    strength: number,
  ): void {
    const a = pic?.s ?? 0;
    const [px, py] = project(pic, x, y, z);
    this.particles.push({
      x: px + (Math.random() - 0.5) * 0.6 * a,
      y: py,
      vx: ((6 + 8 * Math.random()) * a) / 22,
      vy: ((-(16 + 10 * Math.random()) * a) / 22) * strength,
      life: 0,
      max: 4 + 2.5 * Math.random(),
      size: strength * this.smokeScale,
      smoke: true,
    });
  }

  private spawn_sparkle(pic: Picture | null, { x, y, z }: PointAnchor): void {
    const a = pic?.s ?? 0;
    const [px, py] = project(pic, x, y, z);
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

  /** Draws the details clipped to their area; particles move only while animating. */
  draw(
    ctx: CanvasRenderingContext2D,
    pic: Picture,
    area: PixelRect,
    dpr: number,
    now: number,
    dt: number,
    animate: boolean,
    opacity: number,
  ): void {
    const T = now / 1000;
    const a = pic.s;
    const f = this.f;
    ctx.save();
    // Nothing is drawn outside the area, so an island at rest can be restored there alone.
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.beginPath();
    ctx.rect(area.x, area.y, area.w, area.h);
    ctx.clip();
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    this.draw_glows(ctx, pic, T, a, opacity);
    this.draw_leds(ctx, pic, T, a, opacity);
    if (f.rail.length > 2) this.draw_cart(ctx, pic, f.rail, T, opacity);
    if (animate) {
      // In steps of at most MAX_STEP, so a long frame moves the smoke as short ones would.
      const steps = Math.ceil(dt / MAX_STEP - 1e-9);
      for (let i = 0; i < steps; i++) this.step(pic, dt / steps, true);
    }
    this.draw_particles(ctx, a, opacity);
    ctx.restore();
  }

  private draw_glows(
    ctx: CanvasRenderingContext2D,
    pic: Picture,
    T: number,
    a: number,
    opacity: number,
  ): void {
    ctx.globalCompositeOperation = 'lighter';
    ctx.globalAlpha = opacity;
    this.f.glow.forEach((g, k) => {
      const q = g.soft
        ? 0.85 + 0.15 * Math.sin(1.3 * T + k)
        : 0.75 +
          0.14 * Math.sin(7.1 * T + k) +
          0.08 * Math.sin(13.7 * T + 2 * k) +
          0.05 * Math.sin(2.3 * T);
      const r = g.r * a * (g.soft ? 1 : 0.9 + 0.1 * q);
      if (!(r > 0)) return;
      const [x, y] = project(pic, g.x, g.y, g.z);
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
    pic: Picture,
    T: number,
    a: number,
    opacity: number,
  ): void {
    const side = led_side(a);
    for (const l of this.f.leds) {
      const [x, y] = led_point(pic, l);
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
    pic: Picture,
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
        const [px, py] = project(pic, x, y, z);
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
