// Finds the page's decorative canvases and draws their islands. The screens only set data
// attributes; everything else (which island, when it moves, which world it belongs to) is
// decided here.

import { Lru } from './lru';
import { mod } from './random';
import { is_scene, type SceneName } from './scenes';
import { IslandView, type ViewOptions } from './view';

type World = 'tfg' | 'rpg';

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)';
const SMALL = 'canvas[data-mini], canvas[data-thumb], canvas[data-modic]';
const SLOT = '.lscene';
/**
 * Pause between the frames of an island at rest. Its smoke, glows, lights and cart move slowly
 * and in pixel steps, so four frames a second show them nearly as well as sixty; each frame
 * costs the page a repaint of the canvas's living part and the window a copy of it, which is
 * most of what an idle home screen costs the machine. The frames at rest come from a timer, not
 * from animation frames, so nothing runs at the display's rate in between.
 */
const REST_PAUSE_MS = 250;
/** A frame at rest moves the effects by the pause before it, up to twice its length. */
const REST_STEP_S = (2 * REST_PAUSE_MS) / 1000;

// ------------------------------------------------------------------------------------ presets

const INDUSTRIAL_SLOT: ViewOptions = {
  scene: 'industrial',
  seed: 11,
  pal: 'dusk',
  fit: 0.9,
  padTop: 0.14,
  dprCap: 1.5,
};
const ARCANE_SLOT: ViewOptions = {
  scene: 'arcane',
  seed: 29,
  pal: 'arcane',
  fit: 0.9,
  padTop: 0.1,
  dprCap: 1.5,
};

export function slot_preset(scene: string | undefined): ViewOptions {
  return scene === 'arcane' ? ARCANE_SLOT : INDUSTRIAL_SLOT;
}

export function mini_preset(server: string): ViewOptions {
  return server === 'rpg'
    ? { scene: 'arcane', seed: 29, pal: 'arcane', fit: 0.82, padTop: 0, dprCap: 2 }
    : { scene: 'industrial', seed: 11, pal: 'dusk', fit: 0.8, padTop: 0.2, dprCap: 2 };
}

export function news_preset(
  seed: string,
  kind: string | undefined,
  scene: string | undefined,
): ViewOptions {
  const n = Number(seed);
  const s = Number.isFinite(n) ? n : 0;
  // A scene name the renderer does not know falls back like a missing one.
  const named: SceneName | null = is_scene(scene) ? scene : null;
  if (kind === 'rpg')
    return { scene: named ?? 'shard', seed: s, pal: 'arcane', fit: 0.8, padTop: 0, dprCap: 2 };
  return {
    scene: named ?? (seed === '21' ? 'house' : 'mine'),
    seed: s,
    pal: 'dusk',
    fit: 0.75,
    padTop: 0.15,
    dprCap: 2,
  };
}

/** (light, dark), chosen by the icon's position modulo 5 */
export const MOD_COLOURS: readonly (readonly [string, string])[] = [
  ['#4fd6c8', '#2a8f86'],
  ['#ffcf7a', '#ff9b6b'],
  ['#a6abb5', '#5b6478'],
  ['#ff7fa6', '#8b6cff'],
  ['#7fbf5a', '#3f7a2e'],
];

// ------------------------------------------------------------------------------ small canvases

/** Finished thumbnails, so a tab change or a second card with the same island costs one copy. */
const thumbnails = new Lru<HTMLCanvasElement>(16);

function has_size(c: HTMLElement): boolean {
  return c.clientWidth > 0 && c.clientHeight > 0;
}

