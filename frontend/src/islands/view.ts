// One island on one canvas: fitted to the canvas, baked once into a still picture, risen
// into place or dropped away, with its living details (glows, status lights, the cart, smoke
// and sparkles) drawn live on top of the still.

import { IslandEffects, MAX_STEP, type PixelRect } from './effects';
import { draw_items, picture_of, project, scene_of, type Picture, type Scene } from './picture';
import { round } from './random';
import type { Mode } from './shading';
import { DEFAULTS, type ViewOptions, type ViewSettings } from './view_options';

export { MAX_STEP };
export type { ViewOptions };

interface Animation {
  mode: Mode;
  duration: number;
  start: number;
  done: () => void;
}

export class IslandView {
  readonly o: ViewSettings;
  private readonly scene: Scene;
  private readonly effects: IslandEffects;
  private ctx: CanvasRenderingContext2D | null = null;
  private pic: Picture | null = null;
  private W = 0;
  private H = 0;
  private dpr = 1;
  visible = false;
  private anim: Animation | null = null;
  private fxOpacity = 0;
  private lastFrame: number | null = null;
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
    this.effects = new IslandEffects(scene.store.f, this.o.smokeScale);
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
    return project(this.pic, x, y, z);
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
    this.pic = picture_of(this.scene, this.o, W, H, dpr, pw, ph);
    if (before && before !== this.pic) this.effects.refit(before, this.pic);
    this.fxArea = this.o.fx
      ? this.effects.area(this.pic, dpr, this.canvas.width, this.canvas.height)
      : null;
    this.settled = false;
    if (this.pendingWarm > 0) {
      const seconds = this.pendingWarm;
      this.pendingWarm = 0;
      this.prewarm(seconds);
    }
    return true;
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
    this.effects.step(this.pic, dt, false);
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
    this.effects.draw(ctx, this.pic, area, this.dpr, now, dt, animate, opacity);
  }
}
