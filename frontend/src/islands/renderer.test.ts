// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import {
  ctx_of,
  install_canvas,
  install_frames,
  install_observers,
  prefer_reduced_motion,
  settle,
  size,
  track_installs,
  type Frames,
  type Observers,
} from '../test/dom_fakes';
import { VoxelStore } from './store';

vi.mock('./scenes', async (importOriginal) => {
  const real = await importOriginal<typeof import('./scenes')>();
  return { ...real, build_scene: vi.fn(real.build_scene) };
});

let frames: Frames;
let observers: Observers;
let untrack: () => void;
let hidden = false;
const T0 = 1_000;

beforeEach(() => {
  install_canvas();
  frames = install_frames(T0);
  observers = install_observers();
  prefer_reduced_motion(false);
  untrack = track_installs();
  hidden = false;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  document.documentElement.setAttribute('data-server', 'tfg');
  document.body.innerHTML = '';
});

afterEach(() => {
  untrack();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

/**
 * A small island in place of every generated scene, with anchors of every kind the large ones
 * have: these tests count frames and what each frame draws, which a scene of thirteen thousand
 * cubes would only make slow.
 */
function small_scene(name: string): VoxelStore {
  const s = new VoxelStore();
  s.box(0, 0, 0, 4, 4, 1, 'stone');
  s.box(0, 0, 1, 4, 4, 1, 'grass');
  s.set(1, 1, 2, 'casing');
  if (name === 'arcane') s.f.sparkle.push({ x: 2.5, y: 2.5, z: 3 });
  else {
    s.f.smoke.push({ x: 1.5, y: 1.5, z: 3, s: 1 });
    s.f.glow.push({ x: 1.5, y: 1.5, z: 3, r: 2, c: [255, 180, 70] });
    s.f.leds.push({ x: 1, y: 1, z: 2, face: 'left', u: 0.5, v: 0.5, c: '#7dffa8', mode: 1 });
    for (let x = 0; x < 4; x++) s.f.rail.push({ x, y: 3, z: 2 });
  }
  return s;
}

/**
 * A fresh renderer, with its own caches, as on a page load. It asks for the scenes of its
 * presets and gets the small island for each (the scenes themselves are tested on their own).
 */
async function fresh() {
  vi.resetModules();
  const scenes = await import('./scenes');
  const renderer = await import('./renderer');
  const built = scenes.build_scene as Mock;
  built.mockImplementation(small_scene);
  return { ...renderer, built };
}

function canvas(
  attrs: Record<string, string>,
  w: number,
  h: number,
  parent: Element = document.body,
) {
  const c = document.createElement('canvas');
  for (const [k, v] of Object.entries(attrs)) c.setAttribute(k, v);
  size(c, w, h);
  parent.append(c);
  return c;
}

function scene_slot(w = 640, h = 360, parent: Element = document.body) {
  const host = document.createElement('div');
  host.className = 'isle-slot lscene';
  parent.append(host);
  const day = canvas(
    { class: 'isle', 'data-world': 'tfg', 'data-scene': 'industrial' },
    w,
    h,
    host,
  );
  const night = canvas({ class: 'isle', 'data-world': 'rpg', 'data-scene': 'arcane' }, w, h, host);
  return { host, day, night };
}

const HZ60 = 1000 / 60;

/**
 * Runs frames at 60 Hz from `from` to `to`, as long as any are requested; returns the next time.
 * With faked timers the time between frames passes for them too, and an island's pause at rest
 * does not end the run.
 */
function run_frames(from: number, to: number): number {
  let t = from;
  for (; t <= to; t += HZ60) {
    if (vi.isFakeTimers()) vi.advanceTimersByTime(HZ60);
    else if (frames.pending() === 0) break;
    frames.run(t);
  }
  return t;
}

/** A frame or a pause before the next one is waiting. */
const going = () => frames.pending() + vi.getTimerCount();

describe('small canvases', () => {
  it('paints each mini and news thumbnail with its preset, once per scene and seed, and marks it', async () => {
    const { install_island_renderer, built } = await fresh();
    const small = [
      canvas({ 'data-mini': 'tfg' }, 320, 200),
      canvas({ 'data-mini': 'rpg' }, 320, 200),
      canvas({ 'data-mini': 'hitech' }, 320, 200),
      canvas({ 'data-thumb': '21', 'data-kind': 'tfg' }, 320, 180),
      canvas({ 'data-thumb': '8', 'data-kind': 'rpg' }, 320, 180),
      canvas({ 'data-thumb': '5', 'data-kind': 'tfg', 'data-scene': 'house' }, 320, 180),
      canvas({ 'data-thumb': '6', 'data-kind': 'tfg', 'data-scene': 'bogus' }, 320, 180),
      canvas({ 'data-thumb': '3', 'data-kind': 'rpg', 'data-scene': 'mine' }, 320, 180),
    ];
    install_island_renderer();
    expect(built.mock.calls).toEqual([
      ['industrial', 11],
      ['arcane', 29],
      ['house', 21],
      ['shard', 8],
      ['house', 5],
      ['mine', 6],
      ['mine', 3],
    ]);
    for (const c of small) {
      expect(c.dataset.done).toBe('1');
      expect(ctx_of(c).count('drawImage')).toBe(1);
    }
  });

  it('gives mod icons the colour pair of their position modulo 5 and the same four highlights', async () => {
    const { paint_mod_icon, MOD_COLOURS } = await fresh();
    const drawn = (p: number) => {
      const c = document.createElement('canvas');
      paint_mod_icon(c, p);
      expect([c.width, c.height]).toEqual([8, 8]);
      // In drawing order, with the highlights in pixel order.
      const rects = ctx_of(c)
        .calls.filter((k) => k.op === 'fillRect')
        .map((k) => [k.fillStyle, ...k.args]);
      return [
        ...rects.slice(0, 2),
        ...rects.slice(2).sort((a, b) => String(a).localeCompare(String(b))),
      ];
    };
    for (let p = 0; p < 5; p++) {
      const [dark, light, ...highlights] = drawn(p);
      expect(dark).toEqual([MOD_COLOURS[p][1], 0, 0, 8, 8]);
      expect(light).toEqual([MOD_COLOURS[p][0], 1, 1, 6, 6]);
      expect(highlights.map(([, x, y]) => `${x},${y}`).sort()).toEqual([
        '2,2',
        '3,5',
        '4,4',
        '5,3',
      ]);
      expect(
        highlights.every(([fill, , , w, h]) => fill === '#ffffff99' && w === 1 && h === 1),
      ).toBe(true);
    }
    expect(drawn(5)).toEqual(drawn(0));
    // A negative position wraps like any other.
    expect(drawn(-1)[0][0]).toBe(MOD_COLOURS[4][1]);
    expect(drawn(-7)).toEqual(drawn(3));
  });

  it('paints icons found on the page and leaves canvases without a size to the size observer', async () => {
    const { install_island_renderer } = await fresh();
    const icon = canvas({ class: 'mod-ic', 'data-modic': '3' }, 34, 34);
    const waiting = canvas({ 'data-mini': 'tfg' }, 0, 0);
    install_island_renderer();
    expect(icon.dataset.done).toBe('1');
    expect(waiting.dataset.done).toBeUndefined();
    expect(observers.sizeWatched(waiting)).toBe(true);

    size(waiting, 320, 200);
    observers.resize(waiting);
    expect(waiting.dataset.done).toBe('1');
    expect(observers.sizeWatched(waiting)).toBe(false);
  });

  it('repaints thumbnails after a tab change from the cache: nothing generated or baked again', async () => {
    const { install_island_renderer, rescan_island_thumbnails, built } = await fresh();
    const minis = [
      canvas({ 'data-mini': 'tfg' }, 320, 200),
      canvas({ 'data-mini': 'rpg' }, 320, 200),
    ];
    const news = canvas({ 'data-thumb': '21', 'data-kind': 'tfg' }, 320, 180);
    const icon = canvas({ 'data-modic': '0' }, 34, 34);
    const onHiddenTab = canvas({ 'data-mini': 'tfg' }, 0, 0);
    install_island_renderer();
    const generated = built.mock.calls.length;
    const iconCalls = ctx_of(icon).calls.length;
    const faces = [...minis, news].map((c) => ctx_of(c).count('fill'));
    const created = vi.spyOn(document, 'createElement');

    rescan_island_thumbnails();

    expect(built.mock.calls.length).toBe(generated);
    expect(created).not.toHaveBeenCalled();
    [...minis, news].forEach((c, i) => {
      expect(c.dataset.done).toBe('1');
      expect(ctx_of(c).count('drawImage')).toBe(2);
      expect(ctx_of(c).count('fill')).toBe(faces[i]);
    });
    expect(ctx_of(icon).calls.length).toBe(iconCalls);
    expect(onHiddenTab.dataset.done).toBeUndefined();

    // The same island at another size is a new picture, but not a new island.
    size(minis[0], 300, 190);
    rescan_island_thumbnails();
    expect(built.mock.calls.length).toBe(generated);
    expect(created).toHaveBeenCalled();
  });

  it('finds canvases and slots added later, anywhere in the body', async () => {
    const { install_island_renderer } = await fresh();
    install_island_renderer();
    const panel = document.createElement('section');
    const mini = canvas({ 'data-mini': 'tfg' }, 320, 200, panel);
    const { host } = scene_slot(640, 360, panel);
    const empty = document.createElement('div');
    empty.className = 'lscene';
    panel.append(empty);
    document.body.append(panel);
    await settle();
    expect(mini.dataset.done).toBe('1');
    expect(host.getAttribute('data-paint-done')).toBe('1');
    expect(empty.hasAttribute('data-paint-done')).toBe(false);
    expect(frames.pending()).toBe(1);
  });
});

describe('scene slots', () => {
  it('with reduced motion shows the world at once in one still frame and requests no more', async () => {
    prefer_reduced_motion(true);
    const { install_island_renderer } = await fresh();
    const { host, day, night } = scene_slot();
    install_island_renderer();
    expect(frames.requested()).toBe(1);
    frames.run(T0);
    expect(ctx_of(day).count('drawImage')).toBe(1);
    expect(ctx_of(day).count('fillRect')).toBeGreaterThan(0); // frozen smoke and lights
    expect(ctx_of(day).count('fill')).toBe(4); // the cart only: no face is drawn live
    expect(ctx_of(night).count('drawImage')).toBe(0);

    observers.intersect(host, true);
    document.dispatchEvent(new Event('visibilitychange'));
    window.dispatchEvent(new Event('zern:world'));
    expect(frames.pending()).toBe(0);
    expect(frames.requested()).toBe(1);

    // The world switch swaps instantly: one frame, then nothing again.
    document.documentElement.setAttribute('data-server', 'rpg');
    await settle();
    expect(frames.requested()).toBe(2);
    frames.run(T0 + 500);
    expect(ctx_of(night).count('drawImage')).toBe(1);
    expect(ctx_of(day).count('drawImage')).toBe(1);
    expect(frames.pending()).toBe(0);

    // Setting the world it already has changes nothing.
    document.documentElement.setAttribute('data-server', 'rpg');
    await settle();
    expect(frames.requested()).toBe(2);
  });

  it('animates while on screen and visible, and stops off screen or in a hidden document', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { install_island_renderer } = await fresh();
    const { host, day, night } = scene_slot();
    install_island_renderer();
    frames.run(T0); // the first frame is drawn before the slot is known to be on screen
    expect(frames.pending()).toBe(0);

    observers.intersect(host, true);
    // The rise (200 ms delay, 1300 ms) and the effects' fade-in after it (about 670 ms).
    let t = run_frames(T0 + 16, T0 + 2500);
    expect(going()).toBe(1); // effects are live
    // It rose face by face: the faces were drawn live in many frames, not copied.
    expect(ctx_of(day).count('fill')).toBeGreaterThan(1000);
    expect(ctx_of(night).calls).toHaveLength(0);

    // At rest every frame follows a pause of 250 ms and comes from that timer, not from an
    // animation frame: 4 in a second of 60 Hz frames, each copying the still back under the
    // effects only.
    const stills = ctx_of(day).count('drawImage');
    const requested = frames.requested();
    t = run_frames(t, t + 1000);
    expect(frames.requested() - requested).toBe(0);
    expect(ctx_of(day).count('drawImage') - stills).toBe(4);

    observers.intersect(host, false);
    t = run_frames(t, t + 300);
    expect(going()).toBe(0);

    observers.intersect(host, true);
    hidden = true;
    document.dispatchEvent(new Event('visibilitychange'));
    frames.run((t += HZ60));
    expect(going()).toBe(0);
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    expect(frames.pending()).toBe(1);
  });

  it('in a hidden document finishes the entry and then requests nothing', async () => {
    hidden = true;
    const { install_island_renderer } = await fresh();
    const { host } = scene_slot();
    install_island_renderer();
    observers.intersect(host, true);
    const end = run_frames(T0, T0 + 5000);
    expect(end).toBeLessThan(T0 + 1600); // 200 ms delay + 1300 ms rise
    expect(end).toBeGreaterThan(T0 + 1500 - 16);
    expect(frames.pending()).toBe(0);
  });

  it('lays out a slot from a hidden tab when it comes on screen', async () => {
    prefer_reduced_motion(true);
    const { install_island_renderer } = await fresh();
    const { host, day, night } = scene_slot(0, 0);
    install_island_renderer();
    frames.run(T0);
    expect(ctx_of(day).calls).toHaveLength(0);
    expect(frames.pending()).toBe(0);

    size(day, 600, 340);
    size(night, 600, 340);
    observers.intersect(host, true);
    frames.run(T0 + 100);
    expect([day.width, day.height]).toEqual([600, 340]);
    expect(ctx_of(day).count('drawImage')).toBe(1);
    expect(frames.pending()).toBe(0);
  });

  it('switches worlds by letting the old island fall while the new one rises', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const { install_island_renderer } = await fresh();
    const { host, day, night } = scene_slot();
    install_island_renderer();
    observers.intersect(host, true);
    run_frames(T0, T0 + 2500); // risen, effects faded in: at rest, a pause before each frame
    expect([frames.pending(), vi.getTimerCount()]).toEqual([0, 1]);
    const faces = (c: HTMLCanvasElement) => ctx_of(c).count('fill');
    const stills = (c: HTMLCanvasElement) => ctx_of(c).count('drawImage');

    window.dispatchEvent(new Event('zern:world')); // nothing changed yet
    document.documentElement.setAttribute('data-server', 'rpg');
    window.dispatchEvent(new Event('zern:world')); // seen at once, before the attribute's record
    // The switch does not wait out the pause: a frame is asked for at once.
    expect([frames.pending(), vi.getTimerCount()]).toEqual([1, 0]);
    const [dayFaces, dayStills] = [faces(day), stills(day)];
    frames.run(T0 + 2800);
    expect(faces(day) - dayFaces).toBeGreaterThan(20); // falling, face by face
    expect(stills(day)).toBe(dayStills);
    expect(faces(night)).toBe(0); // waits 380 ms
    await vi.advanceTimersByTimeAsync(0); // the attribute's own record finds the world switched

    frames.run(T0 + 3300);
    expect(faces(night)).toBeGreaterThan(0);
    run_frames(T0 + 3316, T0 + 5200); // risen (1200 ms) and faded in
    const [dayAfter, nightStills] = [ctx_of(day).calls.length, stills(night)];
    run_frames(T0 + 5216, T0 + 6216);
    expect(stills(night)).toBe(nightStills + 4);
    expect(ctx_of(day).calls.length).toBe(dayAfter); // gone, and left blank
  });

  it('after a resize pause of 150 ms repaints thumbnails and lays the slots out again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    prefer_reduced_motion(true);
    const { install_island_renderer } = await fresh();
    const mini = canvas({ 'data-mini': 'tfg' }, 320, 200);
    const { day } = scene_slot();
    install_island_renderer();
    frames.run(T0);
    for (const at of [0, 100, 100]) {
      vi.advanceTimersByTime(at);
      window.dispatchEvent(new Event('resize'));
    }
    size(day, 700, 400);
    vi.advanceTimersByTime(149);
    expect(ctx_of(mini).count('drawImage')).toBe(1);
    expect(frames.pending()).toBe(0);
    vi.advanceTimersByTime(1);
    expect(ctx_of(mini).count('drawImage')).toBe(2);
    expect(frames.pending()).toBe(1);
    frames.run(T0 + 1000);
    expect([day.width, day.height]).toEqual([700, 400]);
  });

  it('is installed once: a second call finds nothing new to do', async () => {
    const { install_island_renderer, built } = await fresh();
    scene_slot();
    install_island_renderer();
    const made = built.mock.calls.length;
    install_island_renderer();
    expect(built.mock.calls.length).toBe(made);
    expect(frames.requested()).toBe(1);
  });

  it('stops the frame loop of a slot that left the document', async () => {
    const { install_island_renderer } = await fresh();
    const { host } = scene_slot();
    install_island_renderer();
    observers.intersect(host, true);
    frames.run(T0);
    host.remove();
    frames.run(T0 + 16);
    expect(frames.pending()).toBe(0);
    document.dispatchEvent(new Event('visibilitychange'));
    expect(frames.pending()).toBe(0);
  });
});