/** A still picture with four seconds of frozen smoke and full effects; never animated. */
export function render_static(canvas: HTMLCanvasElement, options: ViewOptions): void {
  const o: ViewOptions = { dprCap: 2, ...options };
  const dpr = Math.min(o.dprCap ?? 2, globalThis.devicePixelRatio || 1);
  const key = JSON.stringify([o, canvas.clientWidth, canvas.clientHeight, dpr]);
  const hit = thumbnails.get(key);
  if (hit) {
    canvas.width = hit.width;
    canvas.height = hit.height;
    canvas.getContext('2d')?.drawImage(hit, 0, 0);
    return;
  }
  const view = new IslandView(canvas, o);
  view.prewarm(4);
  view.show(true);
  view.frame(performance.now(), false);
  if (!view.laidOut) return;
  const copy = document.createElement('canvas');
  copy.width = canvas.width;
  copy.height = canvas.height;
  copy.getContext('2d')?.drawImage(canvas, 0, 0);
  thumbnails.set(key, copy);
}

export function paint_mod_icon(canvas: HTMLCanvasElement, p: number): void {
  canvas.width = 8;
  canvas.height = 8;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const [light, dark] = MOD_COLOURS[mod(p, MOD_COLOURS.length)];
  ctx.fillStyle = dark;
  ctx.fillRect(0, 0, 8, 8);
  ctx.fillStyle = light;
  ctx.fillRect(1, 1, 6, 6);
  ctx.fillStyle = '#ffffff99';
  for (let k = 0; k < 4; k++) ctx.fillRect(2 + mod(3 * p + 5 * k, 4), 2 + mod(p + 3 * k, 4), 1, 1);
}

/** Paints a mini, news thumbnail or mod icon; false while it has no size to paint at. */
export function paint_canvas(c: HTMLCanvasElement): boolean {
  if (c.dataset.done === '1') return true;
  if (!has_size(c)) return false;
  const d = c.dataset;
  if (d.mini !== undefined) render_static(c, mini_preset(d.mini));
  else if (d.thumb !== undefined) render_static(c, news_preset(d.thumb, d.kind, d.scene));
  else if (d.modic !== undefined) {
    const p = Number.parseInt(d.modic, 10);
    paint_mod_icon(c, Number.isFinite(p) ? p : 0);
  } else return true;
  d.done = '1';
  return true;
}

// ------------------------------------------------------------------------------------ slots

interface SlotView {
  view: IslandView;
  world: string | undefined;
}

interface Slot {
  host: Element;
  views: SlotView[];
  pending: boolean;
  onScreen: boolean;
  /** something changed that the canvases do not show yet */
  stale: boolean;
  /** the pause before the next frame of an island at rest */
  rest: ReturnType<typeof setTimeout> | undefined;
  /** requests a frame when one is due and none is pending */
  kick: () => void;
  /** marks the slot stale and kicks it */
  redraw: () => void;
}

let installed = false;
let reduced = false;
let lastWorld: World = 'tfg';
const slots: Slot[] = [];
let sizeObserver: ResizeObserver | null = null;
let resizeTimer: ReturnType<typeof setTimeout> | undefined;

function current_world(): World {
  return document.documentElement.getAttribute('data-server') === 'rpg' ? 'rpg' : 'tfg';
}

function enter(v: IslandView, play: () => void): void {
  if (reduced) {
    v.prewarm(4);
    v.show(true);
  } else play();
}

