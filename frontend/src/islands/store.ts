// A sparse map of unit cubes with the effect anchors that the view animates.

export type Material =
  | 'grass'
  | 'dirt'
  | 'stone'
  | 'granite'
  | 'basalt'
  | 'deep'
  | 'sand'
  | 'snow'
  | 'water'
  | 'trunk'
  | 'leaf'
  | 'bloom'
  | 'copper'
  | 'tin'
  | 'gold'
  | 'brick'
  | 'brickDark'
  | 'stripe'
  | 'roof'
  | 'ridge'
  | 'casing'
  | 'casingDark'
  | 'bronze'
  | 'gravel'
  | 'plank'
  | 'post'
  | 'glow'
  | 'window'
  | 'lamp'
  | 'crystal'
  | 'banner'
  | 'rail';

export interface Cube {
  x: number;
  y: number;
  z: number;
  m: Material;
}

export type Rgb = readonly [number, number, number];

export interface SmokeAnchor {
  x: number;
  y: number;
  z: number;
  s: number;
}
export interface GlowAnchor {
  x: number;
  y: number;
  z: number;
  r: number;
  c: Rgb;
  soft?: boolean;
}
export interface LedAnchor {
  x: number;
  y: number;
  z: number;
  face: 'left' | 'right';
  u: number;
  v: number;
  c: string;
  /** 0 steady, 1 blinking, 2 pulsing */
  mode: 0 | 1 | 2;
}
export interface PointAnchor {
  x: number;
  y: number;
  z: number;
}

export interface Anchors {
  smoke: SmokeAnchor[];
  glow: GlowAnchor[];
  leds: LedAnchor[];
  rail: PointAnchor[];
  sparkle: PointAnchor[];
}

/** Every position the scenes use lies inside −128 ≤ x, y < 384 and −512 ≤ z < 512. */
export function key(x: number, y: number, z: number): number {
  return ((x + 128) * 512 + (y + 128)) * 1024 + (z + 512);
}

export class VoxelStore {
  readonly cubes = new Map<number, Cube>();
  readonly f: Anchors = { smoke: [], glow: [], leds: [], rail: [], sparkle: [] };

  has(x: number, y: number, z: number): boolean {
    return this.cubes.has(key(x, y, z));
  }

  get(x: number, y: number, z: number): Material | undefined {
    return this.cubes.get(key(x, y, z))?.m;
  }

  /** Stores a cube only where the position is still empty. */
  put(x: number, y: number, z: number, m: Material): void {
    const k = key(x, y, z);
    if (!this.cubes.has(k)) this.cubes.set(k, { x, y, z, m });
  }

  /** Stores or replaces. */
  set(x: number, y: number, z: number, m: Material): void {
    this.cubes.set(key(x, y, z), { x, y, z, m });
  }

  box(x: number, y: number, z: number, sx: number, sy: number, sz: number, m: Material): void {
    for (let i = x; i < x + sx; i++)
      for (let j = y; j < y + sy; j++) for (let k = z; k < z + sz; k++) this.set(i, j, k, m);
  }
}

/** Back to front: by x + y, then z, then x, so nearer and higher cubes are drawn last. */
export function painter_order(store: VoxelStore): Cube[] {
  return [...store.cubes.values()].sort(
    (a, b) => a.x + a.y - (b.x + b.y) || a.z - b.z || a.x - b.x,
  );
}
