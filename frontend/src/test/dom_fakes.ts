// Test stand-ins for what a DOM library lacks: a 2D context that records what is drawn,
// displayed sizes, animation frames run by hand, and observers fired by hand. Tests only.

import { vi } from 'vitest';

export interface Call {
  op: string;
  args: unknown[];
  fillStyle: unknown;
  alpha: number;
}

export interface FakeContext {
  calls: Call[];
  count(op: string): number;
}

const contexts = new WeakMap<HTMLCanvasElement, FakeContext>();

function fake_context(canvas: HTMLCanvasElement): FakeContext & Record<string, unknown> {
  const state: Record<string | symbol, unknown> = {
    canvas,
    fillStyle: '#000000',
    strokeStyle: '#000000',
    globalAlpha: 1,
    globalCompositeOperation: 'source-over',
    lineWidth: 1,
  };
  const calls: Call[] = [];
  const self = {
    calls,
    count: (op: string) => calls.filter((c) => c.op === op).length,
  };
  // One recorder per operation, made on first use: a frame of a large island calls the
  // path operations thousands of times.
  const recorders = new Map<string | symbol, (...args: unknown[]) => unknown>();
  const recorder = (prop: string | symbol) => {
    let r = recorders.get(prop);
    if (!r) {
      const op = String(prop);
      const gradient = op === 'createRadialGradient' || op === 'createLinearGradient';
      r = (...args: unknown[]) => {
        calls.push({ op, args, fillStyle: state.fillStyle, alpha: state.globalAlpha as number });
        return gradient ? { addColorStop() {} } : undefined;
      };
      recorders.set(prop, r);
    }
    return r;
  };
  return new Proxy(state, {
    get(target, prop) {
      if (prop in self) return self[prop as keyof typeof self];
      if (prop in target) return target[prop];
      return recorder(prop);
    },
    set(target, prop, value) {
      target[prop] = value;
      return true;
    },
  }) as unknown as FakeContext & Record<string, unknown>;
}

/** Every canvas gets one recording context for its whole life. */
export function install_canvas(): void {
  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement) {
    let ctx = contexts.get(this);
    if (!ctx) {
      ctx = fake_context(this);
      contexts.set(this, ctx);
    }
    return ctx;
  } as unknown as HTMLCanvasElement['getContext'];
}

export function ctx_of(canvas: HTMLCanvasElement): FakeContext {
  return canvas.getContext('2d') as unknown as FakeContext;
}

/** Gives an element a displayed size, as layout would. */
export function size(el: Element, width: number, height: number): void {
  Object.defineProperty(el, 'clientWidth', { configurable: true, get: () => width });
  Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => height });
}

export interface Frames {
  /** callbacks waiting for the next frame */
  pending(): number;
  /** requests made so far */
  requested(): number;
  /** runs the callbacks queued so far at time now */
  run(now: number): void;
}

/** Frames run by hand; performance.now() tells the time of the last frame, as a page sees it. */
export function install_frames(start: number): Frames {
  let queue: FrameRequestCallback[] = [];
  let requested = 0;
  let clock = start;
  vi.spyOn(performance, 'now').mockImplementation(() => clock);
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
    queue.push(cb);
    requested++;
    return requested;
  });
  return {
    pending: () => queue.length,
    requested: () => requested,
    run(now) {
      clock = now;
      const due = queue;
      queue = [];
      for (const cb of due) cb(now);
    },
  };
}

type ObserverCallback = (entries: { target: Element; isIntersecting: boolean }[]) => void;

export interface Observers {
  /** reports whether target is on screen to the intersection observers watching it */
  intersect(target: Element, isIntersecting: boolean): void;
  /** tells the size observer that target changed size */
  resize(target: Element): void;
  sizeWatched(target: Element): boolean;
}

export function install_observers(): Observers {
  const intersection: { cb: ObserverCallback; targets: Set<Element> }[] = [];
  const sizes: { cb: ObserverCallback; targets: Set<Element> }[] = [];
  const make = (list: typeof intersection) =>
    class {
      private readonly rec: (typeof intersection)[number];
      constructor(cb: ObserverCallback) {
        this.rec = { cb, targets: new Set() };
        list.push(this.rec);
      }
      observe(t: Element) {
        this.rec.targets.add(t);
      }
      unobserve(t: Element) {
        this.rec.targets.delete(t);
      }
      disconnect() {
        this.rec.targets.clear();
      }
    };
  vi.stubGlobal('IntersectionObserver', make(intersection));
  vi.stubGlobal('ResizeObserver', make(sizes));
  return {
    intersect(target, isIntersecting) {
      for (const o of intersection) if (o.targets.has(target)) o.cb([{ target, isIntersecting }]);
    },
    resize(target) {
      for (const o of sizes) if (o.targets.has(target)) o.cb([{ target, isIntersecting: true }]);
    },
    sizeWatched: (target) => sizes.some((o) => o.targets.has(target)),
  };
}

export function prefer_reduced_motion(reduce: boolean): void {
  vi.stubGlobal('matchMedia', (query: string) => ({
    matches: reduce && query === '(prefers-reduced-motion: reduce)',
    media: query,
  }));
}

/** Lets mutation observers deliver their records. */
export function settle(): Promise<void> {
  return new Promise((r) => setTimeout(r, 0));
}

/**
 * Records the listeners and mutation observers added from now on, so that a test can take
 * away what an installed renderer left behind before the next test installs a fresh one.
 */
export function track_installs(): () => void {
  const undo: (() => void)[] = [];
  for (const target of [window, document] as EventTarget[]) {
    const add = target.addEventListener.bind(target);
    vi.spyOn(target, 'addEventListener').mockImplementation((type, listener, options) => {
      add(type, listener, options);
      undo.push(() => target.removeEventListener(type, listener, options));
    });
  }
  const Real = MutationObserver;
  vi.stubGlobal(
    'MutationObserver',
    class extends Real {
      constructor(cb: MutationCallback) {
        super(cb);
        undo.push(() => this.disconnect());
      }
    },
  );
  return () => {
    for (const u of undo) u();
  };
}