function take_over(host: Element): void {
  if (host.hasAttribute('data-paint-done')) return;
  const canvases = [...host.querySelectorAll<HTMLCanvasElement>('canvas.isle')];
  if (canvases.length === 0) return;
  host.setAttribute('data-paint-done', '1');

  // Construction lays each view out; a canvas without a size yet is laid out when it shows.
  const views: SlotView[] = canvases.map((c) => ({
    view: new IslandView(c, slot_preset(c.dataset.scene)),
    world: c.dataset.world,
  }));
  let k = 0;
  for (const { view, world } of views) {
    if (world !== lastWorld) continue;
    const delay = 200 + 150 * k++;
    enter(view, () => void view.play('in', 1300, delay));
  }

  const live = () => !reduced && !document.hidden;
  const slot: Slot = {
    host,
    views,
    pending: false,
    // Without an observer to ask, a slot counts as seen.
    onScreen: typeof IntersectionObserver !== 'function',
    stale: true,
    rest: undefined,
    // A still island needs no frame unless it changed: with reduced motion or a hidden
    // document nothing is requested once the last change is drawn.
    kick: () => {
      if (slot.pending || !host.isConnected) return;
      if (!slot.stale && !live() && !views.some(({ view }) => view.moving)) return;
      slot.pending = true;
      requestAnimationFrame(tick);
    },
    redraw: () => {
      slot.stale = true;
      if (slot.rest !== undefined) {
        clearTimeout(slot.rest);
        slot.rest = undefined;
        slot.pending = false;
      }
      slot.kick();
    },
  };
  const tick = (now: number, rested = false) => {
    slot.pending = false;
    slot.rest = undefined;
    if (!host.isConnected) return;
    const animate = live();
    for (const { view } of views) view.frame(now, animate, rested ? REST_STEP_S : undefined);
    slot.stale = false;
    if (!slot.onScreen) return;
    // Rising and falling islands move every frame; one at rest waits a pause first.
    if (views.some(({ view }) => view.moving)) slot.kick();
    else if (animate) {
      slot.pending = true;
      slot.rest = setTimeout(() => tick(performance.now(), true), REST_PAUSE_MS);
    }
  };
  if (typeof IntersectionObserver === 'function') {
    new IntersectionObserver((entries) => {
      const seen = entries[entries.length - 1].isIntersecting;
      slot.onScreen = seen;
      if (!seen) return;
      if (views.some(({ view }) => !view.laidOut)) {
        for (const { view } of views) view.layout();
        slot.redraw();
      } else slot.kick();
    }).observe(host);
  }
  slots.push(slot);
  slot.kick();
}

function world_changed(): void {
  const world = current_world();
  if (world === lastWorld) return;
  lastWorld = world;
  for (const slot of slots) {
    for (const { view, world: own } of slot.views) {
      if (own === world) enter(view, () => void view.play('in', 1200, 380));
      else if (view.visible) {
        if (reduced) view.show(false);
        else void view.play('out', 700);
      }
    }
    slot.redraw();
  }
}

// ------------------------------------------------------------------------------- installation

function paint_or_observe(c: HTMLCanvasElement): void {
  if (!paint_canvas(c)) sizeObserver?.observe(c);
}

function visit(el: Element): void {
  if (el.matches(SMALL)) paint_or_observe(el as HTMLCanvasElement);
  if (el.matches(SLOT)) take_over(el);
  for (const c of el.querySelectorAll<HTMLCanvasElement>(SMALL)) paint_or_observe(c);
  for (const s of el.querySelectorAll(SLOT)) take_over(s);
}

/** Repaints every mini and news thumbnail under root that has a width; mod icons stay. */
export function rescan_island_thumbnails(root: ParentNode = document): void {
  for (const c of root.querySelectorAll<HTMLCanvasElement>(
    'canvas[data-mini], canvas[data-thumb]',
  )) {
    if (c.clientWidth <= 0) continue;
    delete c.dataset.done;
    paint_or_observe(c);
  }
}

function on_resize(): void {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    rescan_island_thumbnails();
    for (const slot of slots) {
      for (const { view } of slot.views) view.layout();
      slot.redraw();
    }
  }, 150);
}

/** Installed once by the page root; later calls do nothing. */
export function install_island_renderer(): void {
  if (installed) return;
  installed = true;
  reduced = globalThis.matchMedia?.(REDUCED_MOTION).matches ?? false;
  lastWorld = current_world();
  if (typeof ResizeObserver === 'function') {
    sizeObserver = new ResizeObserver((entries) => {
      for (const { target } of entries)
        if (paint_canvas(target as HTMLCanvasElement)) sizeObserver?.unobserve(target);
    });
  }

  visit(document.documentElement);
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n instanceof Element) visit(n);
  }).observe(document.body ?? document.documentElement, { childList: true, subtree: true });

  new MutationObserver(world_changed).observe(document.documentElement, {
    attributes: true,
    attributeFilter: ['data-server'],
  });
  window.addEventListener('zern:world', world_changed);
  document.addEventListener('visibilitychange', () => {
    for (const slot of slots) slot.kick();
  });
  window.addEventListener('resize', on_resize);
}
