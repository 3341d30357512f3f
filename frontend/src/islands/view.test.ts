// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ctx_of, install_canvas, size } from '../test/dom_fakes';
import { back, build_items, item_motion, PALETTES } from './shading';
import { VoxelStore, painter_order, type Material } from './store';
import { IslandView, type ViewOptions } from './view';

let now = 0;
beforeEach(() => {
  install_canvas();
  now = 10_000;
  vi.spyOn(performance, 'now').mockImplementation(() => now);
});
afterEach(() => vi.restoreAllMocks());

// Each test uses its own canvas size so that no test sees another's cached still.
let width = 300;
function canvas(w = ++width, h = 200): HTMLCanvasElement {
  const c = document.createElement('canvas');
  size(c, w, h);
  document.body.append(c);
  return c;
}

function view(c: HTMLCanvasElement, o: Partial<ViewOptions> = {}): IslandView {
  return new IslandView(c, { scene: 'house', seed: 21, ...o });
}

describe('easing and motion', () => {
  it('back starts at 0, ends at 1 and overshoots in between', () => {
    expect(back(0)).toBe(0);
    expect(back(1)).toBe(1);
    const peak = Math.max(...Array.from({ length: 99 }, (_, i) => back((i + 1) / 100)));
    expect(peak).toBeGreaterThan(1);
    expect(peak).toBeLessThan(1.2);
  });

  it.each([
    // mode, d, t, expected
    ['in', 0.5, 0.3, null], // still waiting: 0.3 < 0.62 × 0.5
    ['in', 0, 1, { offset: 0, alpha: 1 }],
    ['in', 1, 1, { offset: 0, alpha: 1 }],
    ['out', 1, 0, { offset: 0, alpha: 1 }],
    ['out', 0, 0.5, { offset: 0, alpha: 1 }], // central cubes wait until t = 0.55
    ['out', 0.2, 1, null],
    ['out', 1, 1, null],
    [null, 0.3, 0.7, { offset: 0, alpha: 1 }],
  ] as const)('%s with d %s at t %s', (mode, d, t, expected) => {
    const m = item_motion(d, t, mode);
    if (expected === null) expect(m).toBeNull();
    else expect(m).toEqual({ offset: expect.closeTo(expected.offset, 12), alpha: expected.alpha });
  });

  it('raises central low cubes first and lets them fall last', () => {
    const early = item_motion(0.1, 0.2, 'in');
    const late = item_motion(0.9, 0.2, 'in');
    expect(early).not.toBeNull();
    expect(late).toBeNull();
    expect(item_motion(0.9, 0.3, 'out')!.offset).toBeGreaterThan(
      item_motion(0.1, 0.3, 'out')!.offset,
    );
  });
});

describe('shading', () => {
  it('draws a material missing from the palette in the stone colour', () => {
    const fills = (m: string) => {
      const s = new VoxelStore();
      s.set(0, 0, 0, m as Material);
      const look = { pal: PALETTES.dusk, haze: null, hazeAmt: 0 };
      return build_items(painter_order(s), s, 3, look)[0].faces.map((f) => f.fill);
    };
    expect(fills('marble')).toEqual(fills('stone'));
    expect(fills('marble')).toHaveLength(3);
  });

  it('leaves emissive faces unshaded: only the fixed share per side', () => {
    const s = new VoxelStore();
    s.set(0, 0, -20, 'lamp'); // deep below: depth shading would darken a lit face
    const [top, right, left] = build_items(painter_order(s), s, 1, {
      pal: PALETTES.dusk,
      haze: null,
      hazeAmt: 0,
    })[0].faces;
    // "#ffe6a8" = (255, 230, 168)
    expect(top.fill).toBe('rgb(255 243 178)');
    expect(right.fill).toBe('rgb(229 207 151)');
    expect(left.fill).toBe('rgb(255 230 168)');
  });
});

describe('IslandView', () => {
  it('stays unlaid on a canvas of zero size and draws once it has one', () => {
    const c = canvas(0, 0);
    const v = view(c);
    expect(v.laidOut).toBe(false);
    v.show(true);
    v.frame(now, false);
    expect(ctx_of(c).calls).toHaveLength(0);

    size(c, 333, 111);
    expect(v.layout()).toBe(true);
    expect([c.width, c.height]).toEqual([333, 111]);
    v.frame(now, false);
    expect(ctx_of(c).count('drawImage')).toBe(1);
  });

  it('sizes the canvas by the capped pixel ratio', () => {
    vi.stubGlobal('devicePixelRatio', 3);
    try {
      const c = canvas(201, 101);
      view(c, { dprCap: 1.5 });
      expect([c.width, c.height]).toEqual([302, 152]); // round(201 × 1.5), round(101 × 1.5)
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('rises after its delay, overshoots into place and then shows the still', async () => {
    const c = canvas();
    const v = view(c);
    const ctx = ctx_of(c);
    let finished = false;
    void v.play('in', 1300, 200).then(() => (finished = true));

    v.frame(now + 150, true);
    expect(ctx.count('fill')).toBe(0);
    expect(ctx.count('drawImage')).toBe(0);

    v.frame(now + 900, true);
    const midway = ctx.count('fill');
    expect(midway).toBeGreaterThan(0);
    expect(ctx.count('stroke')).toBe(midway);

    v.frame(now + 1500, true);
    await Promise.resolve();
    expect(finished).toBe(true);
    expect(v.visible).toBe(true);
    expect(v.animating).toBe(false);
    expect(ctx.count('drawImage')).toBe(1);
  });

  it('falls away and ends hidden', async () => {
    const c = canvas();
    const v = view(c);
    v.show(true);
    const ctx = ctx_of(c);
    const done = v.play('out', 700);
    v.frame(now + 350, true);
    expect(ctx.count('fill')).toBeGreaterThan(0);
    let before = ctx.calls.length;
    v.frame(now + 700, true);
    await done;
    expect(v.visible).toBe(false);
    expect(ctx.calls.slice(before).map((c) => c.op)).toEqual([
      'setTransform',
      'clearRect',
      'setTransform',
    ]);
    // Once blank, the canvas is left alone.
    before = ctx.calls.length;
    v.frame(now + 800, true);
    expect(ctx.calls.length).toBe(before);
  });

  it('a later play replaces the running one, whose completion never comes', async () => {
    const v = view(canvas());
    let first = false;
    void v.play('out', 700).then(() => (first = true));
    const second = v.play('in', 100);
    v.frame(now + 200, true);
    await second;
    expect(first).toBe(false);
    expect(v.visible).toBe(true);
  });

  it('draws glows, lights, the cart and smoke only with effects on', () => {
    const on = canvas();
    const off = canvas();
    for (const [c, fx] of [
      [on, true],
      [off, false],
    ] as const) {
      const v = new IslandView(c, { scene: 'industrial', seed: 11, fx });
      v.prewarm(2);
      v.show(true);
      v.frame(now, false);
    }
    expect(ctx_of(on).count('createRadialGradient')).toBe(5);
    expect(ctx_of(on).count('fillRect')).toBeGreaterThan(28); // 14 lights, two squares each, and smoke
    expect(ctx_of(on).count('fill')).toBe(4); // the cart's three faces and its load
    for (const op of ['createRadialGradient', 'fillRect', 'fill'])
      expect(ctx_of(off).count(op)).toBe(0);
    expect(ctx_of(off).count('drawImage')).toBe(1);
  });

  it.each(['industrial', 'arcane'] as const)(
    'at rest puts the %s still back only where effects can reach, and draws none outside',
    (scene) => {
      const c = canvas(++width, 360);
      const v = new IslandView(c, { scene, seed: 11 });
      v.show(true);
      v.frame(now, true);
      const first = ctx_of(c).calls.length;
      // Long enough for smoke and sparkles to live and drift their whole lives.
      for (let k = 1; k <= 300; k++) v.frame(now + 50 * k, true);
      const later = ctx_of(c).calls.slice(first);
      const clears = later.filter((k) => k.op === 'clearRect').map((k) => k.args as number[]);
      expect(clears).toHaveLength(300);
      const [ax, ay, aw, ah] = clears[0];
      expect(clears.every((r) => r.join() === clears[0].join())).toBe(true);
      expect(aw * ah).toBeLessThan(0.6 * c.width * c.height);
      // What lies off the canvas is not drawn at all.
      const inside = ([x, y, w, h]: number[]) => {
        const [l, t] = [Math.max(x, 0), Math.max(y, 0)];
        const [r, b] = [Math.min(x + w, c.width), Math.min(y + h, c.height)];
        return r <= l || b <= t || (l >= ax && t >= ay && r <= ax + aw && b <= ay + ah);
      };
      const squares = later.filter((k) => k.op === 'fillRect').map((k) => k.args as number[]);
      expect(squares.length).toBeGreaterThan(300);
      expect(squares.filter((r) => !inside(r))).toEqual([]);
    },
  );

  it.each([
    // frames after the first (ms after it), the longest step the last one may take (s), and
    // the frames (ms) that must leave the smoke where that one does
    ['a pause that the caller lets the frame cover', [250], 0.25, [50, 100, 150, 200, 250]],
    ['a long gap, capped at 50 ms: a resumed view does not jump', [2000], undefined, [50]],
  ] as const)('moves its effects by %s, in steps of at most 50 ms', (_, times, longest, same) => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    const w = ++width;
    // The smoke of the last frame (drawn at the same time in both runs).
    const last = (frames: readonly number[], cap?: number) => {
      const v = new IslandView(canvas(w), { scene: 'house', seed: 21 });
      v.prewarm(1);
      v.show(true);
      v.frame(now, true);
      let from = 0;
      frames.forEach((at, i) => {
        from = ctx_of(v.canvas).calls.length;
        const end = now + frames[frames.length - 1];
        if (i === frames.length - 1) v.frame(end, true, cap);
        else v.frame(now + at, true);
      });
      return ctx_of(v.canvas)
        .calls.slice(from)
        .filter((k) => k.op === 'fillRect')
        .map((k) => k.args);
    };
    const drawn = last(times, longest);
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn).toEqual(last(same));
  });

  it('keeps smoke warmed up before its first layout for that layout', () => {
    const c = canvas(0, 0);
    const v = view(c); // the house: smoke is its only effect
    v.prewarm(4);
    v.show(true);
    size(c, 250, 150);
    v.layout();
    v.frame(now, false);
    const smoke = ctx_of(c).calls.filter((k) => k.op === 'fillRect');
    expect(smoke.length).toBeGreaterThan(10);
    // Frozen smoke: without animation a later frame draws the very same squares.
    v.frame(now + 1000, false);
    const again = ctx_of(c)
      .calls.filter((k) => k.op === 'fillRect')
      .slice(smoke.length);
    expect(again.map((k) => k.args)).toEqual(smoke.map((k) => k.args));
  });

  it('bakes a look at a size once: a second view of it draws no faces', () => {
    const w = ++width;
    const [a, b, c] = [canvas(w, 200), canvas(w, 200), canvas(w, 200)];
    const spy = vi.spyOn(document, 'createElement');
    const stills = () => spy.mock.calls.filter(([tag]) => tag === 'canvas').length;
    view(a, { scene: 'mine', seed: 4 });
    expect(stills()).toBe(1);
    view(b, { scene: 'mine', seed: 4 });
    expect(stills()).toBe(1);
    view(c, { scene: 'mine', seed: 4, pal: 'arcane' });
    expect(stills()).toBe(2);
  });
});
